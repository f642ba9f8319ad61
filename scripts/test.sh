#!/usr/bin/env bash
# Builds libtallix4 and runs every test: the optimised build, its soak under
# Valgrind and its installed copy, then the AddressSanitizer +
# UndefinedBehaviorSanitizer and ThreadSanitizer builds, the fuzzers and a
# short benchmark run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)

# Every build's tests append "name: value" figures to build/figures/<build>.txt
# (tests/support/figures.h); scripts/reliability_report.sh reads them, and the
# fuzz logs, after the run. A run starts them afresh.
figures="$root/build/figures"
mkdir -p "$figures"
rm -f "$figures"/*.txt build/fuzz/*.log
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
start_figures() {  # start_figures NAME: what runs next reports to build/figures/NAME.txt
  export TALLIX_FIGURES="$figures/$1.txt"
  printf 'started: %s\ncommit: %s\n' "$(date -u +%FT%TZ)" "$commit" >"$TALLIX_FIGURES"
}
run_tests() {  # run_tests BUILD [ctest args...]: all tests of build/BUILD
  local name=$1; shift
  start_figures "$name"
  local log="build/$name/ctest.log"
  ctest --test-dir "build/$name" --output-on-failure --no-tests=error -j "$jobs" "$@" | tee "$log"
  # The tests that passed, apart from those that did not run: ctest counts a
  # skipped test among the tests it ran (not a disabled one) and lists both
  # after the run as "N - name (Skipped)" or "(Disabled)".
  local ran skipped names
  ran=$(sed -n 's/.* tests failed out of \([0-9][0-9]*\)$/\1/p' "$log")
  skipped=$(grep -c '^[[:space:]]*[0-9][0-9]* - .* (Skipped)$' "$log" || true)
  names=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (\(Skipped\|Disabled\))$/\1/p' "$log")
  echo "tests passed: $((ran - skipped))" >>"$TALLIX_FIGURES"
  if [ -z "$names" ]; then
    echo "tests skipped: 0" >>"$TALLIX_FIGURES"
  else
    echo "tests skipped: $(echo "$names" | wc -l) ($(echo "$names" | paste -sd, - | sed 's/,/, /g'))" >>"$TALLIX_FIGURES"
  fi
  unset TALLIX_FIGURES
}
build() {  # build DIR [cmake args...]: tests whose tool is missing fail, not skip
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTALLIX_REQUIRE_TOOLS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

echo "== optimised build"
build build/release
run_tests release

echo "== soak under Valgrind memcheck (${TALLIX_VALGRIND_SOAK_PERIODS:=200} periods)"
start_figures valgrind
TALLIX_SOAK_PERIODS=$TALLIX_VALGRIND_SOAK_PERIODS \
  valgrind -q --error-exitcode=1 --leak-check=full build/release/tests/soak_test
echo "tests passed: soak_test, $TALLIX_VALGRIND_SOAK_PERIODS periods" >>"$TALLIX_FIGURES"
unset TALLIX_FIGURES

echo "== install: files, exports, and programs built against the installed copy"
bash scripts/check_install.sh build/release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_SANITIZE=address,undefined -DTALLIX_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests asan

echo "== ThreadSanitizer build (threaded tests)"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_SANITIZE=thread -DTALLIX_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 run_tests tsan -L threads

echo "== fuzzers (libFuzzer + ASan + UBSan, ${TALLIX_FUZZ_SECONDS:=60} s each)"
CC=clang-14 CXX=clang++-14 build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_FUZZ=ON \
  -DTALLIX_SANITIZE=address,undefined
bash scripts/run_fuzzers.sh build/fuzz "$TALLIX_FUZZ_SECONDS"

echo "== benchmark smoke run"
if [ ! -x build/release/bench/tallix_bench ]; then
  echo "build/release/bench/tallix_bench was not built" >&2
  exit 1
fi
TALLIX_BENCH_QUICK=1 build/release/bench/tallix_bench --benchmark_min_time=0.001 >/dev/null
echo "benchmarks ran"
