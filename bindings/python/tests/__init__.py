"""The binding's test suite, unittest test cases run by pytest (CTest: python_binding)."""
import os

# Set by the build's TALLIX_REQUIRE_TOOLS option (scripts/test.sh and CI turn
# it on): a test that finds a tool it needs missing then fails instead of
# skipping.
REQUIRE_TOOLS = os.environ.get("TALLIX_REQUIRE_TOOLS") == "1"


def tool_missing(test, reason):
    """Skips `test` for the missing tool, or fails it where tools are required."""
    if REQUIRE_TOOLS:
        test.fail(f"{reason} (TALLIX_REQUIRE_TOOLS is on)")
    test.skipTest(reason)
