#!/usr/bin/env bash
# Fresh machine to a working module: installs what is missing, builds, and
# runs the example host against the serial library double in loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
./build/examples/host_example ./build/tests/stage/full/libZARAZOZ232.so
