#!/usr/bin/env python3
"""Turns the tallix_bench JSON output of one run into the results page.

    bench_report.py --merge RESULTS_JSON PROCESS_JSON...
    bench_report.py RESULTS_JSON OUT_DIR README

The first form merges the output of the run's processes into one file that
keeps every repetition. The second form writes the page from that file:

OUT_DIR/RESULTS.md (every target as a ratio of medians measured in the
same run, with pass or fail), the gnuplot data and scripts for
OUT_DIR/throughput.png, OUT_DIR/threads.png and OUT_DIR/memory.png, and replaces the
"Performance" section of README with the latest table and plots.

Times are per item: 1e9 / items_per_second where a benchmark reports items
(batch operations such as export or merge report one item per cell), else the
real time of one iteration. Every figure of a benchmark is the median of that
figure over all its repetitions in all processes of the run.
"""
import json
import os
import re
import sys

NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])


def merge(out, parts):
    """One file with the repetitions of every process (aggregates dropped)."""
    merged = {"context": None, "benchmarks": []}
    for i, path in enumerate(parts):
        with open(path) as f:
            data = json.load(f)
        ctx = data.get("context", {})
        if merged["context"] is None:
            merged["context"] = dict(ctx, processes=len(parts), load_avg_per_process=[])
        merged["context"]["load_avg_per_process"].append(ctx.get("load_avg", []))
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "aggregate":
                merged["benchmarks"].append(dict(b, process_index=i))
    with open(out, "w") as f:
        json.dump(merged, f, indent=1)


def medians(reps):
    """Per benchmark, one record holding the median of each of its figures."""
    runs = {}
    for name, rs in reps.items():
        rec = dict(rs[0], name=name, run_name=name, repetitions=len(rs), aggregate_name="median")
        for k, v in rs[0].items():
            if isinstance(v, (int, float)) and not isinstance(v, bool) and k not in (
                    "family_index", "per_family_instance_index", "repetition_index", "threads",
                    "process_index", "repetitions"):
                rec[k] = median([r[k] for r in rs if isinstance(r.get(k), (int, float))])
        runs[name] = rec
    return runs


def load(path):
    """The context, the medians over every repetition, and the medians of each process."""
    with open(path) as f:
        data = json.load(f)
    reps, by_process = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred") or b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        reps.setdefault(name, []).append(b)
        by_process.setdefault(b.get("process_index", 0), {}).setdefault(name, []).append(b)
    per_process = [medians(r) for _, r in sorted(by_process.items())]
    return data.get("context", {}), medians(reps), per_process


def per_item_ns(b):
    if b is None:
        return None
    ips = b.get("items_per_second")
    if ips:
        return 1e9 / ips
    return b["real_time"] * NS.get(b.get("time_unit", "ns"), 1.0)


def find(runs, pattern):
    """The run whose name matches the regular expression (the first, by name)."""
    rx = re.compile(pattern)
    for name in sorted(runs):
        if rx.fullmatch(name):
            return runs[name]
    return None


def fmt_ns(v):
    if v is None:
        return "–"
    if v >= 1e6:
        return f"{v / 1e6:.2f} ms"
    if v >= 1e3:
        return f"{v / 1e3:.2f} µs"
    return f"{v:.1f} ns"


# Each target: the operation, its baselines (summed when several), and the
# largest allowed ratio operation / baseline. "inverse" targets are written as
# "at least X times faster" and shown as baseline / operation.
COUNTER = r"BM_counter_incrby/{n}"
COUNTER_NOTE = ("the increment runs close to the floor (see the rows against the floor): it does the "
                "floor's work (key bytes, one hash, one lookup) plus what the API asks for (checks of "
                "the tags and ids; the value reached through the cell id in the counter's own array, "
                "one presence bit and one value); whether that is half the hand-rolled map then "
                "depends on how far the hand-rolled map falls behind the floor, which varies from run "
                "to run on a shared machine")
LARGE_COUNTER_NOTE = ("at 100,000 cells an increment waits for memory three times in a row, as the floor "
                      "does: for the workload's tags of the cell, for the cell's table slot (its key "
                      "bytes and id in one cache line) and for the value reached through the id, where "
                      "the floor waits for its slot and its key's heap block after its group's metadata; "
                      "the array of values (8 bytes a cell) stays in the caches more often than the "
                      "floor's key blocks, and how far the waits of consecutive calls overlap varies "
                      "with the load on a shared machine")
