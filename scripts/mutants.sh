#!/usr/bin/env bash
# Plants faults in the library one at a time and runs the optimised tests
# against each: every fault of the list below must make at least one test
# fail. Run by hand (not in CI), after changing the tests or the code a fault
# sits in:
#
#   bash scripts/mutants.sh            every fault of the list
#   bash scripts/mutants.sh NAME...    only the faults named
#   bash scripts/mutants.sh --list     the faults, and whether each still applies
#
# A fault is a literal text substitution in one file: OLD must occur exactly
# once in the file as it is, or the fault is reported a "stale mutant" (the code moved
# or changed: update the fault's text, don't drop it). For each fault the
# script replaces OLD by NEW, rebuilds its own optimised build incrementally,
# runs the tests, reports "caught" with the tests that failed or "SURVIVED",
# and puts back the file's original bytes, also on failure and on Ctrl-C.
# The clean tree is built and tested first: a suite that fails without any
# fault would catch every fault. It exits non-zero when a fault survived, was
# stale, did not build, or the clean suite failed.
#
# It refuses to start when a file it would change has uncommitted changes.
# Environment:
#   TALLIX_MUTANTS_BUILD    build directory (build/mutants), configured as the
#                           optimised build of scripts/test.sh, without benchmarks
#   TALLIX_MUTANTS_JOBS     parallel compile and test jobs (nproc)
#   TALLIX_MUTANTS_TIMEOUT  seconds each test may run (120); a test past it fails
#   TALLIX_MUTANTS_TESTS    ctest -R regular expression: run only these tests
#   TALLIX_MUTANTS_EXCLUDE  ctest -E regular expression: leave these tests out
# Each fault's test log is kept as <build>/mutant-logs/<name>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# ---------------------------------------------------------------- the faults
# Blocks of five lines, "key: value", one blank line between blocks. The
# value runs from after "key: " to the end of the line, taken literally.
#   name  short name, for the command line and the report
#   file  path from the repository root
#   old   text that occurs exactly once in the file
#   new   its replacement: one realistic fault
#   what  what the fault does, in a line
read -r -d '' MUTANTS <<'EOF' || true
name: hk-merge-tie
file: src/tags/heavy_keeper.cpp
old: const bool take = !same && dc < sc;
new: const bool take = !same && dc <= sc;
what: a merge of sketch buckets of equal counts keeps the source's key instead of the destination's

