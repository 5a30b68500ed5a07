#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, and runs
# every test: on Linux (the Python tests and the soak among them), again
# under ASan and UBSan, the threading guarantee and serve's threads under
# TSan, the fuzz targets for a bounded time, the Windows build under Wine, and
# last the packages (installed, used and purged in a throwaway root of
# overlays, so the machine's own packages stay as they were).
#
# Usage: test.sh               everything, as CI runs it
#        test.sh quick [ROOM]  the daily loop: the Linux suite, or the tests of
#                              the rooms named, without sanitizers, fuzzing,
#                              Wine or packages (ROOM: module serial tools
#                              serve dbc logs python fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
rooms=(module serial tools serve dbc logs python fuzz)
if [[ ${1:-} == quick ]]; then
  shift
  pattern=
  for room in "$@"; do
    if [[ " ${rooms[*]} " != *" $room "* ]]; then
      echo "test.sh quick: no room $room; the rooms: ${rooms[*]}" >&2
      exit 2
    fi
    pattern+="${pattern:+|}$room"
  done
  bash scripts/install-deps.sh
  cmake --preset tests >/dev/null
  cmake --build --preset tests
  # At least 8 at a time: most tests wait on a line or a process, not the CPU.
  jobs=$(nproc)
  ((jobs >= 8)) || jobs=8
  exec ctest --preset tests -j "$jobs" ${pattern:+-L "^($pattern)\$"}
fi
if [[ $# -gt 0 ]]; then
  echo "usage: $0 [quick [ROOM]...]" >&2
  exit 2
fi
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
