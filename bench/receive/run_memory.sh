#!/bin/sh
# Memory across a long run: submits N messages of 4 KB over 10 sessions with
# only the Receive Service started, then restarts the server on the same data
# folder. The resident size after the restart is what the queued records
# alone take (delivery is held, so every mail stays queued in memory); the
# difference to the size at the end of the run is what receiving left behind.
#   bench/receive/run_memory.sh BUILD_DIR [MESSAGES]
set -eu
BUILD=${1:?build folder}
N=${2:-100000}
SERVER=$BUILD/bin/kovra-server
LOAD=$(find "$BUILD/bench/receive" -name receive_load -type f | head -n1)
PORT=${KOVRA_BENCH_PORT:-2626}
dir=$(mktemp -d /tmp/kovra-bench-mem.XXXXXX)
printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"
printf '[SMTP]\r\nSMTPPort=%s\r\nMaxConnections=20\r\n[Limits]\r\nAddressRecipientsPerHour=1000000000\r\nAddressRecipientsPerDay=1000000000\r\n' "$PORT" > "$dir/Settings.ini"
start_server() {
  "$SERVER" --data-dir "$dir" --registry "$dir/registry.ini" --resolv-conf "$dir/resolv.conf" \
    --only ServiceKovraSMTP >>"$dir/server.out" 2>&1 &
  pid=$!
  i=0
  until "$LOAD" --port "$PORT" --messages 0 --size 100 --sessions 1 >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "server did not start"; kill $pid; exit 1; }
    sleep 0.1
  done
}
echo "load: $(cat /proc/loadavg)"
start_server
"$LOAD" --port "$PORT" --messages "$N" --size 4096 --sessions 10 --server-pid $pid
kill $pid; wait $pid 2>/dev/null || true
start_server
sleep 3
echo "after restart with the same $N queued mails: $(grep VmRSS /proc/$pid/status)"
kill $pid; wait $pid 2>/dev/null || true
rm -rf "$dir"
echo "load: $(cat /proc/loadavg)"
