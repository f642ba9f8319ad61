import contextlib
import io
import os
import re
import unittest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


class Readme(unittest.TestCase):
    def test_python_examples_run(self):
        with open(README, encoding="utf-8") as f:
            blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
        self.assertTrue(blocks)
        for i, code in enumerate(blocks):
            with self.subTest(block=i), contextlib.redirect_stdout(io.StringIO()) as out:
                exec(compile(code, f"README.md block {i}", "exec"), {})
            self.assertTrue(out.getvalue())


if __name__ == "__main__":
    unittest.main()
