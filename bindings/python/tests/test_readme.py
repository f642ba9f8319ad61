import contextlib
import io
import os
import re
import unittest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")
PRINTED = "<!-- printed by the sample above -->"


class Readme(unittest.TestCase):
    def test_python_examples_print_what_the_readme_shows(self):
        """Every ```python block of the README runs; a block announced by the
        PRINTED comment is exactly what the sample before it prints. Any other
        fenced block is an error: the README holds no code the test does not
        check."""
        with open(README, encoding="utf-8") as f:
            text = f.read()
        fence = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
        printed = None  # what the last sample printed, until its output is compared
        samples = compared = 0
        for m in fence.finditer(text):
            lang, body = m.group(1), m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            if lang == "python":
                samples += 1
                with self.subTest(line=line), contextlib.redirect_stdout(io.StringIO()) as out:
                    exec(compile(body, f"README.md line {line}", "exec"), {})
                printed = out.getvalue()
            elif text[:m.start()].rstrip().endswith(PRINTED):
                self.assertIsNotNone(printed, f"line {line}: printed output without a sample before it")
                self.assertEqual(printed, body, f"line {line}: the sample printed something else")
                compared += 1
                printed = None
            else:
                self.fail(f"line {line}: a ```{lang} block that no test checks")
        self.assertGreater(samples, 0)
        self.assertGreater(compared, 0)


if __name__ == "__main__":
    unittest.main()
