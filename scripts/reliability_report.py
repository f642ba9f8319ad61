#!/usr/bin/env python3
"""Rewrites the "Reliability" section of README.md from the latest test run.

    reliability_report.py BUILD_DIR README

scripts/test.sh leaves, for every build whose tests it ran, a file
BUILD_DIR/figures/<build>.txt of "name: value" lines: when the run started,
the figures that tests reported about themselves (tests/support/figures.h)
and, once every test of that build passed, "tests passed" (the tests that ran
and passed) and "tests skipped" (those that did not run, with their names).
The fuzzers leave
BUILD_DIR/fuzz/<target>.log with libFuzzer's closing "Done N runs in T
second(s)". Whatever is missing shows as "not run".
"""
import glob
import os
import re
import sys

BEGIN = "<!-- reliability:begin -->"
END = "<!-- reliability:end -->"

BUILDS = {  # file name -> what the build is, in the order they are shown
    "release": "optimised build",
    "asan": "AddressSanitizer + UndefinedBehaviorSanitizer",
    "tsan": "ThreadSanitizer (threaded tests)",
    "valgrind": "Valgrind memcheck (optimised build)",
}

# Rows of the table: title, and the words by which a figure's name belongs to it.
ROWS = [
    ("Operations checked against the reference model", ("model",)),
    ("Allocation failures injected", ("alloc",)),
    ("Soak", ("soak", "period")),
]

# Figures reported more than once in a build are summed when they count things.
COUNTING = ("checked", "injected", "operations", "runs", "failures", "executions", "steps", "calls")

BOOKKEEPING = {"started", "commit", "tests passed", "tests skipped"}


