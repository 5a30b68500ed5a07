#!/usr/bin/env bash
# The Windows builds' tests under Wine, each in a prefix of its own: the
# 32-bit build under a 32-bit Wine, the 64-bit build under a 64-bit one.
# Usage: test-windows.sh [win32|win64]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
# No Mono or Gecko: nothing here needs them, and they cannot be fetched.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for arch in ${1:-win32 win64}; do
  bash scripts/build-windows.sh "$arch"
  dir=build-win
  [[ $arch == win64 ]] && dir=build-win64
  export WINEPREFIX=$PWD/$dir/wineprefix WINEARCH=$arch
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  echo "== Windows tests, $arch"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
  wineserver -k >/dev/null 2>&1 || true
done
