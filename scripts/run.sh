#!/usr/bin/env bash
# Installs the dependencies, builds the server and runs it in the foreground
# on the data folder given (default ./data, created and laid out on start).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kovra-server
DATA=${1:-./data}
mkdir -p "$DATA"
exec ./build/bin/kovra-server --data-dir "$DATA"
