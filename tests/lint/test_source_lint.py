"""House rules of the C++ sources that the compiler does not enforce.

Reads the source tree (next to this file); it does not need the module.
"""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORE = sorted((ROOT / "core").rglob("*.[ch]pp"))
PYTHON = sorted((ROOT / "python" / "binding").glob("*.[ch]pp"))

if not CORE or not PYTHON:
    pytest.skip("the C++ sources are not next to the tests", allow_module_level=True)


def code_lines(path):
    """Yields (number, line) with // comments and string literals blanked."""
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
        yield number, line.split("//", 1)[0]


def offenders(paths, pattern, allowed=()):
    found = []
    for path in paths:
        if path.name in allowed:
            continue
        for number, line in code_lines(path):
            if re.search(pattern, line):
                found.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    return found


@pytest.mark.parametrize(
    "why, paths, pattern, allowed",
    [
        # The core reports failures as values and aborts on exhausted memory;
        # nothing in it may throw or allocate through a throwing allocator.
        ("core never throws", CORE, r"\bthrow\b|\btry\s*\{|\bcatch\s*\(", ()),
        (
            "core buffers use the aborting allocator (Bytes, Text)",
            CORE,
            r"std::(vector|string|basic_string)\b(?!_view)|\boperator new\b|\bmake_(unique|shared)\b",
            ("memory.hpp",),
        ),
        (
            "core heap blocks come from checked allocations",
            CORE,
            r"(?<![\w])(malloc|calloc|realloc|aligned_alloc|posix_memalign|memalign)\s*\(",
            ("memory.cpp",),
        ),
        # Every interpreter-version difference lives in one header, and so do
        # the names it gives them.
        (
            "version checks only in compat.hpp",
            PYTHON,
            r"PY_VERSION_HEX|PY_(MAJOR|MINOR|MICRO)_VERSION|Py_LIMITED_API|RAVEZAVOD_HAS_",
            ("compat.hpp",),
        ),
        # Pending exceptions are taken and restored through compat helpers.
        ("no direct PyErr_Fetch/Restore", PYTHON, r"PyErr_(Fetch|Restore)\b", ("compat.hpp",)),
        # The core is a plain C++ library; only python/binding talks to the interpreter.
        ("no Python code in the core", CORE, r"#\s*include\s*[<\"]Python\.h", ()),
    ],
)
def test_rule(why, paths, pattern, allowed):
    assert offenders(paths, pattern, allowed) == [], why


# What python/binding may include from the core: three of its public headers.
# compat.hpp includes nothing from it.
CORE_PUBLIC = {"ravezavod/tarnwell.hpp", "ravezavod/errors.hpp", "ravezavod/utf8.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def core_includes(path):
    """The core headers that |path| includes: public ones as ravezavod/NAME,
    a layer's own as LAYER/NAME."""
    names = INCLUDE.findall(path.read_text(encoding="utf-8"))
    return {name for name in names if any((ROOT / "core" / root / name).is_file() for root in (".", "include"))}


@pytest.mark.parametrize("path", PYTHON, ids=lambda path: path.name)
def test_module_uses_the_public_core_headers(path):
    allowed = set() if path.name == "compat.hpp" else CORE_PUBLIC
    assert core_includes(path) <= allowed


def test_secrets_are_wiped_where_they_die():
    """Every type or buffer that holds key material wipes it."""
    text = {p.name: p.read_text(encoding="utf-8") for p in CORE}
    # Destructors of the key holders and the derived key call secure_wipe.
    for source, owner in [
        ("keys.cpp", "DerivedKey::~DerivedKey"),
        ("engines.cpp", "void CipherState::release"),
    ]:
        body = text[source].split(owner, 1)[1].split("\n}", 1)[0]
        assert "secure_wipe" in body, f"{owner} in {source} does not wipe"