TARGETS = [
    dict(what="counter increment, existing cell, 1,000 cells", op=COUNTER.format(n=1000),
         base=[("hand-rolled", r"BM_baseline_handrolled_incr/1000")], limit=0.5, note=COUNTER_NOTE),
    dict(what="counter increment, existing cell, 100,000 cells", op=COUNTER.format(n=100000),
         base=[("hand-rolled", r"BM_baseline_handrolled_incr/100000")], limit=0.5, note=COUNTER_NOTE),
    dict(what="counter increment, existing cell, 1,000 cells", op=COUNTER.format(n=1000),
         base=[("floor", r"BM_baseline_floor_incr/1000")], limit=1.2),
    dict(what="counter increment, existing cell, 100,000 cells", op=COUNTER.format(n=100000),
         base=[("floor", r"BM_baseline_floor_incr/100000")], limit=0.7, note=LARGE_COUNTER_NOTE),
    *[dict(what=f"counter increment, existing cell, {n:,} cells", op=COUNTER.format(n=n),
           base=[("prometheus-cpp Add(labels).Increment()", rf"BM_peer_prometheus_labels/{n}")],
           limit=1 / 6, inverse=6.0, note=LARGE_COUNTER_NOTE if n == 100000 else None)
      for n in (1000, 100000)],
    *[dict(what=f"HyperLogLog add, existing cell ({n:,} precision-{p} cells)",
           op=rf"BM_hll_add_existing_cell/{n}/{p}",
           base=[("counter increment + raw XXH3", rf"BM_counter_incrby_plus_xxh3/{n}/{p}")], limit=1.3,
           note=("the 1,024 cells hold 4 keys each in compact tables; an add finds its register by "
                 "probing the table, reached through the cell, which the raw hash beside it does not"
                 if (n, p) == (1024, 14) else
                 "the 16 cells hold 256 keys each in compact tables (about 1 KB each); an add finds "
                 "its register by probing the ordered table, which the raw hash beside it does not; "
                 "the rows of compact against dense cells show the same add at the dense form's cost"
                 if (n, p) == (16, 14) else None))
      for n, p in ((1, 14), (16, 14), (1024, 14), (1024, 10))],
    dict(what="histogram record, existing cell", op=r"BM_hist_record_existing_cell",
         base=[("counter increment + raw hdr_record_value", r"BM_counter_incr_plus_raw_hdr_record")],
         limit=1.3),
    dict(what="top-K recording into a living member (K = 1,000)", op=r"BM_topk_incr_member/1000",
         base=[("comprehensive increment", COUNTER.format(n=1000))], limit=2.0,
         note=("on top of the cell lookup every update of the primary counter walks the "
               "HeavyKeeper sketch (three buckets, a decay draw from the C library's rand for "
               "each foreign bucket) and re-sifts the member in the min-heap of the K members, "
               "whose order among equal counts decides evictions and so stays as it is; at K = 1,000 "
               "the sketch (47 KiB) and the members' entries do not fit the first-level cache, so an "
               "update meets several first-level misses that the comprehensive increment does not")),
    *[dict(what=f"top-K recording, Zipf 1.0 stream over 10^6 keys (K = {k:,})", op=rf"BM_topk_zipf/K:{k}",
           base=[("comprehensive increment", COUNTER.format(n=1000))], limit=2.0,
           note=("a key that is no member (two events in three at K = 100, one in two at K = 1,000) "
                 "has its three bucket columns "
                 "and fingerprint hashed from its bytes with the sketch's seeded FNV-1a, one "
                 "multiply chain per byte that the comprehensive increment does not run, and the "
                 "foreign buckets it meets at counts of 250 or less draw from the C library's rand "
                 "(about 0.7 draws per event); both decide which cells the cube keeps, so they stay "
                 "as they are. The hashes alone cost about what the whole counter increment costs "
                 "(the row below, shown for comparison): FNV-1a's multiply chain cannot be shortened "
                 "without other values, and every byte waits on the one before"))
      for k in (100, 1000)],
    # Shown for comparison, no target: what two parts of the Zipf recordings cost.
    dict(what="a newcomer's three row hashes alone (seeded FNV-1a of the stream's 22-byte keys)",
         op=r"BM_topk_row_hashes", base=[("comprehensive increment", COUNTER.format(n=1000))],
         limit=None),
    *[dict(what=f"top-K recording, Zipf 1.0 stream (K = {k:,}), the instance's own generator instead of rand",
           op=rf"BM_topk_zipf_private/K:{k}", base=[("comprehensive increment", COUNTER.format(n=1000))],
           limit=None)
      for k in (100, 1000)],
    dict(what="merge of a replica, per source cell (1,024 cells, 1 metric)", op=r"BM_MergePerCell/1024/1",
         base=[("re-recording with incrby", r"BM_RerecordPerCell/1024/1")], limit=1.0),
    dict(what="merge of a replica, per source cell (16,384 cells, 1 metric)", op=r"BM_MergePerCell/16384/1",
         base=[("re-recording with incrby", r"BM_RerecordPerCell/16384/1")], limit=1.0),
    dict(what="merge of a replica, per source cell (16,384 cells, 4 metrics)", op=r"BM_MergePerCell/16384/4",
         base=[("re-recording with incrby", r"BM_RerecordPerCell/16384/4")], limit=1.0),
    *[dict(what=f"merge of a top-K replica, per source cell (K = {k:,})", op=rf"BM_MergeTopkPerCell/{k}",
           base=[("re-recording with incrby", rf"BM_RerecordTopkPerCell/{k}")], limit=1.0,
           note=("a top-K merge rebuilds the destination's member set: both member lists are "
                 "sorted by count, every member is put back with its estimate re-read from the "
                 "merged sketch, in that order (which decides later evictions among equal counts), "
                 "and every allocation is made before anything changes, so that a failed one leaves "
                 "the destination as it was; re-recording a living member updates it in place"))
      for k in (64, 1024)],
    # Compact sketch cells against the dense form of every cell before them.
    *[dict(what=f"HyperLogLog add, existing compact cell against the dense form ({n:,} precision-14 cells of 100 values)",
           op=rf"BM_hll_add_compact/{n}/14/100",
           base=[("dense cells", rf"BM_hll_add_dense/{n}/14/100")], limit=limit)
      for n, limit in ((16, 1.2), (1024, 1.0))],
    *[dict(what=f"histogram record, existing compact cell against the full histogram ({n:,} cells of 100 values)",
           op=rf"BM_hist_record/dense:0/cells:{n}",
           base=[("full histograms", rf"BM_hist_record/dense:1/cells:{n}")], limit=limit)
      for n, limit in ((16, 1.2), (1024, 1.0))],
    dict(what="HyperLogLog add, existing compact cell (1,024 precision-14 cells of 100 values)",
         op=r"BM_hll_add_compact/1024/14/100",
         base=[("counter increment + raw register update", r"BM_counter_incrby_plus_register_update/1024/14/100")],
         limit=1.3),
    dict(what="histogram record, existing compact cell (1,024 cells of 100 values)",
         op=r"BM_hist_record/dense:0/cells:1024",
         base=[("counter increment + raw hdr_record_value", r"BM_counter_plus_raw_hdr/cells:1024")], limit=1.3),
    dict(what="counter increment through a recorder's writer section", op=r"BM_recorder_counter_section",
         base=[("into a plain replica", r"BM_recorder_counter_plain")], limit=1.2),
    dict(what="export, per cell", op=r"BM_export_tallix/plain",
         base=[("nlohmann::json", r"BM_export_nlohmann/plain")], limit=1 / 3, inverse=3.0),
    dict(what="export with delta, per cell", op=r"BM_export_tallix/delta",
         base=[("nlohmann::json", r"BM_export_nlohmann/delta")], limit=1 / 3, inverse=3.0),
]


