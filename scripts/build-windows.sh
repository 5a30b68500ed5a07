#!/usr/bin/env bash
# Cross-builds ZARAZOZ232.dll, DeVo232.dll, zarazoz232.exe and the Windows
# tests into build-win/ (lib/, bin/, tests/). Needs the native build's
# emulator for the Wine serial tests: run scripts/test.sh or build build/ first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
adapter=$PWD/build/bin/zarazoz232-adapter
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DZARAZOZ_NATIVE_ADAPTER="$([[ -x $adapter ]] && echo "$adapter")" -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
cmake --build build-win
