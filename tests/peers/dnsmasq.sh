#!/bin/sh
# Starts dnsmasq as a DNS server for tests, in the foreground, reading no
# system file (no resolv.conf, no hosts file, no upstream server).
#
#   tests/peers/dnsmasq.sh LISTEN_ADDRESS PORT [dnsmasq options...]
#
# Example: MX records for example.test (preferences 10 and 20):
#   tests/peers/dnsmasq.sh 127.0.0.53 53 \
#     --mx-host=example.test,mx1.example.test,10 --host-record=mx1.example.test,127.0.0.2 \
#     --mx-host=example.test,mx2.example.test,20 --host-record=mx2.example.test,127.0.0.3
# The script execs dnsmasq, so its PID is dnsmasq's: stop it with kill PID.
# Names without a record get NXDOMAIN (nothing is forwarded).
set -e
[ $# -ge 2 ] || { echo "usage: $0 LISTEN_ADDRESS PORT [dnsmasq options...]" >&2; exit 2; }
addr=$1; port=$2; shift 2
exec /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --no-poll --bind-interfaces \
  --listen-address="$addr" --port="$port" --pid-file= --user=root --log-facility=- "$@"
