"""The documentation site opened from disk in headless Chromium.

The site is built from mkdocs.yml as `make docs` builds it, into a temporary
folder, and every page is opened as a file:// URL. Each page may ask only for
files of the site (or data: URLs): Chromium's own log of the requests it sent
is read, so this catches what the theme's scripts fetch as they run too,
which tools/docs/offline-site.py cannot see in the HTML. The search box is there,
finds a word, and its result opens the page from disk.

Needs Chromium and its driver (apt-get install chromium chromium-driver),
selenium, MkDocs and the Material theme in the interpreter running the tests,
and the module installed there (the API page is made from it); `make
web-test` installs all of it. Without them the tests skip, unless
RAVEZAVOD_WEB_STRICT=1 (set by make web-test), which makes a missing part a failure.
"""

import json
import os
import pathlib
import subprocess
import sys
from urllib.parse import urlsplit

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
STRICT = os.environ.get("RAVEZAVOD_WEB_STRICT") == "1"
WAIT = 15  # seconds for the page's scripts or the search to answer


def missing(reason):
    if STRICT:
        pytest.fail(reason + " (RAVEZAVOD_WEB_STRICT=1)", pytrace=False)
    pytest.skip(reason)


for _name in ("selenium", "mkdocs", "material"):
    try:
        __import__(_name)
    except ImportError:
        missing(f"no {_name} in {sys.executable} (make web-test installs it)")

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    out = tmp_path_factory.mktemp("site")
    build = subprocess.run(
        [
            sys.executable,
            "-m",
            "mkdocs",
            "build",
            "--strict",
            "--clean",
            "--config-file",
            str(ROOT / "mkdocs.yml"),
            "--site-dir",
            str(out),
        ],
        cwd=ROOT,
        env={**os.environ, "NO_MKDOCS_2_WARNING": "1"},
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=300,
    )
    if build.returncode != 0:
        pytest.fail(f"mkdocs build failed:\n{build.stdout}\n{build.stderr}", pytrace=False)
    return out


@pytest.fixture(scope="module")
def browser(chromium):
    return chromium(
        WAIT,
        arguments=["--window-size=1280,900"],  # wide enough for the header's search box
        # Chromium's DevTools events, among them every request it sends.
        capabilities={"goog:loggingPrefs": {"performance": "ALL"}},
    )


def requested(driver):
    """The URLs of the requests sent since the last call (the log is drained)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def open_page(driver, path):
    driver.get(path.as_uri())
    # The theme's script marks the page once it has run.
    WebDriverWait(driver, WAIT).until(
        lambda d: d.execute_script("return document.documentElement.classList.contains('js')")
    )


def test_no_page_asks_the_network_for_anything(site, browser):
    # 404.html is for a web server: its links start at the server's root, so
    # it is not a page to open from disk (tools/docs/offline-site.py reads it).
    pages = sorted(page for page in site.rglob("*.html") if page.name != "404.html")
    assert len(pages) > 5
    requested(browser)
    for page in pages:
        open_page(browser, page)
        urls = requested(browser)
        # The log works: the page asked for its own script.
        assert any(urlsplit(url).path.endswith(".js") and url.startswith("file:") for url in urls), (page, urls)
        elsewhere = [url for url in urls if urlsplit(url).scheme not in ("file", "data")]
        assert elsewhere == [], f"{page.relative_to(site)} asked the network for {elsewhere}"


def test_search_works_from_disk(site, browser):
    open_page(browser, site / "index.html")
    box = browser.find_element(By.CSS_SELECTOR, "input.md-search__input")
    assert box.is_displayed()
    box.click()
    box.send_keys("engines")
    links = WebDriverWait(browser, WAIT).until(lambda d: d.find_elements(By.CSS_SELECTOR, "a.md-search-result__link"))
    # Each result's first link is to its page, titled with the page's heading.
    pages = {link.text.split("\n")[0]: link for link in links if "#" not in link.get_attribute("href")}
    assert "Platforms and engines" in pages, list(pages)
    pages["Platforms and engines"].click()
    WebDriverWait(browser, WAIT).until(lambda d: urlsplit(d.current_url).path.endswith("/platforms.html"))
    assert browser.current_url.startswith("file://")
    assert browser.find_element(By.TAG_NAME, "h1").text == "Platforms and engines"
    elsewhere = [url for url in requested(browser) if urlsplit(url).scheme not in ("file", "data")]
    assert elsewhere == []
