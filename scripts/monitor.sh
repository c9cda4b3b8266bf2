#!/usr/bin/env bash
# Installs the dependencies, builds the monitor (with the server it starts
# services through) and starts it on the data folder given (default ./data):
# the folder kovra-server runs on. Run it on the desktop, as the user the
# server runs as.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kovra-control kovra-server kovra_help
DATA=${1:-./data}
mkdir -p "$DATA"
exec ./build/bin/kovra-control --data-dir "$DATA"
