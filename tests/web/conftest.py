"""A failed test of tests/web reports what its servers wrote to stderr."""

import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    server = getattr(item, "funcargs", {}).get("server")
    if report.failed and server is not None and hasattr(server, "all_stderr"):
        report.sections.append(("server stderr", server.all_stderr()))
