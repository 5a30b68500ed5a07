#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, and runs
# every test, on Linux and, for the Windows build, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/test-windows.sh
