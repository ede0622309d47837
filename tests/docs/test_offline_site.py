"""tools/docs/offline-site.py, the docs build's check that no page loads from the network.

The built site itself is checked by `make docs` (the tool is a hook of
mkdocs.yml); these cases show what the check finds and what it lets through.
Reads the tool from the source tree; it does not need the module or MkDocs.
"""

import pathlib
import runpy
from types import SimpleNamespace

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "docs" / "offline-site.py"

if not TOOL.is_file():
    pytest.skip("tools/docs/offline-site.py is not next to the tests", allow_module_level=True)

offline_site = SimpleNamespace(**runpy.run_path(str(TOOL)))


def remote(html):
    return [url for _, url in offline_site.page_loads(html) if offline_site.is_remote(url)]


@pytest.mark.parametrize(
    "html, expected",
    [
        # What the theme used to put on every page.
        ('<script src="https://unpkg.com/iframe-worker/shim"></script>', ["https://unpkg.com/iframe-worker/shim"]),
        ('<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>', ["https://fonts.gstatic.com"]),
        ('<link rel="stylesheet" href="https://fonts.example/css?family=X">', ["https://fonts.example/css?family=X"]),
        # rel is case-insensitive and may hold several words; any loading one counts.
        ('<LINK REL="Alternate Stylesheet" HREF="http://x.example/a.css">', ["http://x.example/a.css"]),
        ('<link rel="icon" href="//cdn.example/favicon.png">', ["//cdn.example/favicon.png"]),
        (
            '<link rel="preload" as="image" imagesrcset="a.png 1x, https://x.example/b.png 2x">',
            ["https://x.example/b.png"],
        ),
        # Fonts and images from CSS, in a <style> block or a style attribute.
        (
            "<style>@font-face{src:url(https://x.example/f.woff2) format('woff2')}</style>",
            ["https://x.example/f.woff2"],
        ),
        ("<style>@import 'https://x.example/more.css';</style>", ["https://x.example/more.css"]),
        ("<div style=\"background: url('http://x.example/bg.png')\"></div>", ["http://x.example/bg.png"]),
        # Images, frames and the rest of what loads by itself.
        ('<img src="https://x.example/badge.svg" alt="">', ["https://x.example/badge.svg"]),
        ('<img src="a.png" srcset="a.png 1x, https://x.example/a2.png 2x">', ["https://x.example/a2.png"]),
        ('<svg><image xlink:href="https://x.example/i.png"/></svg>', ["https://x.example/i.png"]),
        ('<iframe src="https://x.example/embed"></iframe>', ["https://x.example/embed"]),
        ('<video poster="https://x.example/p.jpg" src="v.mp4"></video>', ["https://x.example/p.jpg"]),
        # Nothing is fetched until a reader follows a hyperlink.
        ('<a href="https://www.mkdocs.org/">MkDocs</a>', []),
        ('<link rel="next" href="https://x.example/next"><link rel="canonical" href="https://x.example/">', []),
        # The site's own files, data: URLs and commented-out CSS stay here.
        ('<script src="assets/javascripts/bundle.js"></script><link rel="stylesheet" href="/assets/main.css">', []),
        ('<img src="data:image/png;base64,AAAA"><use href="#icon"></use>', []),
        ('<style>/* url(https://x.example/old.png) */ a{background:url("data:image/svg+xml,<svg/>")}</style>', []),
    ],
)
def test_what_a_page_loads_from_the_network(html, expected):
    assert remote(html) == expected


def test_a_site_is_read_page_by_page_and_through_its_stylesheets(tmp_path, capsys):
    (tmp_path / "assets").mkdir()
    (tmp_path / "assets" / "main.css").write_text("body{font-family:X}@import url(https://x.example/font.css);")
    (tmp_path / "index.html").write_text(
        '<link rel="stylesheet" href="assets/main.css"><a href="https://x.example/">x</a>'
    )
    (tmp_path / "clean.html").write_text('<script src="assets/app.js"></script>')
    assert offline_site.remote_loads(tmp_path) == ["assets/main.css: url() https://x.example/font.css"]
    assert offline_site.main(["offline-site.py", str(tmp_path)]) == 1
    assert "https://x.example/font.css" in capsys.readouterr().out

    (tmp_path / "assets" / "main.css").write_text("body{background:url(img/bg.png)}")
    assert offline_site.remote_loads(tmp_path) == []
    assert offline_site.main(["offline-site.py", str(tmp_path)]) == 0
