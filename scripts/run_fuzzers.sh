#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given seconds, all at once.
set -euo pipefail
dir=$1 seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
pids=() names=()
shopt -s nullglob
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  bin="$dir/tests/fuzz/$name"
  work=$(mktemp -d)
  [ -d "$root/tests/fuzz/corpus/$name" ] && cp -r "$root/tests/fuzz/corpus/$name/." "$work/"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/$name-" "$work" >"$dir/$name.log" 2>&1 &
  pids+=($!) names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    done_line=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$dir/${names[$i]}.log" | tail -1)
    runs=$(echo "$done_line" | awk '{print $2}') secs=$(echo "$done_line" | awk '{print $5}')
    echo "fuzz ${names[$i]}: ok (${runs:-?} runs in ${secs:-?} s)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -40 "$dir/${names[$i]}.log"; status=1
  fi
done
exit $status
