#!/usr/bin/env bash
# Fresh machine to a working module: installs what is missing, builds, and
# runs the host tool's demo against the adapter emulator on a pseudo-terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
./build/bin/zarazoz232 demo
