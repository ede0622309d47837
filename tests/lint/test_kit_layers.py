"""The companion's modules stand on floors, and every import points down.

Read from the source with ast, without importing the kit (nor the compiled
module): an import anywhere in a module counts, at the top, inside a
function or under TYPE_CHECKING, since each one ties the two modules
together. A module imports only from floors below its own, so no circle
can form; a new module needs a floor before it can land.

The exceptions are at the bottom; the folders of keys, ledgers and sessions
stand above them, each with floors of its own inside; the public modules
are on top. A module is named by its path in the package, dotted: "cli",
"_keys.ring", and a folder's own module "_keys.__init__"; the package root
is "__init__". A member "folder.*" puts a whole folder on one floor.
"""

import ast
import pathlib
import textwrap

import pytest

PACKAGE = "ravezavod_kit"
SOURCE = pathlib.Path(__file__).resolve().parents[2] / "python" / PACKAGE

# Bottom first. A floor is a set of modules, or for a folder a list of the
# folder's own floors, bottom first.
FLOORS = [
    ("exceptions", {"_errors"}),
    ("backend names, a token's text", {"_backends", "_token"}),
    (
        "keys",
        [
            ("why a key variable holds no key", {"_keys.env"}),
            ("key files", {"_keys.files"}),
            ("key sets", {"_keys.keyset"}),
            ("a key directory as a key set", {"_keys.directory"}),
            ("the ring", {"_keys.ring"}),
            ("making and rotating key directories", {"_keys.rotation"}),
            ("the keys command", {"_keys.command"}),
            ("the folder", {"_keys.__init__"}),
        ],
    ),
    (
        "ledgers",
        [
            ("what a ledger is", {"_ledgers.base"}),
            (
                "the ledgers, and what the database ones share",
                {"_ledgers.memory", "_ledgers.sqlite", "_ledgers.redis", "_ledgers.database"},
            ),
            ("PostgreSQL", {"_ledgers.postgres"}),
            ("tokens that open once", {"_ledgers.once"}),
            ("the folder", {"_ledgers.__init__"}),
        ],
    ),
    (
        "sessions",
        [
            ("sealing a session", {"_sessions.sealer"}),
            ("ending one", {"_sessions.ending"}),
            ("the folder", {"_sessions.__init__"}),
        ],
    ),
    ("public modules that use a ring or a ledger", {"keydir", "single_use", "prometheus"}),
    ("front doors", {"__init__", "flask", "django", "starlette"}),
    ("the command line", {"cli"}),
    ("python -m ravezavod_kit", {"__main__"}),
    ("the Django app of DatabaseLedger's table", {"django_ledger.*"}),
]


def modules_of(package: pathlib.Path) -> dict[str, str]:
    """Each module's dotted name in the package, and its path from there."""
    found = {}
    for path in sorted(package.rglob("*.py")):
        relative = path.relative_to(package)
        found[".".join(relative.with_suffix("").parts)] = relative.as_posix()
    return found


def arrows(package: pathlib.Path, name: str = PACKAGE) -> set[tuple[str, str]]:
    """(importer, imported) for every import of one of the package's modules
    by another, wherever it stands in the importer."""
    modules = modules_of(package)

    def module_of(dotted: str) -> str:
        # The module a dotted name in the package is, or is a name of: a
        # folder is its __init__, "" the root.
        parts = dotted.split(".") if dotted else []
        while parts:
            candidate = ".".join(parts)
            if candidate in modules:
                return candidate
            if f"{candidate}.__init__" in modules:
                return f"{candidate}.__init__"
            parts.pop()
        return "__init__"

    def within(dotted: str) -> str | None:
        # A name of the package's own, without the package's name; None: another package's.
        if dotted == name:
            return ""
        return dotted.removeprefix(f"{name}.") if dotted.startswith(f"{name}.") else None

    found = set()
    for me, relative in modules.items():
        path = package / relative
        folder = me.split(".")[:-1]  # the package the module is in, below the root
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
            targets = []
            if isinstance(node, ast.ImportFrom):
                if node.level:
                    base = folder[: len(folder) - (node.level - 1)] if node.level - 1 <= len(folder) else None
                    if base is None:
                        continue  # above the package
                    origin: str | None = ".".join([*base, *([node.module] if node.module else [])])
                else:
                    origin = within(node.module or "")
                if origin is None:
                    continue
                for alias in node.names:
                    # from x import y: the module x.y, else a name of x
                    whole = f"{origin}.{alias.name}" if origin else alias.name
                    is_module = whole in modules or f"{whole}.__init__" in modules
                    targets.append(module_of(whole if is_module else origin))
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    inside = within(alias.name)
                    if inside is not None:
                        targets.append(module_of(inside))
            found.update((me, target) for target in targets if target != me)
    return found


