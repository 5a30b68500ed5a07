#!/usr/bin/env bash
# Measures: the per-frame work (Google Benchmark), the receive rate through a
# real pseudo-terminal against the raw limit and python-can's slcan, latency,
# and the soak of a million frames.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARAZOZ_BUILD_BENCHMARKS=ON
cmake --build build
./build/bench/micro_bench
./build/bench/e2e_bench "$@"
./build/bench/soak
