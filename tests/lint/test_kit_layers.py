"""The companion's modules stand on floors, and every import points down.

Read from the source with ast, without importing the kit (nor the compiled
module): an import anywhere in a module counts, at the top, inside a
function or under TYPE_CHECKING, since each one ties the two modules
together. A module imports only from floors below its own, so no circle
can form; a new module needs a floor before it can land.
"""

import ast
import pathlib
import textwrap

import pytest

PACKAGE = "ravezavod_kit"
SOURCE = pathlib.Path(__file__).resolve().parents[2] / "python" / PACKAGE

# Bottom first. The package root is "__init__".
FLOORS = [
    ("exceptions", {"_errors"}),
    ("backend names, a token's text, why a key variable holds no key", {"_backends", "_token", "_key_env"}),
    ("key files", {"_keyfiles"}),
    ("key sets", {"_keyset"}),
    ("a key directory as a key set", {"_directory"}),
    ("the ring", {"_keyring"}),
    ("what uses a ring", {"keydir", "_session", "single_use", "prometheus"}),
    ("shared by the front doors", {"_ending", "_keys_cli"}),
    ("front doors", {"__init__", "flask", "django", "starlette"}),
    ("the command line", {"cli"}),
    ("python -m ravezavod_kit", {"__main__"}),
]


def arrows(package: pathlib.Path, name: str = PACKAGE) -> set[tuple[str, str]]:
    """(importer, imported) for every import of one of the package's modules
    by another, wherever it stands in the importer."""
    modules = {path.stem for path in package.glob("*.py")}

    def module_of(dotted: str) -> str:
        # "" or the package itself: its root; a.b.c: the package's module a.
        head = dotted.split(".")[0]
        return head if head in modules else "__init__"

    found = set()
    for path in sorted(package.glob("*.py")):
        me = path.stem
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
            targets = []
            if isinstance(node, ast.ImportFrom):
                if node.level == 1 and node.module:
                    targets.append(module_of(node.module))
                elif node.level == 1 or node.module == name:
                    # from . import x, from ravezavod_kit import x: a module x, else a name of the root
                    targets += [module_of(alias.name) for alias in node.names]
                elif node.module and node.module.startswith(f"{name}."):
                    targets.append(module_of(node.module.removeprefix(f"{name}.")))
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name == name:
                        targets.append("__init__")
                    elif alias.name.startswith(f"{name}."):
                        targets.append(module_of(alias.name.removeprefix(f"{name}.")))
            found.update((me, target) for target in targets if target != me)
    return found


def faults(package: pathlib.Path, floors: list[tuple[str, set[str]]], name: str = PACKAGE) -> list[str]:
    level = {}
    out = []
    for number, (_, members) in enumerate(floors):
        for module in sorted(members):
            if module in level:
                out.append(f"{module} stands on two floors")
            level[module] = number
    present = {path.stem for path in package.glob("*.py")}
    out += [f"{module}.py has no floor" for module in sorted(present - level.keys())]
    out += [f"{module} has a floor and no file" for module in sorted(level.keys() - present)]
    for importer, imported in sorted(arrows(package, name)):
        if importer in level and imported in level and level[imported] >= level[importer]:
            low, high = floors[level[importer]][0], floors[level[imported]][0]
            out.append(f"{importer} ({low}) imports {imported} ({high}): an arrow up or across")
    return out


def test_every_import_of_the_companion_points_down():
    assert faults(SOURCE, FLOORS) == []


def test_the_check_sees_the_companion_s_arrows():
    # A reader that found no imports would pass the test above whatever the
    # tree: it must see the arrows of the ring and the key directories, which
    # once formed the companion's one circle, and no arrow back.
    graph = arrows(SOURCE)
    seen = {("keydir", "_keyring"), ("_keyring", "_directory"), ("_directory", "_keyfiles"), ("cli", "__init__")}
    assert seen <= graph
    assert ("_keyring", "keydir") not in graph


# A small package of three modules on three floors, with one line added to
# show each fault the check must catch.
SMALL_FLOORS = [("bottom", {"low"}), ("middle", {"mid"}), ("top", {"__init__"})]
SMALL = {
    "__init__.py": "from .mid import b\n",
    "mid.py": "from .low import a\n\nb = a\n",
    "low.py": "a = 1\n",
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
    ],
    ids=["up", "inside-a-function", "absolute-root", "name-of-the-root", "type-checking", "no-floor"],
)
def test_an_arrow_up_is_found(tmp_path, module, line, fault):
    package = tmp_path / "small"
    package.mkdir()
    for name, text in SMALL.items():
        (package / name).write_text(text, encoding="utf-8")
    assert faults(package, SMALL_FLOORS, "small") == []
    path = package / module
    before = path.read_text(encoding="utf-8") if path.exists() else ""
    path.write_text(before + textwrap.dedent(line) + "\n", encoding="utf-8")
    assert faults(package, SMALL_FLOORS, "small") == [fault]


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
