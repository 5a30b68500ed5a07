#!/usr/bin/env bash
# Builds the packages into dist/: for Debian, libzarazoz232 (the module and
# libDeVo232.so), zarazoz232-tools (both tools, their manual pages and bash
# completion), libzarazoz232-dev (headers, CMake and pkg-config files) and
# python3-zarazoz232-can (the python-can interface), each with its -dbgsym
# package of debug symbols; zarazoz232-<version>-win32.zip and
# zarazoz232-<version>-win64.zip (the two DLLs stripped, their import
# libraries, the host tool, the headers and a short text on using the DLL).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
# The maintainer named in the packages: ZARAZOZ_MAINTAINER="Name <address>".
# Debian's hardening flags (fortify, stack protector, relro, bind-now), read
# by CMake from the environment when build-deb is made anew.
(
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  rm -rf build-deb
  cmake --preset deb -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}" \
    ${ZARAZOZ_MAINTAINER:+-DZARAZOZ_MAINTAINER="$ZARAZOZ_MAINTAINER"}
  cmake --build build-deb
  cd build-deb && cpack -G DEB
  # CPack calls ldconfig from maintainer scripts; the package's ldconfig
  # trigger is Debian's way, so the scripts go.
  for deb in packages/libzarazoz232_*.deb; do
    rm -rf unpacked && dpkg-deb -R "$deb" unpacked
    rm -f unpacked/DEBIAN/postinst unpacked/DEBIAN/postrm
    dpkg-deb --build --root-owner-group unpacked "$deb" >/dev/null
    rm -rf unpacked
  done
  # CPack's debug-symbol packages list their files by absolute build paths
  # and carry no copyright: the sums go relative, and the documentation is
  # the package's own, through a link, as Debian's debug-symbol packages do.
  for ddeb in packages/*-dbgsym_*.ddeb; do
    name=$(dpkg-deb -f "$ddeb" Package)
    rm -rf unpacked && dpkg-deb -R "$ddeb" unpacked
    (cd unpacked && find usr -type f | LC_ALL=C sort | xargs md5sum) >unpacked/DEBIAN/md5sums
    mkdir -p unpacked/usr/share/doc
    ln -s "${name%-dbgsym}" "unpacked/usr/share/doc/$name"
    dpkg-deb --build --root-owner-group unpacked "$ddeb" >/dev/null
    rm -rf unpacked
  done
)
for arch in win32 win64; do
  cmake --preset "zip-$arch" -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
  cmake --build "build-pkg-$arch"
  (cd "build-pkg-$arch" && cpack -G ZIP)
done
mkdir -p dist
rm -f dist/*.deb dist/*.ddeb dist/*.zip
cp build-deb/packages/*.deb build-deb/packages/*.ddeb build-pkg-win32/packages/*.zip build-pkg-win64/packages/*.zip dist/
ls -l dist/
