import unittest

import tallix


class Version(unittest.TestCase):
    def test_package_is_the_loaded_librarys_version(self):
        # The suite runs against the library of the same sources.
        self.assertEqual(tallix.library_version(), tallix.__version__)
        self.assertRegex(tallix.__version__, r"^[0-9]+\.[0-9]+\.[0-9]+$")

    def test_library_of_another_major_version_is_refused(self):
        for binding, library, accepted in [("4.0.0", "4.0.0", True), ("4.0.0", "4.3.1", True),
                                           ("4.2.0", "4.0.7", True), ("4.0.0", "5.0.0", False),
                                           ("4.0.0", "3.9.9", False), ("4.0.0", "40.0.0", False)]:
            with self.subTest(binding=binding, library=library):
                if accepted:
                    tallix._check_major(binding, library, "/lib/libtallix4.so")
                else:
                    with self.assertRaisesRegex(ImportError, f"/lib/libtallix4.so is libtallix4 {library}"):
                        tallix._check_major(binding, library, "/lib/libtallix4.so")


if __name__ == "__main__":
    unittest.main()
