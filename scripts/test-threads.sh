#!/usr/bin/env bash
# The one threading guarantee (a thread in Read while another is in Write)
# under ThreadSanitizer, through the real serial library on a pseudo-terminal,
# in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DZARAZOZ_BUILD_BENCHMARKS=OFF -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
cmake --build build-tsan --target serial_line_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build-tsan/tests/serial_line_tests --gtest_filter='*OneThreadReadsWhileAnotherWrites*'
