#!/bin/sh
# The cost of the record: for each number of sent mails on record, the real
# kovra-server starts on it (time to its first greeting), takes 3,000 mails of
# 4 KB over 10 sessions with a connection per mail, delivers them to a local
# sink, and then sits 21 s with no traffic (its CPU in that time), with its
# resident memory after the run. save_curve adds what a save costs.
#   bench/relay/run_curve.sh BUILD_DIR [RECORDS...]     (default 0 250000 500000 1000000)
# Runs inside a private network namespace (only lo), so nothing leaves.
set -eu
BUILD=$(cd "${1:?build folder}" && pwd)
shift
COUNTS=${*:-0 250000 500000 1000000}
SERVER=${KOVRA_SERVER:-$BUILD/bin/kovra-server}
BENCH=$(find "$BUILD/bench/relay" -name relay_bench -type f | head -n1)
SAVE=$(find "$BUILD/bench/store" -name save_curve -type f | head -n1)
echo "load: $(cat /proc/loadavg)  cores: $(nproc)  server: $SERVER"
echo "| mails on record | start (s) | accept (mails/s) | CPU with no traffic (s per 21 s) | RSS after the run (MB) |"
echo "|---|---|---|---|---|"
for n in $COUNTS; do
  out=$(unshare -n -- sh -c "ip link set lo up; '$BENCH' --server '$SERVER' --records $n --messages 3000 --size 4096 \
        --sessions 10 --threads 50 --connection-per-mail --idle 21 --data-root /tmp" 2>&1 || true)
  start=$(echo "$out" | sed -n 's/.*start_to_first_greeting=\([0-9.]*\).*/\1/p')
  rate=$(echo "$out" | sed -n 's/.*(\([0-9]*\) mails\/s accepted).*/\1/p')
  idle=$(echo "$out" | sed -n 's/^idle cpu=\([0-9.]*\) s.*/\1/p')
  rss=$(echo "$out" | sed -n 's/^idle cpu=.*rss_kb=\([0-9]*\).*/\1/p')
  echo "| $n | $start | $rate | $idle | $(awk "BEGIN{printf \"%.0f\", $rss/1024}") |"
done
[ -n "$SAVE" ] && "$SAVE" /tmp/kovra-save-curve $COUNTS && rm -rf /tmp/kovra-save-curve
echo "load: $(cat /proc/loadavg)"
