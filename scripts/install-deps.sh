#!/usr/bin/env bash
# Installs what the build and the tests need and the machine lacks.
# Usage: install-deps.sh [windows|fuzz]
#   always: the build, GoogleTest and Google Benchmark, and for the tests
#   can-utils, Debian's python-can and pytest, and what builds a Python
#   package without a package index (python-can also serves the receive
#   benchmark as its peer), pkg-config, dpkg-dev, help2man (the manual
#   pages) and lintian for the packages;
#   windows: the cross compilers and Wine for 32-bit and 64-bit Windows,
#   and icoutils too; fuzz:
#   clang and its sanitizer runtimes
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev
          can-utils python3-can python3-pytest python3-setuptools python3-venv python3-pip python3-wheel
          pkg-config dpkg-dev help2man lintian)
case "${1:-}" in
  windows) packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 icoutils) ;;
  fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
  ""|bench) ;;
  *) echo "usage: $0 [windows|fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
# Matched on captured text: with pipefail, grep -q leaving a pipe early
# would fail the writer and the test.
if [[ " ${missing[*]}" == *:i386* && " $(dpkg --print-foreign-architectures | tr '\n' ' ') " != *" i386 "* ]]; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