name: hk-takeover-tie
file: src/tags/heavy_keeper_update.h
old: if (count > b.count) {
new: if (count >= b.count) {
what: an update takes over another key's bucket worn down to its own weight, not only one below it

name: hk-decay-cutoff
file: src/tags/heavy_keeper_update.h
old: inline constexpr int kMaxDecayExponent = 250;
new: inline constexpr int kMaxDecayExponent = 25;
what: the decay stops drawing at a ratio of 25 between bucket count and weight instead of 250

name: hk-decay-half
file: src/tags/heavy_keeper_update.h
old: < hk.decay_thresholds[held];
new: < hk.decay_thresholds[held / 2];
what: an update of weight 1 decays a bucket of count C with probability b^(-C/2) instead of b^(-C)

name: json-scan-control
file: src/utils/very_fast_json_writer.cpp
old: ((v - kOnes * 0x20) & ~v)
new: ((v - kOnes * 0x10) & ~v)
what: the JSON writer's 8-byte scan lets control bytes 0x10-0x1F through unescaped (invalid JSON)

name: hll-alpha-5
file: src/metrics/st_hyperloglog.cpp
old: case 5: return 0.697;
new: case 5: return 0.709;
what: the HyperLogLog estimate of precision 5 uses the alpha of precision 6 (0.709 for 0.697)

name: hll-log-short-series
file: src/metrics/hll_log.cpp
old: constexpr int k_terms = 21;
new: constexpr int k_terms = 9;
what: the linear-counting logarithm stops its series early (about 50 bits instead of 104), so it is no longer correctly rounded

name: hll-log-libm
file: src/metrics/hll_log.cpp
old: return r.hi + r.lo;
new: return std::log(x);
what: the linear-counting logarithm is the C library's, which is not correctly rounded and differs between machines

name: hll-java-bias-bound
file: bindings/java/tallix4/HllBlob.java
old: int n = p == 4 ? 80 : p == 5 ? 160 : 200;
new: int n = p == 4 ? 79 : p == 5 ? 159 : 200;
what: the Java reader searches one sample point too few of the precision-4 and -5 bias tables, so its estimates near 5 m differ from the library's

name: hll-java-log-jdk
file: bindings/java/tallix4/HllBlob.java
old: return r[0] + r[1];
new: return Math.log(x);
what: the Java reader's linear counting takes the JDK's logarithm, which differs from the library's in the last bit for some m / V

name: counter-merge-overwrites
file: src/metrics/metric.h
old: d->counter = int64_t(uint64_t(d->counter) + uint64_t(s->counter));
new: d->counter = s->counter;
what: a merge of replicas overwrites a counter cell the destination holds instead of adding to it

name: hll-merge-min
file: src/metrics/st_hyperloglog.cpp
old: merged |= (ra > rb ? ra : rb) << (k_register_bits * s);
new: merged |= (ra < rb ? ra : rb) << (k_register_bits * s);
what: merging HyperLogLog sketches keeps the smaller register of each pair instead of the larger

name: hll-compact-merge-rank
file: src/metrics/st_hyperloglog.cpp
old: put(make_entry(idx, std::max(rank, entry_rank(slots[s]))));
new: put(make_entry(idx, rank));
what: a merge that grows a compact table takes the source's rank where both hold a register, even when it is lower

name: hll-compact-raise-in-place
file: src/metrics/st_hyperloglog.cpp
old: if (rank > entry_rank(slots[s])) slots[s] = make_entry(idx, rank);
new: slots[s] = make_entry(idx, rank);
what: a merge into a compact table that holds every register of the source lowers registers to the source's

name: hll-compact-ones-at-once
file: src/metrics/st_hyperloglog.cpp
old: if (err == 0.0) return s;
new: if (err == err) return s;
what: the compact estimate adds a run of empty registers in one addition also where the dense walk rounds

name: hll-compact-shift
file: src/metrics/st_hyperloglog.cpp
old: std::memmove(slots + q + 1, slots + q, (e - q) * sizeof *slots);
new: std::memmove(slots + q + 1, slots + q, (e - q) / 2 * sizeof *slots);
what: an insertion into a compact table shifts only half the run after it, losing registers

name: cell-limit
file: src/tags/cell_manager.cpp
old: if (cm.current_cell_num >= cm.max_cell_num) return -1;
new: if (cm.current_cell_num > cm.max_cell_num) return -1;
what: a comprehensive cube admits one cell beyond its cell limit

name: cell-table-shift-wrap
file: src/tags/cell_key_table.cpp
old: const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
new: const bool stays = i <= j ? (i < k && k <= j) : (i < k && k <= j);
what: a reset's removal moves an entry of a run that wraps past the table's end back before its home

name: cell-table-shift-kept
file: src/tags/cell_key_table.cpp
old: if (stays) continue;
new: if (!stays) continue;
what: a reset's removal leaves behind the hole the entries after it must fill, so lookups stop short of them

name: cell-table-dying-count
file: src/tags/cell_key_table.cpp
old: grown.dying_ = dying_;
new: grown.dying_ = 0;
what: a table that grows while a reset's dying entries wait forgets them, and the next reset keeps them for good

name: delta-after-failed-export
file: src/exporter/counter_history.cpp
old: previous = r.has_delivered ? r.delivered : 0;
new: previous = r.has_delivered ? r.pending : 0;
what: a delta counts from the value written by an export that failed instead of the last one delivered

name: base64-slash
file: src/utils/base64.cpp
old: for (uint8_t i = 0; i < 64; ++i) table[
new: for (uint8_t i = 0; i < 63; ++i) table[
what: the Base64 decode table leaves out '/', the alphabet's last letter: decoding stops at it

name: hist-blob-last-slot
file: src/metrics/histogram_encoder.cpp
old: const int32_t limit = std::min(h.counts_len, last + 1);
new: const int32_t limit = std::min(h.counts_len, last);
what: the histogram blob leaves out the slot of the largest value recorded

name: hist-compact-percentile
file: src/metrics/histogram_compact.cpp
old: if (running(mid) >= wanted)
new: if (running(mid) > wanted)
what: a compact cell's percentile answers from the slot after the one where the running count reaches it

name: hist-compact-blob-run
file: src/metrics/histogram_compact.cpp
old: len += histogram_put_payload_value(payload + len, -static_cast<int64_t>(slot - next));
new: len += histogram_put_payload_value(payload + len, -static_cast<int64_t>(slot - next + 1));
what: a compact cell's blob writes every run of empty slots one slot too long

name: hist-compact-dense-max
file: src/metrics/histogram_compact.cpp
old: if (v > d->max_value) d->max_value = v;
new: if (v > d->max_value) d->min_value = v;
what: a cell that turns dense loses its largest value, and its blob stops at the first slot

name: hist-compact-merge-total
file: src/metrics/histogram_compact.cpp
old: h.total_count += count;
new: h.total_count += 1;
what: a merge into a compact cell adds one value per slot to its total instead of the slot's count

name: hist-compact-merge-layout
file: src/metrics/histogram_compact.cpp
old: if (same) return slot;
new: return slot;
what: a merge into a compact cell of another range lands each slot at its index, not at its value

name: hist-compact-count-le
file: src/metrics/histogram_compact.cpp
old: if (hdr_value_at_index(&layout, slot) <= value) ++n;
new: if (hdr_value_at_index(&layout, slot) < value) ++n;
what: a compact cell's count at or below a value leaves out the slot that starts at the value

name: cube-slot-reuse
file: src/tallix/instance.cpp
old: for (size_t i = 0; i < t.valid_cube_arr_length; ++i) {
new: for (size_t i = 1; i < t.valid_cube_arr_length; ++i) {
what: a new cube never takes slot 0 once freed: its id is not the lowest empty slot

name: key-length-limit
file: src/tags/my_ut_hash.cpp
old: if (vlen > room) return false;
new: if (vlen > room + 1) return false;
what: a tag list whose key is one byte longer than the 32-bit length field holds is accepted

name: demo-share-of-period
file: examples/export_report.cpp
old: since_start > 0 ? 100.0 * double(f.top_clients[i].total) / double(since_start) : 0.0);
new: since_start > 0 ? 100.0 * double(f.top_clients[i].total) / double(f.requests_period()) : 0.0);
what: the demo's tables give a top client's share of the period's requests, not of all since the start

name: demo-users-truncated
file: examples/export_report.cpp
old: e.users < 0 ? "-" : grouped(std::llround(e.users)).c_str());
new: e.users < 0 ? "-" : grouped(std::int64_t(e.users)).c_str());
what: the demo's tables truncate the distinct-user estimates instead of rounding them

name: hll-unite-min
file: src/metrics/blob_ops.cpp
old: out |= (ra > rb ? ra : rb) << shift;
new: out |= (ra < rb ? ra : rb) << shift;
what: uniting HyperLogLog blobs keeps the smaller of two registers instead of the larger

name: hll-blob-rank-limit
file: src/metrics/blob_ops.cpp
old: if (s >= slots ? r != 0 : r > max_rank) return false;
new: if (s >= slots ? r != 0 : r > max_rank + 1) return false;
what: a HyperLogLog blob with a register one above the largest rank a key can reach is accepted

name: hist-blob-add-overflow
file: src/metrics/blob_ops.cpp
old: if (__builtin_add_overflow(ha->total_count, hb->total_count, &total)) return int(TX_ERR_OVERFLOW);
new: if (__builtin_add_overflow(ha->total_count, hb->total_count - 1, &total)) return int(TX_ERR_OVERFLOW);
what: adding histogram blobs lets a sum of exactly one value past INT64_MAX through

name: inspect-merge-counter
file: tools/tallix_inspect.cpp
old: if (__builtin_add_overflow(acc.count, v.count, &acc.count))
new: if (__builtin_add_overflow(acc.count, v.count - v.count / 1000, &acc.count))
what: tallix-inspect's merge loses a thousandth of every counter it adds
EOF

names=() files=() olds=() news=() whats=()
parse_mutants() {
  local line key value n=0
  local -A seen=()
  local fields=(name file old new what)
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -z "$line" ]; then
      [ $((n % 5)) -eq 0 ] || { echo "mutants.sh: fault list: the block of ${names[${#names[@]} - 1]} is short" >&2; exit 2; }
      continue
    fi
    key=${line%%: *} value=${line#*: }
    if [ "$key" != "${fields[$((n % 5))]}" ] || [ "$key" = "$line" ]; then
      echo "mutants.sh: fault list: expected '${fields[$((n % 5))]}: ...', read '$line'" >&2; exit 2
    fi
    case $key in
      name)
        [ -z "${seen[$value]:-}" ] || { echo "mutants.sh: fault list: $value twice" >&2; exit 2; }
        seen[$value]=1 names+=("$value") ;;
      file) files+=("$value") ;;
      old) olds+=("$value") ;;
      new) news+=("$value") ;;
      what) whats+=("$value") ;;
    esac
    n=$((n + 1))
  done <<<"$MUTANTS"
  [ $((n % 5)) -eq 0 ] || { echo "mutants.sh: fault list: the last block is short" >&2; exit 2; }
}
parse_mutants

