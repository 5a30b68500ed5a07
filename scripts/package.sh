#!/usr/bin/env bash
# Builds the packages into dist/: zarazoz232_<version>_amd64.deb (the
# libraries, headers, CMake and pkg-config files, both tools and the
# python-can interface, for /usr) and zarazoz232-<version>-win32.zip (the
# two DLLs, the host tool, the headers and a short text on using the DLL).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZARAZOZ_BUILD_TESTS=OFF -DZARAZOZ_BUILD_BENCHMARKS=OFF -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
cmake --build build-deb
(cd build-deb && cpack -G DEB)
cmake -S . -B build-winpkg -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DZARAZOZ_BUILD_TESTS=OFF -DZARAZOZ_BUILD_BENCHMARKS=OFF -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
cmake --build build-winpkg
(cd build-winpkg && cpack -G ZIP)
mkdir -p dist
cp build-deb/packages/*.deb build-winpkg/packages/*.zip dist/
ls -l dist/
