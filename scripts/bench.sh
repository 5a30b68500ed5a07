#!/usr/bin/env bash
# Measures: the per-frame work (Google Benchmark), the receive rate through a
# real pseudo-terminal against the raw limit and python-can's slcan, latency,
# serve's rate, clients, latency and CPU beside a host reading directly,
# dump -w against dump -L and convert of a million frames,
# the soak of a million frames, the python-can interface's receive rate
# against slcan and the Python limit, and serve's bus monitor in a browser
# under 10,000 frames/s, and convert of BLF, ASC and TRC logs against
# python-can.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
# A build folder of its own: the test command's build keeps its settings.
cmake --preset bench
cmake --build build-bench
./build-bench/bench/micro_bench
./build-bench/bench/e2e_bench "$@"
./build-bench/bench/serve_bench
./build-bench/bench/capture_bench
./build-bench/tests/soak
# The python-can interface, from an install of the build.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build-bench --prefix "$prefix" >/dev/null
/usr/bin/python3 bench/python_bench.py "$prefix"
/usr/bin/python3 bench/http_bench.py "$prefix"
/usr/bin/python3 bench/dbc_bench.py "$prefix"
/usr/bin/python3 bench/logs_bench.py "$prefix"
