#!/usr/bin/env python3
"""The built documentation site loads nothing from the network.

Every page of the site is read as HTML, and so is every stylesheet of the
site that a page loads. What a browser fetches on its own as it shows a page
must be a file of the site (a relative path) or a data: URL: a script, a
stylesheet, a font, an image, a frame, an object, a <link> that loads or
prepares a load (preconnect, preload, icon, ...), a url() or @import in a
style. Plain hyperlinks to other sites (<a href>, <link rel="next">) are
fine: nothing is fetched until the reader follows one.

Run by MkDocs as a hook (mkdocs.yml: hooks) once the site is written, so that
the docs build fails on a page that reaches the network; run directly on a
built site, it lists what each page loads from elsewhere and exits 1:

    python tools/docs/offline-site.py build/docs
"""

from __future__ import annotations

import re
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import urlsplit

# Attributes whose URL the browser fetches when the element is on the page.
LOADING_ATTRIBUTES = {
    "script": ("src",),
    "img": ("src", "srcset"),
    "source": ("src", "srcset"),
    "video": ("src", "poster"),
    "audio": ("src",),
    "track": ("src",),
    "iframe": ("src",),
    "frame": ("src",),
    "embed": ("src",),
    "object": ("data",),
    "input": ("src",),
    "image": ("href", "xlink:href"),
    "use": ("href", "xlink:href"),
    "feimage": ("href", "xlink:href"),
}
# A <link> whose every rel is one of these is a hyperlink; any other rel
# (stylesheet, icon, preconnect, dns-prefetch, preload, prefetch,
# modulepreload, manifest, ...) loads or opens a connection.
HYPERLINK_RELS = {
    "alternate",
    "author",
    "bookmark",
    "canonical",
    "external",
    "help",
    "license",
    "me",
    "next",
    "nofollow",
    "noopener",
    "noreferrer",
    "prev",
    "search",
    "tag",
}
# Schemes that stay on the machine; anything else with a scheme, or with a
# host ("//host/path"), goes out.
LOCAL_SCHEMES = {"", "data", "blob", "about"}

CSS_URL = re.compile(r"""url\(\s*(?:"([^"]*)"|'([^']*)'|([^)'"\s]*))\s*\)""", re.IGNORECASE)
CSS_IMPORT = re.compile(r"""@import\s+(?:"([^"]*)"|'([^']*)')""", re.IGNORECASE)
CSS_COMMENT = re.compile(r"/\*.*?\*/", re.DOTALL)


def is_remote(url: str) -> bool:
    """Whether fetching this URL (as written in a page) leaves the machine."""
    url = url.strip()
    if not url:
        return False
    parts = urlsplit(url)
    return parts.scheme.lower() not in LOCAL_SCHEMES or bool(parts.netloc)


def css_urls(css: str) -> list[str]:
    """The URLs a piece of CSS loads: its url() values and @import targets."""
    css = CSS_COMMENT.sub("", css)
    return [
        next(group for group in match.groups() if group is not None)
        for pattern in (CSS_URL, CSS_IMPORT)
        for match in pattern.finditer(css)
    ]


def srcset_urls(srcset: str) -> list[str]:
    """The URLs of a srcset: each candidate is a URL and an optional size."""
    return [candidate.split()[0] for candidate in srcset.split(",") if candidate.strip()]


class _Loads(HTMLParser):
    """Collects (what, url) for everything a page makes the browser fetch."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.loads: list[tuple[str, str]] = []
        self._in_style = False

    def _add(self, what: str, value: str | None, srcset: bool = False) -> None:
        if value:
            for url in srcset_urls(value) if srcset else [value]:
                self.loads.append((what, url))

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        attributes = dict(attrs)
        for name in LOADING_ATTRIBUTES.get(tag, ()):
            self._add(f"<{tag} {name}>", attributes.get(name), srcset=name == "srcset")
        if tag == "link":
            rels = set((attributes.get("rel") or "").lower().split())
            if not rels or not rels <= HYPERLINK_RELS:
                self._add(f'<link rel="{" ".join(sorted(rels))}">', attributes.get("href"))
                self._add(f'<link rel="{" ".join(sorted(rels))}" imagesrcset>', attributes.get("imagesrcset"), True)
        self._add(f"<{tag} background>", attributes.get("background"))
        for url in css_urls(attributes.get("style") or ""):
            self._add(f"<{tag} style>", url)
        if tag == "style":
            self._in_style = True

    def handle_endtag(self, tag: str) -> None:
        if tag == "style":
            self._in_style = False

    def handle_data(self, data: str) -> None:
        if self._in_style:
            for url in css_urls(data):
                self._add("<style>", url)


def page_loads(html: str) -> list[tuple[str, str]]:
    """(what, url) for each fetch a page asks for as it loads, local or not."""
    parser = _Loads()
    parser.feed(html)
    parser.close()
    return parser.loads


def remote_loads(site: Path) -> list[str]:
    """One line per page or stylesheet of the site that loads from the network."""
    found = []
    stylesheets: set[Path] = set()
    for page in sorted(site.rglob("*.html")):
        name = page.relative_to(site)
        for what, url in page_loads(page.read_text(encoding="utf-8")):
            if is_remote(url):
                found.append(f"{name}: {what} {url}")
            elif what.startswith("<link") and "stylesheet" in what:
                path = urlsplit(url).path
                # Absolute paths (the 404 page's) are taken from the site's root.
                target = site / path.lstrip("/") if path.startswith("/") else page.parent / path
                if target.is_file():
                    stylesheets.add(target.resolve())
    for sheet in sorted(stylesheets):
        for url in css_urls(sheet.read_text(encoding="utf-8")):
            if is_remote(url):
                found.append(f"{sheet.relative_to(site.resolve())}: url() {url}")
    return found


def on_post_build(config) -> None:  # MkDocs' hook signature
    """Fails the build when a built page loads anything from the network."""
    from mkdocs.exceptions import PluginError

    found = remote_loads(Path(config["site_dir"]))
    if found:
        raise PluginError(
            "tools/docs/offline-site.py: the site loads from the network (it must work opened from disk):\n  "
            + "\n  ".join(found)
        )


def main(argv: list[str]) -> int:
    if len(argv) != 2 or not Path(argv[1]).is_dir():
        print(f"usage: {argv[0]} SITE_DIR", file=sys.stderr)
        return 2
    found = remote_loads(Path(argv[1]))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} loads from the network", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
