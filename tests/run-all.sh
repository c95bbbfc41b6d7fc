#!/usr/bin/env bash
# Configures, builds and runs every test. Run from the source tree's top.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUILLMAR_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
