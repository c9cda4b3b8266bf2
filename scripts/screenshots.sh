#!/usr/bin/env bash
# Takes the pictures in docs/screenshots/: builds the monitor, starts a
# private X server (Xvfb) with a window manager, a real kovra-server on a
# temporary data folder, and saves each window of the monitor as a PNG.
# Everything runs in a private network namespace (loopback only).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-docs/screenshots}

if [ "${KOVRA_SCREENSHOTS_INSIDE:-}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_BUILD_TESTS=ON >/dev/null
  cmake --build build -j"$(nproc)" --target kovra-server kovra-control monitor_screenshots options_screenshots lists_screenshots
  mkdir -p "$OUT"
  NS="-n"; [ "$(id -u)" -ne 0 ] && NS="-rn"
  exec unshare $NS -- env KOVRA_SCREENSHOTS_INSIDE=1 bash -c "ip link set lo up && bash '$0' '$OUT'"
fi

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$TMP/display" 2>"$TMP/xvfb.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$TMP/display" ] && break; sleep 0.1; done
[ -s "$TMP/display" ] || { echo "Xvfb did not start"; cat "$TMP/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$TMP/display")" QT_QPA_PLATFORM=xcb KOVRA_BUILD_DIR="$PWD/build"
# A window manager draws the captions, so the pictures show them.
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  PIDS+=($!)
  sleep 1
fi
./build/tests/e2e/monitor/monitor_screenshots "$OUT"
# Server Properties, its small dialogs and the notify-mail template editors.
./build/tests/e2e/options/options_screenshots "$OUT"
# The mail list, the accounts manager and its dialog, the IP List dialog, the first-use wizard.
./build/tests/e2e/monitor_lists/lists_screenshots "$OUT"
ls -l "$OUT"