NOTES = []  # why targets that fail fail, filled by evaluate()
COMPARISONS = []  # what the rows shown for comparison show, filled by evaluate()


def process_spread(t, per_process):
    """The target's ratio in each process of the run, as "lowest-highest"."""
    ratios = []
    for runs in per_process:
        op = per_item_ns(find(runs, t["op"]))
        base = [per_item_ns(find(runs, rx)) for _, rx in t["base"]]
        if op is not None and all(v is not None for v in base):
            r = op / sum(base)
            ratios.append(1 / r if "inverse" in t else r)
    if len(ratios) < 2:
        return ""
    return f" (processes: {min(ratios):.2f}-{max(ratios):.2f})"


def evaluate(runs, per_process):
    rows = []
    for t in TARGETS:
        op = find(runs, t["op"])
        bases = [(label, find(runs, rx)) for label, rx in t["base"]]
        op_ns = per_item_ns(op)
        base_ns = [per_item_ns(b) for _, b in bases]
        base_txt = " + ".join(f"{label} {fmt_ns(v)}" for (label, _), v in zip(bases, base_ns))
        if op_ns is None or any(v is None for v in base_ns):
            rows.append([t["what"], fmt_ns(op_ns), base_txt, "–", "–", "not measured"])
            continue
        ratio = op_ns / sum(base_ns)
        if t["limit"] is None:
            rows.append([t["what"], fmt_ns(op_ns), base_txt, f"{ratio:.2f}×" + process_spread(t, per_process),
                         "– (for comparison)", "–"])
            continue
        ok = ratio <= t["limit"]
        if not ok and t.get("note") and not any(t["note"] in n for n in NOTES):
            NOTES.append(f"- {t['what']}: {t['note']}.")
        if "inverse" in t:
            shown, need = f"{1 / ratio:.2f}× faster", f"≥ {t['inverse']:g}× faster"
        else:
            shown, need = f"{ratio:.2f}×", f"≤ {t['limit']:g}×"
        shown += process_spread(t, per_process)
        rows.append([t["what"], fmt_ns(op_ns), base_txt, shown, need, "pass" if ok else "**fail**"])

    mem = find(runs, r"BM_memory_per_counter_cell(/.*)?")
    if mem is None or "bytes_per_cell_beyond_key" not in mem:
        rows.append(["memory per comprehensive counter cell beyond its key", "–", "–", "–",
                     "≤ 96 B", "not measured"])
    else:
        v = mem["bytes_per_cell_beyond_key"]
        rows.append([f"memory per comprehensive counter cell beyond its key ({mem.get('cells', 0):,.0f} cells)",
                     f"{v:.1f} B", f"key {mem.get('key_bytes', 0):.0f} B", "–", "≤ 96 B",
                     "pass" if v <= 96 else "**fail**"])

    rows += memory_rows(runs)

    rand_note = rand_cost_note(runs)
    for family, label in THREAD_FAMILIES:
        single = thread_ips(runs, family, 1)
        single_cpu = thread_cpu_ns(runs, family, 1)
        for t in (2, 4, 8):
            ips = thread_ips(runs, family, t)
            what = f"{t} threads, each into its own fork: {label}"
            if single is None or ips is None:
                continue
            eff = ips / (t * single)
            b = find(runs, rf"BM_threads_{family}/real_time/threads:{t}")
            on_cpu = b["cpu_time"] / b["real_time"] if b.get("real_time") else float("nan")
            cpu = thread_cpu_ns(runs, family, t)
            detail = (f"1 thread {single / 1e6:.1f} M/s; CPU per call {cpu:.0f} ns (1 thread "
                      f"{single_cpu:.0f} ns); {on_cpu:.1f} of {t} threads on a core on average")
            if eff < 0.8 and family.startswith("topk") and not family.endswith("_private") and not COMPARISONS:
                COMPARISONS.append("- top-K threads with the process generator: a top-K update draws its decay decision from the C library's "
                             "rand whenever a row's bucket is held by another key at no more than 250 times "
                             "the update's weight; rand's one process-wide state sits behind a lock that every "
                             "thread takes, so the CPU time per call grows with the threads, while the "
                             "comprehensive counters beside them share nothing. In periods of 64 visits per "
                             "cell the bucket counts stay low and draws are frequent; with established members "
                             "they are rarer but do not stop, since buckets contested by keys of similar counts "
                             "keep decaying and stay in the drawing range." + rand_note +
                             " With a generator of each instance's own (tallix_set_random_seed) the forks "
                             "share nothing: the private generators' rows.")
            if eff < 0.8 and family == "counter":
                NOTES.append(f"- {t} threads, counter increments: the forks share no data (no lock, "
                             f"no shared counter); {eff:.2f} = {on_cpu / t:.2f} (threads waiting for a "
                             f"core: {on_cpu:.1f} of {t} ran on average) × {single_cpu / cpu:.2f} (CPU "
                             f"time per call {cpu:.0f} ns against {single_cpu:.0f} ns alone: with nothing shared "
                             "between the forks, this growth is the machine's, whose virtual cores share "
                             "caches and memory, and other jobs ran on it too).")
            effs = [thread_ips(r, family, t) / (t * thread_ips(r, family, 1)) for r in per_process
                    if thread_ips(r, family, t) and thread_ips(r, family, 1)]
            spread = f" (processes: {min(effs):.2f}-{max(effs):.2f})" if len(effs) > 1 else ""
            if family.startswith("topk") and not family.endswith("_private"):
                # The process generator: no target, shown for comparison with
                # the private generators' rows.
                rows.append([what, f"{ips / 1e6:.1f} M/s", detail,
                             f"{eff:.2f} × T{spread}", "– (for comparison)", "process generator"])
                continue
            rows.append([what, f"{ips / 1e6:.1f} M/s", detail,
                         f"{eff:.2f} × T{spread}", "≥ 0.8 × T", "pass" if eff >= 0.8 else "**fail**"])
    return rows


