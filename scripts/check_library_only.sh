#!/usr/bin/env bash
# Checks that the library alone builds without the dependencies of the tests
# and benchmarks, and that the demo needs nothing more: in a temporary build
# directory, with GoogleTest, Google Benchmark, nlohmann-json, Python and
# Java made unfindable (a REQUIRED search for any of them stops the
# configuration), it configures and builds the library alone
# (-DTALLIX_BUILD_TESTS=OFF -DTALLIX_BUILD_BENCH=OFF -DTALLIX_BUILD_TOOLS=OFF -DTALLIX_BUILD_EXAMPLES=OFF),
# then adds the demo, builds it and runs it briefly.
#
#   scripts/check_library_only.sh [SOURCE_DIR [CMAKE_ARGS...]]
#
# TALLIX_CHECK_JOBS: parallel build jobs (default: the processors, at most 8).
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ "$#" -gt 0 ] && shift
jobs=${TALLIX_CHECK_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build="$tmp/build"

hidden=()
for p in GTest GMock benchmark nlohmann_json Python Python3 Java JNI; do
  hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON")
done

fail() { echo "check_library_only: $*" >&2; exit 1; }

# Whatever the tests look for outside CMake's packages must not be looked for.
no_test_tools() {
  if grep -E '^(TALLIX_JAVA|TALLIX_JAVAC|TALLIX_HDRHISTOGRAM_JAR|GTEST_[A-Z_]*|benchmark_DIR|nlohmann_json_DIR|Python3?_EXECUTABLE)[:=]' \
       "$build/CMakeCache.txt"; then
    fail "the $1 configuration looked for a test dependency (above)"
  fi
}

echo "== the library alone"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLIX_BUILD_TESTS=OFF -DTALLIX_BUILD_BENCH=OFF \
  -DTALLIX_BUILD_TOOLS=OFF -DTALLIX_BUILD_EXAMPLES=OFF "${hidden[@]}" "$@" >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; fail "the library-only configuration failed"; }
no_test_tools library-only
cmake --build "$build" -j "$jobs" --target tallix4 >"$tmp/build.log" 2>&1 ||
  { tail -50 "$tmp/build.log" >&2; fail "the library-only build failed"; }
[ -f "$build/libtallix4.so" ] || fail "no libtallix4.so in $build"

echo "== the library and the demo"
cmake -S "$src" -B "$build" -DTALLIX_BUILD_EXAMPLES=ON >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; fail "the demo's configuration failed"; }
no_test_tools demo
cmake --build "$build" -j "$jobs" --target tallix_demo >"$tmp/build.log" 2>&1 ||
  { tail -50 "$tmp/build.log" >&2; fail "the demo's build failed"; }
"$build/examples/tallix_demo" --events 2000 --periods 2 --out "$tmp/demo.jsonl" >"$tmp/demo.log" 2>&1 ||
  { cat "$tmp/demo.log" >&2; fail "the demo failed"; }
[ -s "$tmp/demo.jsonl" ] || fail "the demo wrote no JSON lines"
echo "the library and the demo build without the test and benchmark dependencies"
