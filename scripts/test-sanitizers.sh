#!/usr/bin/env bash
# Usage: test-sanitizers.sh [address|thread]
#   address (default): the whole Linux test suite under AddressSanitizer and
#     UndefinedBehaviorSanitizer, in build-asan/.
#   thread: the one threading guarantee (a thread in Read while another is in
#     Write) under ThreadSanitizer, through the real serial library on a
#     pseudo-terminal, in build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
kind=${1:-address}
case "$kind" in
  address) dir=build-asan preset=asan ;;
  thread) dir=build-tsan preset=tsan ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac
cmake --preset "$preset" -DZARAZOZ_WERROR="${ZARAZOZ_WERROR:-OFF}"
if [[ $kind == thread ]]; then
  cmake --build "$dir" --target serial_line_tests serve_line_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  "$dir"/tests/serial_line_tests --gtest_filter='*OneThreadReadsWhileAnotherWrites*'
  "$dir"/tests/serve_line_tests --gtest_filter='ServeTest.*'
else
  cmake --build "$dir"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
fi
