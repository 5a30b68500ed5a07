#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, and runs
# every test: on Linux (the Python tests and the soak among them), again
# under ASan and UBSan, the threading guarantee and serve's threads under
# TSan, the fuzz targets for a bounded time, the Windows build under Wine, and
# last the packages (installed, used and purged in a throwaway root of
# overlays, so the machine's own packages stay as they were).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Every build of the test run treats a warning as an error.
export ZARAZOZ_WERROR=ON
cmake --preset tests -DZARAZOZ_WERROR="$ZARAZOZ_WERROR"
cmake --build --preset tests
ctest --preset tests -j "$(nproc)"
bash scripts/test-sanitizers.sh
bash scripts/test-sanitizers.sh thread
bash scripts/fuzz.sh
bash scripts/test-windows.sh
bash scripts/test-packages.sh