def counter_of(runs, pattern, key):
    b = find(runs, pattern)
    return None if b is None or key not in b else b[key]


def fmt_bytes(v):
    if v is None:
        return "–"
    return f"{v / 1e3:.1f} KB" if v >= 1e3 else f"{v:.0f} B"


def memory_rows(runs):
    """The memory targets of compact sketch cells (one process's figures, medians)."""
    rows = []

    def row(what, value, base_txt, ratio_txt, need, ok):
        if value is None:
            rows.append([what, "–", base_txt, "–", need, "not measured"])
        else:
            rows.append([what, fmt_bytes(value), base_txt, ratio_txt, need, "pass" if ok else "**fail**"])

    one = counter_of(runs, r"BM_hll_memory_per_cell/14/1(/.*)?", "compact_beyond_key_B")
    row("memory of a precision-14 HyperLogLog cell holding 1 value, beyond a counter cell with its key",
        one, "–", "–", "≤ 64 B", one is not None and one <= 64)
    hundred = counter_of(runs, r"BM_hll_memory_per_cell/14/100(/.*)?", "compact_beyond_key_B")
    row("memory of a precision-14 HyperLogLog cell holding 100 values, beyond a counter cell with its key",
        hundred, "–", "–", "≤ 1 KB", hundred is not None and hundred <= 1024)
    hist = counter_of(runs, r"BM_hist_cell_memory/100(/.*)?", "compact_B")
    dense = counter_of(runs, r"BM_hist_cell_memory/100(/.*)?", "dense_B")
    row("memory of a histogram cell (1 to 6·10^7, 3 figures) holding 100 values in distinct slots", hist,
        f"full histogram {fmt_bytes(dense)}", "–", "≤ 2 KB", hist is not None and hist <= 2048)
    ratios = []
    for p in (10, 14, 18):
        for n in (1, 10, 100, 1000, 10000):
            b = find(runs, rf"BM_hll_memory_per_cell/{p}/{n}(/.*)?")
            if b and b.get("dense_beyond_key_B"):  # the sketch's own bytes, without the cell
                ratios.append(b["compact_beyond_key_B"] / b["dense_beyond_key_B"])
    for n in (1, 10, 100, 1000, 10000):
        b = find(runs, rf"BM_hist_cell_memory/{n}(/.*)?")
        if b and b.get("dense_B"):
            ratios.append(b["compact_B"] / b["dense_B"])
    worst = max(ratios) if ratios else None
    rows.append(["memory of a compact sketch cell against the dense form, the worst fill "
                 "(HyperLogLog at precision 10, 14, 18 and the histogram, 1 to 10,000 values)",
                 "–", f"{len(ratios)} fills", "–" if worst is None else f"{worst:.3f}×", "≤ 1.1×",
                 "not measured" if worst is None else ("pass" if worst <= 1.1 else "**fail**")])
    b = find(runs, r"BM_replica_pattern_peak_rss(/.*)?")
    if b is None or "compact/dense" not in b:
        rows.append(["peak RSS of the replica pattern", "–", "–", "–", "≤ 0.1×", "not measured"])
    else:
        mb = {k[:-3]: v for k, v in b.items() if k.endswith("_MB")}
        compact = next((v for k, v in mb.items() if "compact" in k), None)
        today = next((v for k, v in mb.items() if "compact" not in k), None)
        rows.append(["peak RSS of the replica pattern (4 writers × 2 replicas + aggregate, 1,000 cells with "
                     "a counter, a precision-14 HyperLogLog and a histogram of 1 to 6·10^7, 100 values per "
                     "cell and period)", f"{compact:.1f} MB" if compact is not None else "–",
                     f"dense cells {today:.1f} MB" if today is not None else "–",
                     f"{b['compact/dense']:.3f}×", "≤ 0.1×", "pass" if b["compact/dense"] <= 0.1 else "**fail**"])
    return rows


