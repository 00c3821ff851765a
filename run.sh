#!/usr/bin/env bash
# Installs what is missing, builds Velmora and starts it; arguments go to the program
# (e.g. ./run.sh --minimized).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)" --target velmora

exec "$BUILD_DIR/velmora" "$@"
