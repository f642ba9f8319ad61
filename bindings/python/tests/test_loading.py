import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import tallix

from tests import tool_missing

PACKAGE = os.path.dirname(os.path.abspath(tallix.__file__))
LIBRARY = os.path.realpath(tallix.library_path)


def run_import(cwd, env_library=None):
    env = {k: v for k, v in os.environ.items() if k not in ("TALLIX_LIBRARY", "PYTHONPATH")}
    if env_library is not None:
        env["TALLIX_LIBRARY"] = env_library
    return subprocess.run([sys.executable, "-c", "import tallix; print(tallix.library_path)"],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


class Loading(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        shutil.copytree(PACKAGE, os.path.join(self.dir, "tallix"),
                        ignore=shutil.ignore_patterns("__pycache__"))

    def test_library_next_to_the_package(self):
        for where in ("tallix", "."):
            with self.subTest(where=where):
                path = os.path.normpath(os.path.join(self.dir, where, "libtallix4.so.4"))
                os.symlink(LIBRARY, path)
                done = run_import(self.dir)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.strip(), path)
                os.remove(path)

    def test_environment_variable_decides_alone(self):
        os.symlink(LIBRARY, os.path.join(self.dir, "tallix", "libtallix4.so.4"))
        missing = os.path.join(self.dir, "nowhere", "libtallix4.so")
        done = run_import(self.dir, missing)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("ImportError", done.stderr)
        self.assertIn(missing, done.stderr)

        done = run_import(self.dir, LIBRARY)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), LIBRARY)

    def test_another_library_is_refused(self):
        other = shutil.which("true")
        libc = [line.split()[2] for line in subprocess.run(
            ["ldd", other], capture_output=True, text=True).stdout.splitlines()
            if line.strip().startswith("libc.so")]
        if not libc:
            tool_missing(self, "no libc found through ldd")
        done = run_import(self.dir, libc[0])
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("does not export tallix_new", done.stderr)


if __name__ == "__main__":
    unittest.main()