def memory_plot_data(runs, out_dir):
    """memory.dat: bytes per cell by values held, for the memory plot."""
    # The sketch's own bytes: beyond the counter cell for HyperLogLog, the
    # histogram's for histograms.
    hll = ("compact_beyond_key_B", "dense_beyond_key_B")
    cols = [("hll_p10", r"BM_hll_memory_per_cell/10/{n}(/.*)?", hll),
            ("hll_p14", r"BM_hll_memory_per_cell/14/{n}(/.*)?", hll),
            ("hll_p18", r"BM_hll_memory_per_cell/18/{n}(/.*)?", hll),
            ("histogram", r"BM_hist_cell_memory/{n}(/.*)?", ("compact_B", "dense_B"))]
    lines = ["# values\t" + "\t".join(f"{c}_compact_B\t{c}_dense_B" for c, _, _ in cols)]
    for n in (1, 10, 100, 1000, 10000):
        vals = []
        for _, rx, (ck, dk) in cols:
            b = find(runs, rx.format(n=n)) or {}
            vals += [b.get(ck, float("nan")), b.get(dk, float("nan"))]
        lines.append(f"{n}\t" + "\t".join(f"{v:.6g}" for v in vals))
    with open(os.path.join(out_dir, "memory.dat"), "w") as f:
        f.write("\n".join(lines) + "\n")


