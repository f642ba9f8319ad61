#!/usr/bin/env bash
# Installs what the demo needs (scripts/setup.sh --demo: a compiler, CMake and
# the library's build dependencies, nothing for the tests), builds the
# library and the demo alone in build/demo, and runs the demo in the working
# directory, where its JSON lines go (tallix-demo.jsonl, unless --out says
# otherwise). Any arguments go to the demo (see: bash scripts/demo.sh --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
bash "$root/scripts/setup.sh" --demo >&2
echo "demo.sh: building libtallix4 and the demo in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTALLIX_BUILD_TESTS=OFF -DTALLIX_BUILD_BENCH=OFF -DTALLIX_BUILD_TOOLS=OFF -DTALLIX_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tallix_demo >/dev/null
exec "$build/examples/tallix_demo" "$@"
