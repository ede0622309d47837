"""Headless Chromium for the tests of tests/web; a failed test reports what its servers wrote to stderr."""

import os

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
STRICT = os.environ.get("RAVEZAVOD_WEB_STRICT") == "1"


@pytest.fixture(scope="module")
def chromium():
    """Starts Debian's Chromium, headless, through its chromedriver:
    chromium(page_load_timeout, arguments=(), prefs=None, capabilities=None)
    returns the driver, which is quit when the module's tests are done.
    Missing either binary skips, or fails under RAVEZAVOD_WEB_STRICT=1."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            reason = f"no {path} (apt-get install chromium chromium-driver)"
            if STRICT:
                pytest.fail(reason + " (RAVEZAVOD_WEB_STRICT=1)", pytrace=False)
            pytest.skip(reason)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    drivers = []

    def start(page_load_timeout, arguments=(), prefs=None, capabilities=None):
        options = webdriver.ChromeOptions()
        options.add_argument("--headless=new")
        options.add_argument("--no-sandbox")  # running as root
        for argument in arguments:
            options.add_argument(argument)
        options.binary_location = CHROMIUM
        if prefs:
            options.add_experimental_option("prefs", prefs)
        for name, value in (capabilities or {}).items():
            options.set_capability(name, value)
        # The driver's path is given: selenium's manager would try to download one.
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        drivers.append(driver)
        driver.set_page_load_timeout(page_load_timeout)
        return driver

    try:
        yield start
    finally:
        for driver in drivers:
            driver.quit()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    server = getattr(item, "funcargs", {}).get("server")
    if report.failed and server is not None and hasattr(server, "all_stderr"):
        report.sections.append(("server stderr", server.all_stderr()))
