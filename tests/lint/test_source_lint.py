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


# ---- the core's layers and its public headers -------------------------------
# The opening comment of core/CMakeLists.txt lists the layers from the top
# down, each with the layers it uses: a layer includes and links those and
# no others, and never one listed above it.
LAYERS_FILE = ROOT / "core" / "CMakeLists.txt"
PUBLIC_ROOT = ROOT / "core" / "include"
PUBLIC = sorted((PUBLIC_ROOT / "ravezavod").rglob("*.hpp"))
# The headers of callers and of the project's own programs.
CALLERS = sorted(
    path
    for folder in ("core", "python/binding", "tests", "bench", "fuzz", "tools", "examples")
    for path in (ROOT / folder).rglob("*.[ch]pp")
)


def stated_layers():
    """[(layer, the layers it uses)], top down, as core/CMakeLists.txt states them."""
    comment = []
    for line in LAYERS_FILE.read_text(encoding="utf-8").splitlines():
        if not line.startswith("#"):
            break
        comment.append(line[1:])
    pieces = re.split(r"^ {2,}(\w+)/ ", "\n".join(comment), flags=re.MULTILINE)
    layers = []
    for name, text in zip(pieces[1::2], pieces[2::2], strict=True):
        uses = re.search(r"\(uses ([\w, ]+)\)", text.split("\n\n", 1)[0])
        layers.append((name, set(re.split(r",\s*", uses.group(1))) if uses else set()))
    return layers


LAYERS = stated_layers()
USES = dict(LAYERS)


def test_the_stated_layers_are_the_folders_and_point_down():
    folders = {p.name for p in (ROOT / "core").iterdir() if p.is_dir() and p.name != "include"}
    assert set(USES) == folders
    for depth, (name, uses) in enumerate(LAYERS):
        below = {lower for lower, _ in LAYERS[depth + 1 :]}
        assert uses <= below, f"{name} uses {sorted(uses - below)}, which is not below it"


@pytest.mark.parametrize("layer", sorted(USES))
def test_a_layer_includes_only_the_layers_it_uses(layer):
    allowed = USES[layer] | {layer}
    found = []
    for path in sorted((ROOT / "core" / layer).rglob("*.[ch]pp")):
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            owner = name.split("/", 1)[0]
            if owner in USES and owner not in allowed:
                found.append(f"{path.relative_to(ROOT)} includes {name}")
    assert found == []


@pytest.mark.parametrize("layer", sorted(USES))
def test_a_layer_links_the_layers_it_uses(layer):
    text = (ROOT / "core" / layer / "CMakeLists.txt").read_text(encoding="utf-8")
    calls = re.findall(rf"target_link_libraries\(\s*ravezavod_{layer}\b([^)]*)\)", text)
    linked = {name for call in calls for name in re.findall(r"\bravezavod_(\w+)", call)}
    assert linked & set(USES) == USES[layer]


def installed_name(name):
    """|name| as an installed header's path under include/, or None."""
    for base in (PUBLIC_ROOT, PUBLIC_ROOT / "ravezavod"):
        if (base / name).is_file():
            return (base / name).relative_to(PUBLIC_ROOT).as_posix()
    return None


@pytest.mark.parametrize("path", PUBLIC, ids=lambda path: path.relative_to(PUBLIC_ROOT).as_posix())
def test_a_public_header_names_installed_headers_only(path):
    """A consumer sees include/ alone: every header a public header includes,
    or names in a comment, is installed beside it; no engine library's header
    is included."""
    text = path.read_text(encoding="utf-8")
    wrong = []
    for name in INCLUDE.findall(text):
        if ("/" in name and installed_name(name) is None) or (ROOT / "core" / name).is_file():
            wrong.append(f"includes {name}")
        if re.match(r"(sodium|bearssl|intel-ipsec-mb)", name):
            wrong.append(f"includes the engine library header {name}")
    if re.search(r'^\s*#\s*include\s*"', text, re.MULTILINE):
        wrong.append('includes a header with "", as a layer does')
    for name in set(re.findall(r"[\w./-]+\.hpp\b", text)):
        if installed_name(name) is None and installed_name(f"ravezavod/{name}") is None:
            wrong.append(f"names {name}, which is not installed")
    assert wrong == []


FORWARDER = "Kept for one release"


@pytest.mark.parametrize("path", PUBLIC, ids=lambda path: path.relative_to(PUBLIC_ROOT).as_posix())
def test_a_public_header_says_which_layer_implements_it(path):
    """Its opening comment says "Implemented by the LAYER layer (core/LAYER/)",
    and a file of that layer includes it; or "Header only"; or it only
    forwards to the detail header of its name."""
    text = path.read_text(encoding="utf-8")
    opening = text.split("#pragma once", 1)[0]
    name = path.relative_to(PUBLIC_ROOT).as_posix()
    if FORWARDER in opening:
        assert INCLUDE.findall(text) == [name.replace("ravezavod/", "ravezavod/detail/", 1)]
        return
    stated = re.search(r"Implemented by the (\w+) layer \(core/(\w+)/\)", opening)
    if stated is None:
        assert re.search(r"^// Header only\b", opening, re.MULTILINE), f"{name} names no layer"
        return
    layer = stated.group(1)
    assert stated.group(2) == layer and layer in USES
    users = [
        p for p in (ROOT / "core" / layer).rglob("*.[ch]pp") if name in INCLUDE.findall(p.read_text(encoding="utf-8"))
    ]
    assert users, f"no file of core/{layer}/ includes {name}"


def test_the_project_includes_no_forwarding_header():
    """The headers kept under their former names are for callers outside."""
    forwarders = {
        path.relative_to(PUBLIC_ROOT).as_posix()
        for path in PUBLIC
        if FORWARDER in path.read_text(encoding="utf-8").split("#pragma once", 1)[0]
    }
    found = [
        f"{path.relative_to(ROOT)} includes {name}"
        for path in CALLERS
        if path not in PUBLIC
        for name in INCLUDE.findall(path.read_text(encoding="utf-8"))
        if name in forwarders
    ]
    assert forwarders and found == []
