#!/usr/bin/env python3
"""Fails on an #include "..." that crosses a forbidden boundary between the folders of src/.

Every quoted include of src/, tests/, bench/, examples/ and tools/ is resolved as the
compiler resolves it (the including file's own directory first, then the
include roots: src/<folder>/ as "<folder>/name.h", tests/ for the tests,
include/ for the public header, the headers the build generates) and
classified by the folder it lands in. The build gives each folder an include
root of its own (CMakeLists.txt), which already stops a folder from reaching
one above it; this check also sees what the roots cannot tell apart: which
headers of a folder another may read, and includes that a header of a lower
folder would let through.

    scripts/check_layers.py [SOURCE_DIR]      (default: the directory above this script)
"""
import os
import re
import sys

FOLDERS = ("utils", "tags", "metrics", "tallix", "exporter")

# The folders of src/ that each folder may include from, besides its own
# folder and the public header (include/):
#   utils <- tags, metrics <- tallix <- exporter
USES = {
    "utils": (),
    "tags": ("utils",),
    "metrics": ("utils",),
    "tallix": ("tags", "metrics", "utils"),
    "exporter": ("tallix", "utils"),
}

# Where a folder may read only some headers of a folder it uses: the exporter
# reads the instance through the read view alone.
ONLY = {
    ("exporter", "tallix"): {"tallix/view.h"},
}

# Headers the build generates (in build/generated), with the one folder they are for.
GENERATED = {"hllpp_bias_tables.h": "metrics"}

# TEMPORARY: includes the rules above forbid, allowed for a while during a
# move (an entry that is no longer included fails the check, so that none
# outlives its use). Empty now.
TEMPORARY = {}

# Tests, benchmarks, examples and tools. Unit tests of utils, tags, metrics
# and the exporter may read those folders' headers (tests/CMakeLists.txt
# links each with its folder's objects); tests of the instance go through the
# public header, and so do the benchmarks, the examples and the installed
# tools (tools/, programs of the library's users).
TEST_USES = ("utils", "tags", "metrics", "exporter")

# Tests that read src/tallix's internals, each for a check the public API
# cannot make, with the headers it may include (tests/CMakeLists.txt links
# them with every folder's objects). Move a check to the public API and its
# entry goes.
INTERNAL = {"tallix/instance.h"}
TEST_EXCEPTIONS = {
    # The model driver compares the top-K cubes' HeavyKeeper buckets and member
    # heaps, slot for slot, with the reference model (tests/model/topk.h): the
    # API shows neither the buckets nor the heap order.
    "tests/model/driver.h": INTERNAL,
    # Top-K cell ids (which id a member holds, which one a newcomer reuses):
    # the API names cells by their tags only.
    "tests/topk_test.cpp": INTERNAL,
    "tests/exporter_test.cpp": INTERNAL,  # that a cube's ids have run out
    # A limit of 0 stored as the largest one, the first size of the cell
    # table, the slot table's growth.
    "tests/instance_test.cpp": INTERNAL,
    # Containers made lazily per cube, the default primary metric, the byte
    # layout of a long key, the metric count beside the name map.
    "tests/recording_test.cpp": INTERNAL,
    # The cube functions of the API take a cube, and an instance's cubes are
    # reachable only through its internals; the primary metric of a copy.
    "tests/replicas_test.cpp": INTERNAL,
    # After an allocation fails, no container holds a value for a cell the
    # cell map no longer has (which a later cell would inherit).
    "tests/replicas_alloc_test.cpp": INTERNAL,
    # Compact and dense histogram cells side by side in one run: the switch
    # that makes new cells start dense is internal.
    "bench/hist_cells_bench.cpp": {"metrics/histogram_compact.h", "metrics/st_hyperloglog.h"},
    # The top-K sketch's row hashes timed on their own: the API records a
    # whole update, never the hashing alone.
    "bench/topk_parts_bench.cpp": {"tags/heavy_keeper_update.h"},
}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def folder_of(root, path):
    """The class of a resolved path: a folder of src/, 'public', 'test' or None."""
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    parts = rel.split("/")
    if parts[0] == "src" and len(parts) > 2 and parts[1] in FOLDERS:
        return parts[1], "/".join(parts[1:])
    if parts[0] == "include":
        return "public", "/".join(parts[1:])
    if parts[0] in ("tests", "bench", "examples", "tools"):
        return "test", rel
    return None, rel


def resolve(root, including, name):
    """The file an include names, in the compiler's search order, or None."""
    rel = os.path.relpath(including, root).replace(os.sep, "/")
    dirs = [os.path.dirname(including)]
    if rel.startswith("tests/"):
        dirs.append(os.path.join(root, "tests"))
    dirs += [os.path.join(root, "src"), os.path.join(root, "include")]
    for d in dirs:
        p = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(p):
            return p
    return None


def sources(root):
    for top in ("src", "tests", "bench", "examples", "tools"):
        for d, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if f.endswith((".h", ".hpp", ".c", ".cpp")):
                    yield os.path.join(d, f)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    errors, used_temporary = [], set()
    checked = 0
    for path in sources(root):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        mine = rel.split("/")[1] if rel.startswith("src/") else None
        for line_no, name in ((text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)):
            checked += 1
            where = f"{rel}:{line_no}: #include \"{name}\""
            target = resolve(root, path, name)
            if target is None:
                if name in GENERATED and mine == GENERATED[name]:
                    continue
                errors.append(f"{where}: no such header" +
                              (f" (generated for {GENERATED[name]}/ only)" if name in GENERATED else ""))
                continue
            folder, header = folder_of(root, target)
            if folder == "public":
                continue
            if mine is not None:  # a file of src/<mine>
                if folder == mine:
                    continue
                if folder in USES[mine] and header in ONLY.get((mine, folder), {header}):
                    continue
                if header in TEMPORARY.get(rel, ()):
                    used_temporary.add((rel, header))
                    continue
                if folder in USES[mine]:
                    why = f"{mine}/ may include only {', '.join(sorted(ONLY[(mine, folder)]))} of {folder}/"
                elif folder in FOLDERS:
                    why = f"{mine}/ may not include {folder}/ (it uses {', '.join(USES[mine]) or 'no other folder'})"
                else:
                    why = f"{mine}/ may not include {header}"
                errors.append(f"{where}: {why}")
            else:  # tests, benchmarks, examples, tools
                if folder == "test":
                    continue
                if rel.startswith("tests/") and folder in TEST_USES:
                    continue
                if header in TEST_EXCEPTIONS.get(rel, ()):
                    used_temporary.add((rel, header))
                    continue
                errors.append(f"{where}: {'tests of the instance' if rel.startswith('tests/') else rel.split('/')[0] + '/'}"
                              f" go through the public header, not {header}")
    listed = {(f, h) for table in (TEMPORARY, TEST_EXCEPTIONS) for f, hs in table.items() for h in hs}
    for f, h in sorted(listed - used_temporary):
        errors.append(f"{f}: listed as an exception for {h}, which it no longer includes: remove the entry")
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} include(s) across a forbidden boundary")
        return 1
    print(f"{checked} includes within the layers ({len(TEMPORARY)} file(s) on the temporary list)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
