#!/usr/bin/env bash
# Builds the libFuzzer targets with the installed clang (Debian's default,
# whatever its version) and runs each for a bounded time
# (FUZZ_SECONDS, default 30). A crash leaves its input in build-fuzz/artifacts/;
# copy it into fuzz/regressions/<target>/ so that every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh fuzz
seconds=${FUZZ_SECONDS:-30}
cmake --preset fuzz
cmake --build build-fuzz --target record_parse_fuzz compose_fuzz line_buffer_fuzz module_fuzz telnet_fuzz dbc_fuzz logs_fuzz
mkdir -p build-fuzz/artifacts
status=0
for target in record_parse compose line_buffer module telnet dbc logs; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  if ! build-fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix=build-fuzz/artifacts/${target}- "$work" fuzz/corpus/$target 2>build-fuzz/$target.log; then
    tail -n 40 build-fuzz/$target.log
    echo "fuzz target $target failed; its input is in build-fuzz/artifacts/" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|cov:" build-fuzz/$target.log | tail -n 2
  fi
done
exit $status