def levels(floors: list) -> tuple[dict[str, tuple[int, ...]], list[str], dict[tuple[int, ...], str]]:
    """Each member's floor (a folder's floors inside its own), members named
    twice, and each floor's name."""
    level: dict[str, tuple[int, ...]] = {}
    twice = []
    names = {}
    for number, (floor, members) in enumerate(floors):
        inner = members if isinstance(members, list) else [(None, members)]
        for count, (own, modules) in enumerate(inner):
            at = (number, count)
            names[at] = floor if own is None else f"{floor}: {own}"
            for module in sorted(modules):
                if module in level:
                    twice.append(module)
                level[module] = at
    return level, twice, names


def faults(package: pathlib.Path, floors: list, name: str = PACKAGE) -> list[str]:
    level, twice, names = levels(floors)
    out = [f"{module} stands on two floors" for module in twice]
    modules = modules_of(package)

    def floor_of(module: str) -> tuple[int, ...] | None:
        if module in level:
            return level[module]
        folders = [f"{'.'.join(module.split('.')[:n])}.*" for n in range(1, module.count(".") + 1)]
        return next((level[folder] for folder in folders if folder in level), None)

    out += [f"{relative} has no floor" for module, relative in modules.items() if floor_of(module) is None]
    out += [
        f"{module} has a floor and no file"
        for module in sorted(level)
        if not (module.endswith(".*") and any(m.startswith(module[:-1]) for m in modules)) and module not in modules
    ]
    for importer, imported in sorted(arrows(package, name)):
        low, high = floor_of(importer), floor_of(imported)
        if low is not None and high is not None and high >= low:
            out.append(f"{importer} ({names[low]}) imports {imported} ({names[high]}): an arrow up or across")
    return out


def test_every_import_of_the_companion_points_down():
    assert faults(SOURCE, FLOORS) == []


def test_the_check_sees_the_companion_s_arrows():
    # A reader that found no imports would pass the test above whatever the
    # tree: it must see the arrows of the ring and the key directories, which
    # once formed the companion's one circle, arrows into and out of the
    # folders in each of the forms they take, and no arrow back.
    graph = arrows(SOURCE)
    seen = {
        ("_keys.rotation", "_keys.ring"),  # from .ring import
        ("_keys.ring", "_keys.directory"),
        ("_keys.directory", "_errors"),  # from .._errors import
        ("_ledgers.once", "_keys.ring"),  # from .._keys.ring import
        ("_sessions.ending", "_ledgers.__init__"),  # from .._ledgers import
        ("single_use", "_ledgers.__init__"),
        ("keydir", "_keys.rotation"),
        ("cli", "__init__"),  # from . import
    }
    assert seen <= graph
    assert ("_keys.ring", "_keys.rotation") not in graph


# A small package on four floors, one of them a folder with three of its own,
# with one line added to show each fault the check must catch.
SMALL_FLOORS = [
    ("bottom", {"low"}),
    ("inner", [("under", {"inner.a"}), ("over", {"inner.b"}), ("the folder", {"inner.__init__"})]),
    ("middle", {"mid"}),
    ("top", {"__init__"}),
]
SMALL = {
    "__init__.py": "from .mid import b\n",
    "mid.py": "from .low import a\nfrom .inner import c\n\nb = a\n",
    "low.py": "a = 1\n",
    "inner/__init__.py": "from .b import c\n",
    "inner/a.py": "from ..low import a\n",
    "inner/b.py": "from .a import a\n\nc = a\n",
}


