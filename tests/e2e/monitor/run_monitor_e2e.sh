#!/usr/bin/env bash
# Runs the in-process window scenarios on a private X server, then the real
# kovra-control binary on the same one.
set -euo pipefail
E2E=$1 CONTROL=$2 SERVER=$3
HERE=$(cd "$(dirname "$0")" && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export KOVRA_E2E_POSITIONS="$TMP/positions.txt"
bash "$HERE/../../support/run_on_xvfb.sh" sh -c \
  '"$1" && /usr/bin/python3 "$2/test_monitor_binary.py" "$3" "$4" "$KOVRA_E2E_POSITIONS"' \
  run "$E2E" "$HERE" "$CONTROL" "$SERVER"