# The thread benchmarks: a comprehensive counter, and a top-K cube's primary
# counter in its two stationary regimes, drawing from rand() and from
# generators of the forks' own.
THREAD_FAMILIES = [
    ("counter", "counter increments"),
    ("topk_steady", "top-K increments, established members, process generator (rand)"),
    ("topk_period", "top-K increments, periods of 64 visits per cell, process generator (rand)"),
    ("topk_steady_private", "top-K increments, established members, private generators"),
    ("topk_period_private", "top-K increments, periods of 64 visits per cell, private generators"),
]


def rand_cost_note(runs):
    """What a call of the C library's rand costs, alone, by threads."""
    parts = []
    for t in (1, 2, 4, 8):
        cpu = thread_cpu_ns(runs, "rand", t)
        if cpu is not None:
            parts.append(f"{cpu:.0f} ns at {t} thread{'s' if t > 1 else ''}")
    return (" Called alone, rand costs " + ", ".join(parts) + " of CPU time per call.") if parts else ""


def thread_cpu_ns(runs, family, t):
    """CPU time of one call on one thread."""
    b = find(runs, rf"BM_threads_{family}/real_time/threads:{t}")
    if not b:
        return None
    # Google Benchmark divides the CPU time of all threads by the iterations
    # of all threads: the CPU time of one call. Its real time is the wall time
    # per call of all threads together, so cpu_time / real_time is the number
    # of threads that were running on average.
    return b["cpu_time"] * NS.get(b.get("time_unit", "ns"), 1.0)


def thread_ips(runs, family, t):
    b = find(runs, rf"BM_threads_{family}/real_time/threads:{t}")
    return b.get("items_per_second") if b else None


# ----------------------------------------------------------------- the plots

# Operations and their baselines, grouped for the throughput plot.
GROUPS = [
    ("increment, 1,000 cells", [COUNTER.format(n=1000), r"BM_baseline_floor_incr/1000",
                                r"BM_peer_absl_prebuilt/1000", r"BM_peer_prometheus_cached/1000",
                                r"BM_peer_prometheus_labels/1000",
                                r"BM_baseline_handrolled_incr/1000"]),
    ("increment, 100,000 cells", [COUNTER.format(n=100000), r"BM_baseline_floor_incr/100000",
                                  r"BM_peer_absl_prebuilt/100000", r"BM_peer_prometheus_cached/100000",
                                  r"BM_peer_prometheus_labels/100000",
                                  r"BM_baseline_handrolled_incr/100000"]),
    ("set", [r"BM_counter_set/1000", r"BM_counter_set/100000"]),
    ("new cells", [r"BM_counter_new_cells"]),
    ("point query", [r"BM_counter_get/1000", r"BM_counter_get/100000"]),
    ("reset, per cell", [r"BM_reset/1000/manual_time", r"BM_reset/100000/manual_time"]),
    ("top-K member", [r"BM_topk_incr_member/1000", COUNTER.format(n=1000)]),
    ("top-K non-member", [r"BM_topk_incr_nonmember"]),
    ("top-K, Zipf stream", [r"BM_topk_zipf/K:100", r"BM_topk_zipf/K:1000", COUNTER.format(n=1000)]),
    ("HLL add", [r"BM_hll_add_existing_cell/1024/14", r"BM_counter_incrby_plus_xxh3/1024/14",
                 r"BM_baseline_xxh3"]),
    ("histogram record", [r"BM_hist_record_existing_cell", r"BM_counter_incr_plus_raw_hdr_record",
                          r"BM_baseline_hdr_record"]),
    ("merge, per cell", [r"BM_MergePerCell/16384/1", r"BM_RerecordPerCell/16384/1"]),
    ("top-K merge, per cell", [r"BM_MergeTopkPerCell/1024", r"BM_RerecordTopkPerCell/1024"]),
    ("fork, per cube", [r"BM_Fork/128"]),
    ("calibration, per cube", [r"BM_CalibrateUnchanged/128", r"BM_CalibrateReplacingEveryCube/128"]),
    ("export, per cell", [r"BM_export_tallix/plain", r"BM_export_nlohmann/plain"]),
    ("export with delta, per cell", [r"BM_export_tallix/delta", r"BM_export_nlohmann/delta"]),
]


