"""Installs bindings/python as a user would, offline, into a fresh virtual
environment that sees the system's site-packages (its setuptools and wheel),
without build isolation and without an index, then imports the installed
package against a given libtallix4.so.

    python3 pip_install.py SOURCE LIBRARY VERSION VERSION_FILE [PRELOAD]

SOURCE is bindings/python (copied first: a build writes into the tree it
builds), VERSION the version the package must report, VERSION_FILE where the
installed distribution's version is written for version_test (removed first,
so that a failed run leaves no stale answer). PRELOAD, when given, is put in
LD_PRELOAD of the importing interpreter only (a sanitizer runtime).
Exit status 77: a tool is missing (venv or pip), unless TALLIX_REQUIRE_TOOLS=1.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

CHECK = r"""
import importlib.metadata as md
import os
import sys

import tallix

expected, venv = sys.argv[1], sys.argv[2]
where = os.path.realpath(tallix.__file__)
assert where.startswith(os.path.realpath(venv) + os.sep), f"tallix imported from {where}"
dist = md.distribution("tallix")
assert dist.version == tallix.__version__ == expected, (dist.version, tallix.__version__, expected)
assert tallix.library_version() == expected, tallix.library_version()
# Only the package itself is installed (no tests, no sources of the build).
top = {str(f).split("/")[0] for f in dist.files}
assert top == {"tallix", f"tallix-{expected}.dist-info"}, top
assert dist.metadata["License"] == "Apache-2.0", dist.metadata["License"]

with tallix.Instance() as t:
    hits = t.register_counter("hits")
    cube = t.create_cube({"service": "api"})
    t.counter_incrby(cube, hits, {"code": 200}, 3)
    assert t.counter_get(cube, hits, {"code": 200}) == 3
    with tallix.JsonExporter(name="api") as e:
        assert '"hits":3' in e.export(t)
assert tallix.hll_count("AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==") == 0
print(dist.version)
"""


def main():
    source, library, version, version_file = sys.argv[1:5]
    preload = sys.argv[5] if len(sys.argv) > 5 else ""
    if os.path.exists(version_file):
        os.remove(version_file)
    require = os.environ.get("TALLIX_REQUIRE_TOOLS") == "1"

    # No user or site configuration of pip, no path into the sources.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k not in ("PYTHONPATH", "TALLIX_LIBRARY", "LD_PRELOAD")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
               PYTHONDONTWRITEBYTECODE="1")

    def run(what, cmd, **kw):
        done = subprocess.run(cmd, env=kw.pop("env", env), capture_output=True, text=True,
                              timeout=300, **kw)
        if done.returncode != 0:
            sys.stderr.write(f"{what} failed ({done.returncode}): {' '.join(cmd)}\n"
                             f"{done.stdout}{done.stderr}")
        return done

    with tempfile.TemporaryDirectory(prefix="tallix_pip_") as tmp:
        src = os.path.join(tmp, "src")
        shutil.copytree(source, src, ignore=shutil.ignore_patterns(
            "__pycache__", "build", "*.egg-info", ".pytest_cache"))
        venv = os.path.join(tmp, "venv")
        made = run("venv", [sys.executable, "-m", "venv", "--system-site-packages", venv])
        if made.returncode != 0:
            reason = "cannot make a virtual environment with pip (python3-venv)"
            if require:
                sys.exit(f"{reason} (TALLIX_REQUIRE_TOOLS is on)")
            print(f"skipped: {reason}")
            sys.exit(SKIP)
        python = os.path.join(venv, "bin", "python")
        if run("pip install", [python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                               "--no-cache-dir", src]).returncode != 0:
            sys.exit(1)

        check_env = dict(env, TALLIX_LIBRARY=library)
        if preload:
            check_env.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
        done = run("import", [python, "-c", CHECK, version, venv], cwd=tmp, env=check_env)
        if done.returncode != 0:
            sys.exit(1)
        installed = done.stdout.strip()
    with open(version_file, "w", encoding="utf-8") as f:
        f.write(installed + "\n")
    print(f"installed tallix {installed} and imported it against {library}")


if __name__ == "__main__":
    main()
