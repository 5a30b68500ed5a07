#!/usr/bin/env bash
# Fresh machine to a working module: installs what is missing, builds, and
# runs the host tool's demo against the adapter emulator on a pseudo-terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake --preset default
cmake --build build
./build/bin/zarazoz232 demo
echo "The tools are in build/bin/ (zarazoz232, zarazoz232-adapter, zarazoz232-extcap); the module and its serial library in build/lib/."
