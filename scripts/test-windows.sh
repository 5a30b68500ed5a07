#!/usr/bin/env bash
# The Windows build's tests under a 32-bit Wine, in a prefix of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
export WINEPREFIX=$PWD/build-win/wineprefix WINEDEBUG=-all WINEARCH=win32
# No Mono or Gecko: nothing here needs them, and they cannot be fetched.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
ctest --test-dir build-win --output-on-failure -j "$(nproc)"
