#!/usr/bin/env bash
# Builds libtallix4 and runs the demo program on its built-in workload; any
# arguments go to the demo (see: bash scripts/demo.sh --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTALLIX_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target tallix_demo >/dev/null
build/release/examples/tallix_demo "$@"
