#!/usr/bin/env bash
# Runs the program given on a private X server (Xvfb, on a display number it
# picks itself) and stops the server afterwards.
set -euo pipefail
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
"$@"
