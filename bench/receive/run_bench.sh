#!/bin/sh
# Runs the Receive Service benchmark against the real kovra-server with only
# the Receive Service started (delivery held), on a private data folder.
#   bench/receive/run_bench.sh BUILD_DIR [MESSAGES]
# Prints one block of figures per case: 4 KB and 100 KB, 1 and 10 sessions.
set -eu
BUILD=${1:?build folder}
N=${2:-20000}
SERVER=$BUILD/bin/kovra-server
LOAD=$(find "$BUILD/bench/receive" -name receive_load -type f | head -n1)
PORT=${KOVRA_BENCH_PORT:-2625}

run_case() {
  size=$1 sessions=$2 count=$3
  dir=$(mktemp -d /tmp/kovra-bench.XXXXXX)
  printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"
  printf '[SMTP]\r\nSMTPPort=%s\r\nMaxConnections=20\r\nSMTPAuth=0\r\n[Limits]\r\nAddressRecipientsPerHour=1000000000\r\nAddressRecipientsPerDay=1000000000\r\n' "$PORT" > "$dir/Settings.ini"
  "$SERVER" --data-dir "$dir" --registry "$dir/registry.ini" --resolv-conf "$dir/resolv.conf" \
    --only ServiceKovraSMTP >"$dir/server.out" 2>&1 &
  pid=$!
  i=0
  until "$LOAD" --port "$PORT" --messages 0 --size 100 --sessions 1 >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "server did not start"; cat "$dir/server.out"; kill $pid; exit 1; }
    sleep 0.1
  done
  echo "== size=$size sessions=$sessions messages=$count"
  "$LOAD" --port "$PORT" --messages "$count" --size "$size" --sessions "$sessions" --server-pid $pid
  kill $pid
  wait $pid 2>/dev/null || true
  rm -rf "$dir"
}

echo "load: $(cat /proc/loadavg)"
run_case 4096 1 "$N"
run_case 4096 10 "$N"
run_case 102400 1 $((N / 4))
run_case 102400 10 $((N / 4))
echo "load: $(cat /proc/loadavg)"
