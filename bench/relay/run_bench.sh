#!/bin/sh
# The whole-relay benchmark: N mails of 4 KB submitted over 10 SMTP sessions,
# delivered through a relay account to a local sink, with Threads 50, from the
# first submission to the last delivery. Three runs:
#   1. the data folder on /tmp, every setting at its default (the real case);
#   2. the data folder on tmpfs (/dev/shm): no disk in the way;
#   3. tmpfs and a send log capped at 3 lines (SndLogCount=3): what the send
#      log's rewrite of relay.txt costs;
#   4. as 1, with STARTTLS on every submission session and every delivery.
#   bench/relay/run_bench.sh BUILD_DIR [MESSAGES]
# Runs inside a private network namespace (only lo), so nothing leaves.
set -eu
BUILD=$(cd "${1:?build folder}" && pwd)
N=${2:-10000}
BENCH=$(find "$BUILD/bench/relay" -name relay_bench -type f | head -n1)
RUN="'$BENCH' --server '$BUILD/bin/kovra-server' --messages $N --size 4096 --sessions 10 --threads 50"
exec unshare -n -- sh -c "ip link set lo up
  echo \"load: \$(cat /proc/loadavg)  cores: \$(nproc)\"
  echo '== 1. data folder on /tmp, defaults'; $RUN --data-root /tmp
  echo '== 2. data folder on tmpfs'; $RUN --data-root /dev/shm
  echo '== 3. tmpfs, SndLogCount=3'; $RUN --data-root /dev/shm --set General.SndLogCount=3
  echo '== 4. data folder on /tmp, STARTTLS on every session in and out'; $RUN --data-root /tmp --tls
  echo \"load: \$(cat /proc/loadavg)\""