def read_figures(path):
    """[(name, value)] of one figures file, in file order."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition(": ")
            if sep and name.strip():
                out.append((name.strip(), value.strip()))
    return out


def thousands(v):
    return f"{v:,}"


def combine(name, values):
    """One shown value for a figure that may have been reported several times."""
    if len(values) > 1 and all(re.fullmatch(r"-?\d+", v) for v in values) and \
            any(w in name.lower() for w in COUNTING):
        return thousands(sum(int(v) for v in values))
    shown = [thousands(int(v)) if re.fullmatch(r"-?\d+", v) else v for v in values]
    return ", ".join(shown)


def group(entries):
    """Counts named "what (where)" of one build become one entry: the total, then the parts."""
    out, parts = [], {}
    for b, n, v in entries:
        m = re.fullmatch(r"(.*\S) \((.+)\)", n)
        if m and re.fullmatch(r"[\d,]+", v) and any(w in m.group(1).lower() for w in COUNTING):
            key = (b, m.group(1))
            if key not in parts:
                parts[key] = []
                out.append(key)
            parts[key].append((m.group(2), int(v.replace(",", ""))))
        else:
            out.append((b, n, v))
    result = []
    for e in out:
        if len(e) == 3:
            result.append(e)
            continue
        items = sorted(parts[e])
        total = thousands(sum(v for _, v in items))
        if len(items) > 1:
            total += " (" + ", ".join(f"{where} {thousands(v)}" for where, v in items) + ")"
        else:
            total += f" ({items[0][0]})"
        result.append((e[0], e[1], total))
    return result


def fuzz_results(fuzz_dir):
    """[(target, seconds, runs)] from the fuzz logs; seconds and runs None when absent."""
    out = []
    for log in sorted(glob.glob(os.path.join(fuzz_dir, "*.log"))):
        target = os.path.basename(log)[:-len(".log")]
        with open(log, encoding="utf-8", errors="replace") as f:
            done = re.findall(r"Done (\d+) runs in (\d+) second", f.read())
        if done:
            runs, seconds = done[-1]
            out.append((target, int(seconds), int(runs)))
        else:
            out.append((target, None, None))
    return out


def build_label(name):
    return BUILDS.get(name, name)


def section(build_dir):
    fig_dir = os.path.join(build_dir, "figures")
    files = {os.path.basename(p)[:-len(".txt")]: read_figures(p)
             for p in glob.glob(os.path.join(fig_dir, "*.txt"))}
    order = [b for b in BUILDS if b in files] + sorted(b for b in files if b not in BUILDS)

    started = sorted(v for figs in files.values() for n, v in figs if n == "started")
    commits = sorted({v for figs in files.values() for n, v in figs if n == "commit"})
    lines = []
    if started:
        when = f"the `scripts/test.sh` run started {started[0]}"
        if commits:
            when += " on commit " + ", ".join(f"`{c}`" for c in commits)
        lines.append(f"Figures of {when}, as `scripts/reliability_report.sh` read them from "
                     "`build/figures/` and `build/fuzz/`.")
    else:
        lines.append("No `scripts/test.sh` run has left figures in `build/figures/` yet.")
    lines += ["", "| check | build | figure |", "|---|---|---|"]

    # Figures by row: [(build, name, shown value)].
    rows = {title: [] for title, _ in ROWS}
    other = []
    for b in order:
        grouped = {}
        for n, v in files[b]:
            if n not in BOOKKEEPING:
                grouped.setdefault(n, []).append(v)
        for n, values in grouped.items():
            entry = (b, n, combine(n, values))
            # Matched on the figure's own name, not on the binary named in
            # brackets after it ("allocation failures injected (model_alloc_test)").
            what = re.sub(r"\s*\([^)]*\)$", "", n).lower()
            for title, words in ROWS:
                if any(w in what for w in words):
                    rows[title].append(entry)
                    break
            else:
                other.append(entry)

    def emit(title, entries):
        if not entries:
            lines.append(f"| {title} | – | not run |")
        for i, (b, n, v) in enumerate(group(entries)):
            lines.append(f"| {title if i == 0 else ''} | {build_label(b)} | {n}: {v} |")

    emit(*ROWS[0][:1], rows[ROWS[0][0]])
    fuzz = fuzz_results(os.path.join(build_dir, "fuzz"))
    if not fuzz:
        lines.append("| Fuzzing (libFuzzer, ASan + UBSan) | – | not run |")
    for i, (target, seconds, runs) in enumerate(fuzz):
        title = "Fuzzing (libFuzzer, ASan + UBSan)" if i == 0 else ""
        shown = (f"{seconds} s, {thousands(runs)} executions" if runs is not None
                 else "no result in its log")
        lines.append(f"| {title} | `{target}` | {shown} |")
    for title, _ in ROWS[1:]:
        emit(title, rows[title])
    for i, (b, n, v) in enumerate(other):
        lines.append(f"| {'Other figures' if i == 0 else ''} | {build_label(b)} | {n}: {v} |")

    # A build is clean when all its tests passed under its checker.
    for i, b in enumerate(list(BUILDS) + [b for b in order if b not in BUILDS]):
        figs = dict(files.get(b, []))
        if b not in files:
            shown = "not run"
        elif "tests passed" in figs:
            passed = figs["tests passed"]
            skipped = figs.get("tests skipped")
            if not passed.isdigit():
                shown = f"clean: {passed}"
            elif skipped is None:
                shown = f"clean: all {passed} tests passed"
            elif skipped == "0":
                shown = f"clean: all {passed} tests passed, none skipped"
            else:  # "N (names)"
                count, _, names = skipped.partition(" ")
                shown = f"clean: {passed} tests passed, {count} skipped {names}".rstrip()
        else:
            shown = "did not finish"
        lines.append(f"| {'Builds' if i == 0 else ''} | {build_label(b)} | {shown} |")
    return "\n".join(lines) + "\n"


def update_readme(readme, body):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    block = BEGIN + "\n" + body + END
    if BEGIN in text and END in text and text.index(BEGIN) < text.index(END):
        text = text[:text.index(BEGIN)] + block + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n## Reliability\n\n" + block + "\n"
    with open(readme, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build_dir, readme = sys.argv[1:]
    update_readme(readme, section(build_dir))


if __name__ == "__main__":
    main()
