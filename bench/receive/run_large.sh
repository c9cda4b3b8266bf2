#!/bin/sh
# Memory while large messages arrive: 20 sessions each submit one 40 MB
# message at the same time to the real kovra-server (Receive Service only,
# delivery held) and the server's peak resident size is printed. A message in
# progress goes to its file as it arrives, so the peak should stay near the
# idle size whatever the message size.
#   bench/receive/run_large.sh BUILD_DIR [SESSIONS] [BYTES]
set -eu
BUILD=${1:?build folder}
SESSIONS=${2:-20}
SIZE=${3:-41943040}
SERVER=$BUILD/bin/kovra-server
LOAD=$(find "$BUILD/bench/receive" -name receive_load -type f | head -n1)
PORT=${KOVRA_BENCH_PORT:-2627}
dir=$(mktemp -d /tmp/kovra-bench-large.XXXXXX)
trap 'rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"
printf '[SMTP]\r\nSMTPPort=%s\r\nMaxConnections=%s\r\nSMTPAuth=0\r\nMaxMessageSize=%s\r\n[Limits]\r\nAddressRecipientsPerHour=1000000000\r\nAddressRecipientsPerDay=1000000000\r\n' \
  "$PORT" "$SESSIONS" $((SIZE + 1048576)) > "$dir/Settings.ini"
"$SERVER" --data-dir "$dir" --registry "$dir/registry.ini" --resolv-conf "$dir/resolv.conf" \
  --only ServiceKovraSMTP >"$dir/server.out" 2>&1 &
pid=$!
i=0
until "$LOAD" --port "$PORT" --messages 0 --size 100 --sessions 1 >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "server did not start"; cat "$dir/server.out"; kill $pid; exit 1; }
  sleep 0.1
done
echo "load: $(cat /proc/loadavg)"
echo "== size=$SIZE sessions=$SESSIONS messages=$SESSIONS (all at once)"
"$LOAD" --port "$PORT" --messages "$SESSIONS" --size "$SIZE" --sessions "$SESSIONS" --server-pid $pid
echo "stored: $(find "$dir/Mailbox/Mails" -name '*.eml' | wc -l) files, $(du -sm "$dir/Mailbox/Mails" | cut -f1) MB"
kill $pid
wait $pid 2>/dev/null || true
echo "load: $(cat /proc/loadavg)"
