#!/usr/bin/env bash
# Installs what a job needs and the machine lacks.
# Usage: install-deps.sh [tests|run|bench|windows|fuzz|package]
#   tests (the default): the build, libpcap, GoogleTest and Google Benchmark, and for
#     the tests can-utils, Debian's python-can and pytest, and what builds a
#     Python package without a package index, pkg-config, dpkg-dev,
#     help2man (the manual pages), lintian for the packages, and
#     bash-completion, which the completion is tried with and without,
#     tshark, which reads the captures, ser2net, which serves the emulator
#     on the network, and pyserial, whose RFC 2217 server checks the line
#     settings asked for, chromium with its driver and selenium, in
#     which the bus monitor's page is tried, and canmatrix, against which
#     the DBC reader's decoding is held;
#   run: what the main job, the build and its demo, needs: the build alone
#     (with Boost's headers, whose Beast reads and writes serve's HTTP, and
#     zlib, which packs and unpacks BLF logs);
#   bench: the tests' set (the benchmarks use the tests' stand-ins, and
#     python-can serves the receive benchmark as its peer) and time, which
#     reads a program's peak memory;
#   windows: the cross compilers and Wine for 32-bit and 64-bit Windows,
#     GoogleTest's sources, icoutils and zlib built for Windows;
#   fuzz: Debian's default clang and its sanitizer runtimes;
#   package: what the packages' builds need: the cross compilers, libpcap,
#     dpkg-dev and help2man, no test tools.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config libboost-dev zlib1g-dev)
tests=(libpcap-dev libgtest-dev googletest libbenchmark-dev can-utils python3-can python3-pytest python3-setuptools
       python3-venv python3-pip python3-wheel dpkg-dev help2man lintian bash-completion tshark ser2net python3-serial
       chromium chromium-driver python3-selenium python3-canmatrix)
cross=(g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix icoutils libz-mingw-w64-dev)
case "${1:-tests}" in
  tests) packages=("${build[@]}" "${tests[@]}") ;;
  bench) packages=("${build[@]}" "${tests[@]}" time) ;;
  run) packages=("${build[@]}") ;;
  windows) packages=("${build[@]}" "${cross[@]}" googletest wine wine32:i386 wine64) ;;
  fuzz) packages=("${build[@]}" clang libclang-rt-dev) ;;
  package) packages=("${build[@]}" "${cross[@]}" libpcap-dev dpkg-dev help2man) ;;
  *) echo "usage: $0 [tests|run|bench|windows|fuzz|package]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "$(basename "$0"): this job needs Debian's packages ${missing[*]};" \
       "install them as root (apt-get install ${missing[*]}) or run this as root" >&2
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