# What users would write without the library (or a library operation plus a raw dependency call).
BASELINE = re.compile(r"baseline|nlohmann|_plus_|Rerecord")
# The libraries users would otherwise pick (bench/peers_bench.cpp).
PEER = re.compile(r"BM_peer_")


def plot_data(runs, out_dir):
    lines = []
    y = 0
    for group, patterns in GROUPS:
        y0 = y
        for rx in patterns:
            b = find(runs, rx)
            ns = per_item_ns(b)
            if ns is None:
                continue
            label = b.get("run_name", b["name"]).replace("BM_", "").replace("_", " ")
            name = b.get("run_name", b["name"])
            kind = 3 if PEER.search(name) else 2 if BASELINE.search(name) else 1
            lines.append(f'{y}\t{1e3 / ns:.6g}\t{kind}\t"{label}"')
            y += 1
        if y > y0:
            y += 1  # a gap between groups
    with open(os.path.join(out_dir, "throughput.dat"), "w") as f:
        f.write("# y\tMops_per_s\tkind(1 library, 2 baseline, 3 peer library)\tlabel\n" + "\n".join(lines) + "\n")

    with open(os.path.join(out_dir, "threads.dat"), "w") as f:
        f.write("# threads\t" + "\t".join(f"{fam}_Mops" for fam, _ in THREAD_FAMILIES) + "\n")
        for t in (1, 2, 4, 8):
            v = [thread_ips(runs, fam, t) for fam, _ in THREAD_FAMILIES]
            if all(x is None for x in v):
                continue
            f.write(f"{t}\t" + "\t".join(f"{(x or float('nan')) / 1e6:.6g}" for x in v) + "\n")
    return y


def write_table(rows, context, out_dir, runs, per_process=()):
    head = ["target", "measured", "baseline(s)", "ratio", "required", "result"]
    md = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    md += ["| " + " | ".join(r) + " |" for r in rows]
    host = context.get("host_name", "?")
    when = context.get("date", "?")
    cpus = context.get("num_cpus", "?")
    mhz = context.get("mhz_per_cpu", "?")
    reps = max((b.get("repetitions", 1) for b in runs.values()), default=1)
    procs = context.get("processes", 1)
    header = (f"Run of {when} on {host} ({cpus} CPUs, {mhz} MHz, load average "
              f"{', '.join(f'{x:.1f}' for x in context.get('load_avg', [])) or '?'} at the start), "
              f"Release build, {procs} process{'es' if procs != 1 else ''} with "
              f"{reps // max(procs, 1)} repetitions each, interleaved at random. Every figure is the "
              f"median of its {reps} repetitions, and every ratio is of medians from this one run; the range "
              f"after a ratio is that ratio in each process alone (the ratio of the pooled medians "
              f"may lie at or outside it).")
    table = "\n".join(md)
    if NOTES:
        table += "\n\nTargets not reached:\n\n" + "\n".join(NOTES)
    peers = peers_table(runs, per_process)
    if peers:
        table += "\n\n" + peers
    if COMPARISONS:
        table += "\n\nRows shown for comparison:\n\n" + "\n".join(COMPARISONS)
    with open(os.path.join(out_dir, "RESULTS.md"), "w") as f:
        f.write("# Benchmark results\n\n" + header + "\n\n## Targets\n\n" + table + "\n\n"
                "![throughput per operation](throughput.png)\n\n"
                "![thread scaling](threads.png)\n\n"
                "![memory per sketch cell](memory.png)\n\n"
                "## Every benchmark (medians)\n\n" + all_runs(runs) + "\n")
    return header, table


# The peers beside the counter increment: (label, benchmark pattern, what it does).
PEERS = [
    ("prometheus-cpp, labelled", r"BM_peer_prometheus_labels/{n}",
     "Family<Counter>::Add(labels).Increment() with the same two tags as labels"),
    ("prometheus-cpp, cached Counter&", r"BM_peer_prometheus_cached/{n}",
     "Increment() on a Counter& looked up beforehand"),
    ("absl::flat_hash_map, prebuilt key", r"BM_peer_absl_prebuilt/{n}",
     "find and increment with the compound key built beforehand"),
]


