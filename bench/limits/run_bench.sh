#!/bin/sh
# What the sending limits cost: the relay benchmark (N mails of 4 KB over 10
# SMTP sessions from one client address, relay route to a local sink, Threads
# 50, data folder on /tmp) with the limits off ([Limits] all 0) and on (every
# recipient checked and counted, limits too high to refuse), in turns, so the
# machine's load falls on both alike. Prints each run and then the accept
# rates side by side.
#   bench/limits/run_bench.sh BUILD_DIR [MESSAGES] [ROUNDS]
# Runs inside a private network namespace (only lo), so nothing leaves.
set -eu
BUILD=$(cd "${1:?build folder}" && pwd)
N=${2:-10000}
ROUNDS=${3:-3}
BENCH=$(find "$BUILD/bench/relay" -name relay_bench -type f | head -n1)
RUN="'$BENCH' --server '$BUILD/bin/kovra-server' --messages $N --size 4096 --sessions 10 --threads 50 --data-root /tmp"
OFF="--set Limits.AddressRecipientsPerHour=0 --set Limits.AddressRecipientsPerDay=0"
OUT=$(mktemp)
unshare -n -- sh -c "ip link set lo up
  echo \"load: \$(cat /proc/loadavg)  cores: \$(nproc)\"
  for round in \$(seq 1 $ROUNDS); do
    # Each run follows the other in turn: a run on a data folder just emptied
    # by the one before it is slower, whichever it is.
    if [ \$((round % 2)) -eq 1 ]; then
      echo \"== round \$round: limits off\"; $RUN $OFF
      echo \"== round \$round: limits on\"; $RUN
    else
      echo \"== round \$round: limits on\"; $RUN
      echo \"== round \$round: limits off\"; $RUN $OFF
    fi
  done
  echo \"load: \$(cat /proc/loadavg)\"" | tee "$OUT"
# Accept rates per round: off, on, on/off.
awk '/^== round/ { mode = $NF }
     /mails\/s accepted/ { sub(/^.*\(/, ""); if (mode == "off") off = $1; else on = $1;
                           if (off != "" && on != "") { n++; printf "round %d: accepted off %s, on %s mails/s: on/off %.3f\n", n, off, on, on / off; sum += on / off; off = on = "" } }
     END { if (n) printf "mean on/off %.3f (cost %.1f %%)\n", sum / n, (1 - sum / n) * 100 }' "$OUT"
rm -f "$OUT"
