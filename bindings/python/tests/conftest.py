"""pytest's view of the suite: with TALLIX_REQUIRE_TOOLS on (CI), a test that
was skipped, for a missing tool or any other reason, is reported as failed."""
import pytest

from tests import REQUIRE_TOOLS


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if REQUIRE_TOOLS and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped while TALLIX_REQUIRE_TOOLS is on: {reason}"
