#!/bin/sh
# The whole-relay benchmark: N mails of 4 KB submitted over 10 SMTP sessions,
# delivered through a relay account to a local sink, with Threads 50.
#   bench/relay/run_bench.sh BUILD_DIR [MESSAGES]
# Runs inside a private network namespace (only lo), so nothing leaves.
set -eu
BUILD=$(cd "${1:?build folder}" && pwd)
N=${2:-20000}
BENCH=$(find "$BUILD/bench/relay" -name relay_bench -type f | head -n1)
exec unshare -n -- sh -c "ip link set lo up
  echo \"load: \$(cat /proc/loadavg)\"
  '$BENCH' --server '$BUILD/bin/kovra-server' --messages $N --size 4096 --sessions 10 --threads 50
  echo \"load: \$(cat /proc/loadavg)\""
