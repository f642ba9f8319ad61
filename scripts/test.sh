#!/usr/bin/env bash
# Builds libtallix4 and runs every test: an optimised build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer, both through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

echo "== optimised build"
build build/release
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== install: files, exports, and programs built against the installed copy"
bash scripts/check_install.sh build/release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_SANITIZE=address,undefined -DTALLIX_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (threaded tests)"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_SANITIZE=thread -DTALLIX_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

echo "== fuzzers (libFuzzer + ASan + UBSan, ${TALLIX_FUZZ_SECONDS:=60} s each)"
CC=clang-14 CXX=clang++-14 build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_FUZZ=ON \
  -DTALLIX_SANITIZE=address,undefined
bash scripts/run_fuzzers.sh build/fuzz "$TALLIX_FUZZ_SECONDS"

if [ -x build/release/bench/tallix_bench ]; then
  echo "== benchmark smoke run"
  TALLIX_BENCH_QUICK=1 build/release/bench/tallix_bench --benchmark_min_time=0.001 >/dev/null
  echo "benchmarks ran"
fi
