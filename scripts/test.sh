#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, and runs
# every test: on Linux (the Python tests among them), again under ASan and
# UBSan, the threading guarantee and serve's threads under TSan, the fuzz
# targets for a bounded time, the soak, the Windows build under Wine, and
# last the packages (the
# .deb is installed and removed again, so nothing else may run meanwhile).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Every build of the test run treats a warning as an error.
export ZARAZOZ_WERROR=ON
cmake --preset tests -DZARAZOZ_WERROR="$ZARAZOZ_WERROR"
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/test-sanitizers.sh
bash scripts/test-sanitizers.sh thread
bash scripts/fuzz.sh
./build/bench/soak
bash scripts/test-windows.sh
bash scripts/test-packages.sh
