#!/bin/sh
# Starts dante (danted) as a SOCKS4/SOCKS4A/SOCKS5 proxy for tests, in the
# foreground, allowing CONNECT from 127.0.0.0/8 to 127.0.0.0/8 and to names under
# .test (SOCKS4A and SOCKS5 may hand over a name: it must resolve to loopback).
#
#   tests/peers/dante.sh LISTEN_ADDRESS PORT WORKDIR [USER:PASSWORD]
#
# LISTEN_ADDRESS must be an interface address (127.0.0.1 inside unshare -n):
# danted cannot listen on 127.0.0.2 and friends.
#
# With USER:PASSWORD, SOCKS5 clients must authenticate with that user name and
# password (SOCKS4 clients are then refused). The user exists only for danted:
# it runs in a private mount namespace where WORKDIR/passwd and WORKDIR/shadow
# stand in for /etc/passwd and /etc/shadow. Needs root (unshare -m, mount).
# Names handed over by SOCKS5 clients are resolved through WORKDIR/resolv.conf
# when RESOLV_NS is set to a DNS server address (port 53), for example the
# dnsmasq of tests/peers/dnsmasq.sh. Dante 1.4.2 does not implement SOCKS4A:
# it refuses such a request and logs "block(..) ... -> 0.0.0.1.PORT".
# The script ends by exec'ing danted: stop it with kill PID.
set -e
[ $# -ge 3 ] || { echo "usage: $0 LISTEN_ADDRESS PORT WORKDIR [USER:PASSWORD]" >&2; exit 2; }
addr=$1; port=$2; work=$3; cred=${4:-}
mkdir -p "$work"
method=none
if [ -n "$cred" ]; then method=username; fi
cat > "$work/danted.conf" <<CONF
logoutput: $work/danted.log
internal: $addr port = $port
external: lo
socksmethod: $method
clientmethod: none
user.privileged: root
user.unprivileged: root
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: connect
}
socks pass {
  from: 127.0.0.0/8 to: .test
  command: connect
  log: connect
}
socks block {
  from: 0.0.0.0/0 to: 0.0.0.0/0
  log: connect error
}
CONF
if [ -z "$cred" ] && [ -z "${RESOLV_NS:-}" ]; then
  exec /usr/sbin/danted -f "$work/danted.conf"
fi
user=${cred%%:*}; pass=${cred#*:}
cp /etc/passwd "$work/passwd"; cp /etc/shadow "$work/shadow"
cp /etc/resolv.conf "$work/resolv.conf.orig" 2>/dev/null || true
if [ -n "$cred" ]; then
  hash=$(openssl passwd -6 "$pass")
  echo "$user:x:60999:60999::/nonexistent:/usr/sbin/nologin" >> "$work/passwd"
  echo "$user:$hash:19000:0:99999:7:::" >> "$work/shadow"
fi
: > "$work/resolv.conf"
[ -n "${RESOLV_NS:-}" ] && echo "nameserver $RESOLV_NS" > "$work/resolv.conf"
exec unshare -m -- sh -c "mount --make-rprivate / && mount --bind '$work/passwd' /etc/passwd && \
  mount --bind '$work/shadow' /etc/shadow && mount --bind '$work/resolv.conf' /etc/resolv.conf && \
  exec /usr/sbin/danted -f '$work/danted.conf'"
