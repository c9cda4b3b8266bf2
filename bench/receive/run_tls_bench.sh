#!/bin/sh
# The Receive Service with and without TLS: the real kovra-server (Receive
# Service only, delivery held, durable accept) with a self-signed test
# certificate, the same load once in plain text and once with STARTTLS on
# every session. Prints msgs/s and the server's CPU time per message.
#   bench/receive/run_tls_bench.sh BUILD_DIR [MESSAGES]
# Cases: 4 KB over 10 sessions kept open, and 4 KB with a new session per
# message (10 at a time), as office mail programs connect.
set -eu
BUILD=${1:?build folder}
N=${2:-5000}
SERVER=$BUILD/bin/kovra-server
LOAD=$(find "$BUILD/bench/receive" -name receive_load -type f | head -n1)
PORT=${KOVRA_BENCH_PORT:-2627}

run_case() {
  label=$1; shift
  dir=$(mktemp -d /tmp/kovra-tls-bench.XXXXXX)
  printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"
  "$SERVER" --make-test-cert "$dir/certs" >/dev/null
  printf '[Limits]\r\nAddressRecipientsPerHour=1000000000\r\nAddressRecipientsPerDay=1000000000\r\n[SMTP]\r\nSMTPPort=%s\r\nMaxConnections=50\r\nSMTPAuth=0\r\nIfNoAllowIPs=1\r\nTLSCertFile=%s\r\nTLSKeyFile=%s\r\n' \
    "$PORT" "$dir/certs/kovra-test.crt" "$dir/certs/kovra-test.key" > "$dir/Settings.ini"
  "$SERVER" --data-dir "$dir" --registry "$dir/registry.ini" --resolv-conf "$dir/resolv.conf" \
    --only ServiceKovraSMTP >"$dir/server.out" 2>&1 &
  pid=$!
  i=0
  until "$LOAD" --port "$PORT" --messages 0 --size 100 --sessions 1 >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "server did not start"; cat "$dir/server.out"; kill $pid; exit 1; }
    sleep 0.1
  done
  echo "== $label"
  "$LOAD" --port "$PORT" --server-pid $pid "$@" | grep -E "^(messages|rate|server_cpu)"
  kill $pid
  wait $pid 2>/dev/null || true
  rm -rf "$dir"
}

echo "load: $(cat /proc/loadavg)"
for tls in 0 1; do
  run_case "4 KB, 10 sessions kept open, starttls=$tls" --messages "$N" --size 4096 --sessions 10 --starttls $tls
done
for tls in 0 1; do
  run_case "4 KB, a session per message, 10 at a time, starttls=$tls" --messages "$N" --size 4096 --sessions 10 \
    --connection-per-message 1 --starttls $tls
done
echo "load: $(cat /proc/loadavg)"
