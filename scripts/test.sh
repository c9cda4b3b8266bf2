#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. The tests
# run inside a private network namespace holding only the loopback interface,
# so nothing they start can reach another machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${KOVRA_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
# Root gets a plain network namespace; anyone else a user namespace as well.
NS="-n"; [ "$(id -u)" -ne 0 ] && NS="-rn"
exec unshare $NS -- sh -c "ip link set lo up && cd '$BUILD' && ctest --output-on-failure -j2 --timeout 600 $*"