@pytest.mark.parametrize(
    ("module", "line", "fault"),
    [
        ("low.py", "from .mid import b", "low (bottom) imports mid (middle): an arrow up or across"),
        (
            "low.py",
            "def later():\n    from . import mid\n    return mid",
            "low (bottom) imports mid (middle): an arrow up or across",
        ),
        ("mid.py", "import small", "mid (middle) imports __init__ (top): an arrow up or across"),
        ("low.py", "from small import b", "low (bottom) imports __init__ (top): an arrow up or across"),
        (
            "low.py",
            "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from small.mid import b",
            "low (bottom) imports mid (middle): an arrow up or across",
        ),
        ("extra.py", "from .low import a", "extra.py has no floor"),
        ("inner/extra.py", "x = 1", "inner/extra.py has no floor"),
        (
            "low.py",
            "from .inner import c",
            "low (bottom) imports inner.__init__ (inner: the folder): an arrow up or across",
        ),
        ("low.py", "from .inner.b import c", "low (bottom) imports inner.b (inner: over): an arrow up or across"),
        ("low.py", "import small.inner.a", "low (bottom) imports inner.a (inner: under): an arrow up or across"),
        (
            "inner/a.py",
            "from .b import c",
            "inner.a (inner: under) imports inner.b (inner: over): an arrow up or across",
        ),
        ("inner/a.py", "from .. import mid", "inner.a (inner: under) imports mid (middle): an arrow up or across"),
        ("inner/b.py", "from ..mid import b", "inner.b (inner: over) imports mid (middle): an arrow up or across"),
        ("inner/b.py", "from small import b", "inner.b (inner: over) imports __init__ (top): an arrow up or across"),
    ],
    ids=[
        "up",
        "inside-a-function",
        "absolute-root",
        "name-of-the-root",
        "type-checking",
        "no-floor",
        "no-floor-in-a-folder",
        "into-a-folder-s-own-module",
        "into-a-folder-s-module",
        "absolute-into-a-folder",
        "across-a-folder-s-floors",
        "out-of-a-folder-to-the-root-s-module",
        "out-of-a-folder-up",
        "out-of-a-folder-to-the-root",
    ],
)
def test_an_arrow_up_is_found(tmp_path, module, line, fault):
    package = tmp_path / "small"
    for name, text in SMALL.items():
        (package / name).parent.mkdir(parents=True, exist_ok=True)
        (package / name).write_text(text, encoding="utf-8")
    assert faults(package, SMALL_FLOORS, "small") == []
    path = package / module
    before = path.read_text(encoding="utf-8") if path.exists() else ""
    path.write_text(before + textwrap.dedent(line) + "\n", encoding="utf-8")
    assert faults(package, SMALL_FLOORS, "small") == [fault]


def test_a_whole_folder_stands_on_one_floor(tmp_path):
    # "app.*": every module below app, however deep, on that floor; one of
    # them that imports a floor above it is still caught.
    for name, text in {"low.py": "a = 1\n", "app/__init__.py": "", "app/deep/m.py": "from ...low import a\n"}.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text, encoding="utf-8")
    floors = [("bottom", {"low"}), ("app", {"app.*"})]
    assert faults(tmp_path, floors, "small") == []
    (tmp_path / "low.py").write_text("from .app.deep import m\n", encoding="utf-8")
    assert faults(tmp_path, floors, "small") == ["low (bottom) imports app.deep.m (app): an arrow up or across"]


def test_a_circle_is_an_arrow_across(tmp_path):
    # Two modules on one floor that import each other: both arrows point
    # across; on two floors, the lower one's points up.
    (tmp_path / "a.py").write_text("from .b import x\n", encoding="utf-8")
    (tmp_path / "b.py").write_text("from .a import y\n", encoding="utf-8")
    assert faults(tmp_path, [("one floor", {"a", "b"})], "small") == [
        "a (one floor) imports b (one floor): an arrow up or across",
        "b (one floor) imports a (one floor): an arrow up or across",
    ]
    assert faults(tmp_path, [("under", {"a"}), ("over", {"b"})], "small") == [
        "a (under) imports b (over): an arrow up or across"
    ]
