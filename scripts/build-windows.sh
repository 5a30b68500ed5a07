#!/usr/bin/env bash
# Cross-builds ZARAZOZ232.dll, DeVo232.dll, zarazoz232.exe and the Windows
# tests: for 32-bit Windows into build-win/ (the default, win32), for 64-bit
# Windows into build-win64/ (win64); lib/, bin/, tests/ in each. Needs the
# native build's emulator for the Wine serial tests: run scripts/test.sh or
# build build-tests/ first.
# Usage: build-windows.sh [win32|win64]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-win32}" in
  win32) preset=win32 dir=build-win toolchain=cmake/toolchain-mingw-i686.cmake ;;
  win64) preset=win64 dir=build-win64 toolchain=cmake/toolchain-mingw-x86_64.cmake ;;
  *) echo "usage: $0 [win32|win64]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh windows
# Debian ships GoogleTest's sources, not a build for Windows: one is built
# with the same tool chain and found like any installed package.
gtest=$PWD/$dir/googletest-prefix
if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
  cmake -S /usr/src/googletest -B "$dir/googletest" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$dir/googletest" >/dev/null
  cmake --install "$dir/googletest" >/dev/null
fi
adapter=$PWD/build-tests/bin/zarazoz232-adapter
cmake --preset "$preset" -DCMAKE_PREFIX_PATH="$gtest" \
  -DZARAZOZ_NATIVE_ADAPTER="$([[ -x $adapter ]] && echo "$adapter")" -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
cmake --build "$dir"