def peers_table(runs, per_process=()):
    """The counter increment against each peer measured in the run, by cell count."""
    md = []
    for n in (1000, 100000):
        op = per_item_ns(find(runs, COUNTER.format(n=n)))
        if op is None:
            continue
        for label, rx, what in PEERS:
            peer = per_item_ns(find(runs, rx.format(n=n)))
            if peer is None:
                continue
            ratio = op / peer
            shown = f"{ratio:.2f}×"
            # The same ratio in each process alone.
            spread = [per_item_ns(find(r, COUNTER.format(n=n))) / per_item_ns(find(r, rx.format(n=n)))
                      for r in per_process
                      if find(r, rx.format(n=n)) is not None and find(r, COUNTER.format(n=n)) is not None]
            if len(spread) > 1:
                shown += f" (processes: {min(spread):.2f}-{max(spread):.2f})"
            if ratio < 1:
                shown += f": {1 / ratio:.2f}× faster"
            md.append(f"| {n:,} cells | {fmt_ns(op)} | {label}: {what} | {fmt_ns(peer)} | {shown} |")
    if not md:
        return ""
    return ("Peers: libtallix4's counter increment into an existing cell (2 tags, cells in random "
            "order) against the libraries users would otherwise pick, measured in the same run.\n\n"
            "| cells | libtallix4 | peer | peer time | libtallix4 / peer |\n|---|---|---|---|---|\n" + "\n".join(md))


def all_runs(runs):
    md = ["| benchmark | time per item | items per second | counters |", "|---|---|---|---|"]
    skip = {"name", "run_name", "run_type", "family_index", "per_family_instance_index",
            "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
            "time_unit", "aggregate_name", "aggregate_unit", "items_per_second", "bytes_per_second",
            "error_occurred", "error_message", "label", "process_index"}
    for name in sorted(runs):
        b = runs[name]
        ips = b.get("items_per_second")
        extra = ", ".join(f"{k} {v:.4g}" for k, v in sorted(b.items())
                          if k not in skip and isinstance(v, (int, float)))
        md.append(f"| `{name}` | {fmt_ns(per_item_ns(b))} | "
                  f"{(f'{ips / 1e6:.3g} M' if ips else '–')} | {extra or '–'} |")
    return "\n".join(md)


def update_readme(readme, header, table):
    with open(readme) as f:
        text = f.read()
    section = ("## Performance\n\n"
               "Measured by `bench/` (Google Benchmark, one binary): every operation runs next to the "
               "baselines users would otherwise write, fed the same tags in the same order, and every "
               "target is a ratio of medians measured side by side, since absolute times on shared machines do "
               "not hold from run to run. The counter increment also runs beside the libraries users would "
               "otherwise pick (prometheus-cpp, absl::flat_hash_map), built into the same binary where "
               "they are installed.\n\n"
               + header + "\n\n" + table + "\n\n"
               "![throughput per operation](bench/results/throughput.png)\n\n"
               "![thread scaling](bench/results/threads.png)\n\n"
               "![memory per sketch cell](bench/results/memory.png)\n\n"
               "Reproduce with `scripts/bench_report.sh` (a Release build, then the full run of about five "
               "minutes).\n\n"
               "It writes `bench/results/RESULTS.md`, the plots and the raw `results.json`. "
               "`TALLIX_BENCH_PROCESSES`, `TALLIX_BENCH_REPETITIONS` and `TALLIX_BENCH_MIN_TIME` tune the "
               "run.\n")
    m = re.search(r"^## Performance\n.*?(?=^## |\Z)", text, flags=re.S | re.M)
    if m:
        text = text[:m.start()] + section + ("\n" if m.end() < len(text) else "") + text[m.end():]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(readme, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--merge":
        merge(sys.argv[2], sys.argv[3:])
        return
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    src, out_dir, readme = sys.argv[1:]
    context, runs, per_process = load(src)
    rows = evaluate(runs, per_process)
    n = plot_data(runs, out_dir)
    memory_plot_data(runs, out_dir)
    with open(os.path.join(out_dir, "throughput.rows"), "w") as f:
        f.write(f"{max(n, 1)}\n")
    header, table = write_table(rows, context, out_dir, runs, per_process)
    update_readme(readme, header, table)
    print(table)


if __name__ == "__main__":
    main()