# Occurrences of the literal text $2 in the file $1 (0 for a missing file).
occurrences() {
  [ -f "$1" ] || { echo 0; return; }
  local content count=0
  content=$(<"$1")
  while [[ $content == *"$2"* ]]; do
    content=${content#*"$2"}
    count=$((count + 1))
  done
  echo "$count"
}

index_of() {  # index_of NAME: the fault's index, or nothing
  local i
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$1" ] && { echo "$i"; return 0; }; done
  return 0
}

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

# ---------------------------------------------------------------- options
selected=()
list_only=0
while [ $# -gt 0 ]; do
  case $1 in
    -l|--list) list_only=1 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "mutants.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *)
      i=$(index_of "$1")
      [ -n "$i" ] || { echo "mutants.sh: no fault named $1 (see --list)" >&2; exit 2; }
      selected+=("$i") ;;
  esac
  shift
done
[ ${#selected[@]} -gt 0 ] || selected=("${!names[@]}")

build=${TALLIX_MUTANTS_BUILD:-build/mutants}
jobs=${TALLIX_MUTANTS_JOBS:-$(nproc)}
timeout=${TALLIX_MUTANTS_TIMEOUT:-120}
logs="$build/mutant-logs"
ctest_args=(--test-dir "$build" -j "$jobs" --timeout "$timeout" --no-tests=error --output-on-failure)
[ -z "${TALLIX_MUTANTS_TESTS:-}" ] || ctest_args+=(-R "$TALLIX_MUTANTS_TESTS")
[ -z "${TALLIX_MUTANTS_EXCLUDE:-}" ] || ctest_args+=(-E "$TALLIX_MUTANTS_EXCLUDE")

# ------------------------------------------------------- the tree, kept safe
# While a fault is planted, $saved holds the file's original bytes and
# $planted the mutated ones; restore() copies the original back. A run killed
# outright (SIGKILL) leaves them behind: the next run puts the original back
# if the file still holds exactly the fault, and refuses otherwise.
saved="$build/mutant-saved/original"
planted="$build/mutant-saved/planted"
saved_path="$build/mutant-saved/path"
current=""

restore() {
  [ -n "$current" ] || return 0
  cp "$saved" "$current"  # new bytes and a new time: every build recompiles the file
  if ! cmp -s "$saved" "$current"; then
    echo "mutants.sh: could not restore $current; its original is $saved" >&2
    return 1
  fi
  rm -f "$saved" "$planted" "$saved_path"
  current=""
}
on_signal() {
  trap - INT TERM HUP PIPE
  restore || true
  echo "mutants.sh: interrupted; the tree is restored" >&2
  exit 130
}
trap on_signal INT TERM HUP PIPE
trap 'restore || true' EXIT

if [ "$list_only" = 1 ]; then
  for i in "${selected[@]}"; do
    n=$(occurrences "${files[$i]}" "${olds[$i]}")
    state=ok
    [ "$n" = 1 ] || state="stale mutant: its old text occurs $n times, not once"
    printf '%-26s %-36s %s\n    %s\n' "${names[$i]}" "${files[$i]}" "$state" "${whats[$i]}"
  done
  [ ! -f "$saved_path" ] || echo "mutants.sh: a run in progress or stopped holds a fault in $(<"$saved_path")" >&2
  exit 0
fi

# One run at a time per build directory.
mkdir -p "$build/mutant-saved" "$logs"
exec 9>"$build/mutant-saved/lock"
flock -n 9 || { echo "mutants.sh: another run is using $build" >&2; exit 2; }

if [ -f "$saved_path" ]; then
  left=$(<"$saved_path")
  if [ -f "$saved" ] && cmp -s "$saved" "$left"; then
    rm -f "$saved" "$planted" "$saved_path"  # stopped before the fault went in
  elif [ -f "$saved" ] && [ -f "$planted" ] && cmp -s "$planted" "$left"; then
    cp "$saved" "$left"
    rm -f "$saved" "$planted" "$saved_path"
    echo "mutants.sh: an earlier run was stopped with a fault in $left: restored" >&2
  else
    echo "mutants.sh: an earlier run was stopped while it changed $left, which has changed since;" >&2
    echo "  its original bytes are in $saved: compare, restore by hand, then remove $saved_path" >&2
    exit 2
  fi
fi

# The files the selected faults change must have no uncommitted changes.
declare -A to_check=()
for i in "${selected[@]}"; do to_check[${files[$i]}]=1; done
dirty=$(git status --porcelain -- "${!to_check[@]}")
if [ -n "$dirty" ]; then
  echo "mutants.sh: commit or stash the changes to the files the faults change first:" >&2
  echo "$dirty" >&2
  exit 2
fi

plant() {  # plant INDEX
  local f=${files[$1]} content
  cp "$f" "$saved"
  content=$(cat "$f"; printf x)
  content=${content%x}
  printf '%s' "${content/"${olds[$1]}"/"${news[$1]}"}" >"$planted"
  printf '%s' "$f" >"$saved_path"
  current=$f
  cp "$planted" "$f"
}

build_tree() {  # build_tree LOG: incremental build of $build, output to LOG
  cmake --build "$build" -j "$jobs" >"$1" 2>&1
}

# The tests that failed, one a line, from a ctest log: the name, and how the
# test failed unless it merely failed ("(Timeout)", "(SEGFAULT)", ...).
failed_tests() {
  sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9][0-9]* - \(.* ([^()]*)\)$/\1/p' "$1" |
    sed 's/ (Failed)$//'
}

# ------------------------------------------------------------ the clean tree
echo "== $build: configure and build the tree without faults"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLIX_REQUIRE_TOOLS=ON -DTALLIX_BUILD_BENCH=OFF \
  >"$logs/configure.log" 2>&1 || { cat "$logs/configure.log" >&2; exit 1; }
build_tree "$logs/clean-build.log" || { tail -40 "$logs/clean-build.log" >&2; exit 1; }
echo "== tests without faults"
if ! ctest "${ctest_args[@]}" >"$logs/clean.log" 2>&1; then
  echo "mutants.sh: the tests fail without any fault (see $logs/clean.log):" >&2
  failed_tests "$logs/clean.log" | sed 's/^/  /' >&2
  tail -3 "$logs/clean.log" >&2
  exit 1
fi
total=$(sed -n 's/.* tests failed out of \([0-9][0-9]*\)$/\1/p' "$logs/clean.log")
echo "   $total tests pass"

# ------------------------------------------------------------ the faults
results=() details=()
bad=0
k=0
for i in "${selected[@]}"; do
  k=$((k + 1))
  name=${names[$i]}
  printf '== [%d/%d] %s: %s\n' "$k" "${#selected[@]}" "$name" "${whats[$i]}"
  n=$(occurrences "${files[$i]}" "${olds[$i]}")
  if [ "$n" != 1 ]; then
    results+=("stale mutant") details+=("its old text occurs $n times in ${files[$i]}, not once")
    bad=1
  else
    plant "$i"
    if ! build_tree "$logs/$name.build.log"; then
      results+=("BUILD FAILED") details+=("see $logs/$name.build.log")
      bad=1
    elif ctest "${ctest_args[@]}" >"$logs/$name.log" 2>&1; then
      results+=("SURVIVED") details+=("all $total tests passed")
      bad=1
    else
      mapfile -t failed < <(failed_tests "$logs/$name.log")
      if [ ${#failed[@]} -eq 0 ]; then
        # ctest failed without naming a test: not a catch.
        results+=("ERROR") details+=("ctest failed without a failed test; see $logs/$name.log")
        bad=1
      else
        shown=${failed[0]}
        for t in "${failed[@]:1:2}"; do shown+=", $t"; done
        [ ${#failed[@]} -le 3 ] || shown+=", ..."
        results+=("caught") details+=("${#failed[@]} failed: $shown")
      fi
    fi
    restore
  fi
  printf '   %s: %s\n' "${results[-1]}" "${details[-1]}"
done

echo
echo "== faults against $total tests"
for j in "${!results[@]}"; do
  printf '%-26s %-13s %s\n' "${names[${selected[$j]}]}" "${results[$j]}" "${details[$j]}"
done
exit $bad
