#!/usr/bin/env bash
# Builds the packages into dist/: zarazoz232_<version>_amd64.deb (the
# libraries, headers, CMake and pkg-config files, both tools and the
# python-can interface, for /usr), zarazoz232-<version>-win32.zip and
# zarazoz232-<version>-win64.zip (the two DLLs stripped, their import
# libraries, the host tool, the headers and a short text on using the DLL).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZARAZOZ_BUILD_TESTS=OFF -DZARAZOZ_BUILD_BENCHMARKS=OFF -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
cmake --build build-deb
(cd build-deb && cpack -G DEB)
for arch in win32 win64; do
  toolchain=cmake/toolchain-mingw-i686.cmake
  [[ $arch == win64 ]] && toolchain=cmake/toolchain-mingw-x86_64.cmake
  cmake -S . -B "build-pkg-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZARAZOZ_BUILD_TESTS=OFF -DZARAZOZ_BUILD_BENCHMARKS=OFF -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
  cmake --build "build-pkg-$arch"
  (cd "build-pkg-$arch" && cpack -G ZIP)
done
mkdir -p dist
cp build-deb/packages/*.deb build-pkg-win32/packages/*.zip build-pkg-win64/packages/*.zip dist/
ls -l dist/
