#!/usr/bin/env bash
# Starts a private X server (Xvfb, on a display number it picks itself), runs
# the in-process window scenarios on it, then the real kovra-control binary.
set -euo pipefail
E2E=$1 CONTROL=$2 SERVER=$3
HERE=$(cd "$(dirname "$0")" && pwd)
TMP=$(mktemp -d)
XPID=
cleanup() {
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null && wait "$XPID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$TMP/display" 2>"$TMP/xvfb.log" &
XPID=$!
for _ in $(seq 100); do [ -s "$TMP/display" ] && break; sleep 0.1; done
[ -s "$TMP/display" ] || { echo "Xvfb did not start"; cat "$TMP/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$TMP/display")" QT_QPA_PLATFORM=xcb
export KOVRA_E2E_POSITIONS="$TMP/positions.txt"
"$E2E"
/usr/bin/python3 "$HERE/test_monitor_binary.py" "$CONTROL" "$SERVER" "$KOVRA_E2E_POSITIONS"
