#!/bin/sh
# What DKIM signing costs the whole relay: the relay benchmark (N mails of
# 4 KB over 10 SMTP sessions, relay route to a local sink, Threads 50, data
# folder on /tmp) with DKIM off, with an RSA 2048 key and with an Ed25519 key,
# in one run and in turns (off, rsa, ed25519, twice), so the machine's load
# falls on all three alike. The sink counts the signed mails it received.
#   bench/dkim/run_bench.sh BUILD_DIR [MESSAGES]
# Runs inside a private network namespace (only lo), so nothing leaves.
set -eu
BUILD=$(cd "${1:?build folder}" && pwd)
N=${2:-10000}
BENCH=$(find "$BUILD/bench/relay" -name relay_bench -type f | head -n1)
RUN="'$BENCH' --server '$BUILD/bin/kovra-server' --messages $N --size 4096 --sessions 10 --threads 50 --data-root /tmp"
exec unshare -n -- sh -c "ip link set lo up
  echo \"load: \$(cat /proc/loadavg)  cores: \$(nproc)\"
  for round in 1 2; do
    echo \"== round \$round: DKIM off\"; $RUN
    echo \"== round \$round: DKIM rsa 2048\"; $RUN --dkim rsa
    echo \"== round \$round: DKIM ed25519\"; $RUN --dkim ed25519
  done
  echo \"load: \$(cat /proc/loadavg)\""
