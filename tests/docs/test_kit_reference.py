"""The companion's reference hook (tools/docs/kit-reference.py): it writes
an entry for every name of an __all__, and stops the docs build when a name
has none it can write or a docstring drifts from its signature."""

import importlib.util
import pathlib
import re
import runpy
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "docs" / "kit-reference.py"

if not TOOL.is_file():
    pytest.skip("tools/docs/kit-reference.py is not next to the tests", allow_module_level=True)

hook = runpy.run_path(str(TOOL))
Drift = hook["Drift"]

GOOD = '''
    """A module that documents what it exports."""

    __all__ = ["LIMIT", "Thing", "make"]

    # How many things one call makes.
    LIMIT = 3


    class Thing:
        """A thing of |size|; give count= to make several."""

        def __init__(self, size: int) -> None:
            self.size = size

        def grow(self, by: int, *, count: int = 1) -> int:
            """Grows it by |by|."""
            return self.size + by * count


    def make(size: int) -> Thing:
        """A new Thing of |size|."""
        return Thing(size)
'''


def load(tmp_path, source, name="fixture_kit"):
    path = tmp_path / f"{name}.py"
    path.write_text(textwrap.dedent(source), encoding="utf-8")
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    # In sys.modules while the test renders it, as a package's modules are:
    # inspect finds a class's source through it (fixture_kit_unloaded).
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


@pytest.fixture(autouse=True)
def fixture_kit_unloaded():
    yield
    sys.modules.pop("fixture_kit", None)


def test_every_exported_name_gets_an_entry(tmp_path):
    text = hook["render"]([load(tmp_path, GOOD)])
    for name in ("LIMIT", "Thing", "make"):
        assert f"### `fixture_kit.{name}`" in text
    assert "LIMIT = 3" in text and "How many things one call makes." in text
    assert "class Thing(size: int)" in text and "grow(by: int, *, count: int = 1) -> int" in text


@pytest.mark.parametrize(
    ("old", "new", "fault"),
    [
        ('"Thing", "make"]', '"Thing", "make", "unmake"]', "names unmake, which the module lacks"),
        ('"""A new Thing of |size|."""', "pass", "fixture_kit.make has no docstring"),
        ('"""A module that documents what it exports."""', "", "fixture_kit has no docstring"),
        ("    # How many things one call makes.\n", "", "LIMIT is a constant without a comment"),
        ("A new Thing of |size|.", "A new Thing of |length|.", "names |length|"),
        ("Grows it by |by|.", "Grows it by |step|.", "Thing.grow: the docstring names |step|"),
        ("give count= to make", "give copies= to make", "names copies="),
        ('__all__ = ["LIMIT", "Thing", "make"]', "", "has no __all__"),
    ],
    ids=[
        "missing-name",
        "no-docstring",
        "module-no-docstring",
        "constant-no-comment",
        "function-bars",
        "method-bars",
        "class-keyword",
        "no-all",
    ],
)
def test_drift_stops_the_build(tmp_path, old, new, fault):
    assert old in GOOD
    module = load(tmp_path, GOOD.replace(old, new))
    with pytest.raises(Drift, match=fault.replace("|", r"\|")):
        hook["render"]([module])


MARKDOWN = '''
    """What a docstring says, as Markdown.

    Made like this:

        thing = make(3)
        thing.grow(2)    # 5

    Kinds:
    - small: under `LIMIT`, see |size|
      and more of it
    - large: the rest_of_them
    """

    from dataclasses import dataclass

    __all__ = ["Box", "Settings", "make", "checked"]


    class BoxError(ValueError):
        """A box refused."""


    def _refused(why: str) -> BoxError:
        return BoxError(why)


    def _measure(size: int) -> int:
        if size > 9:
            raise OverflowError("too big")
        try:
            int("x")
        except ValueError:
            raise _refused("no size")
        return size


    class Box:
        """A box of |size|."""

        def __init__(self, size: int) -> None:
            if size < 0:
                raise BoxError("negative")
            self.size = _measure(size)

        def shrink(self) -> int:
            """Smaller by one; never raises what it catches."""
            try:
                raise KeyError("gone")
            except LookupError:
                return 0


    @dataclass(frozen=True)
    class Settings:
        """What a box is made with."""

        size: int  # "small" or "large", in cubits
        name: str


    def make(size: int) -> Box:
        """A Box of |size|."""
        return Box(size)


    def checked(size: int) -> int:
        """|size| if it is one."""
        try:
            return _measure(size)
        except OverflowError:
            raise
'''

RENDERED = [
    # what the page holds for the module above
    "```python\nthing = make(3)\nthing.grow(2)    # 5\n```",
    "Kinds:\n\n- small: under `LIMIT`, see `size` and more of it\n- large: the rest\\_of\\_them",
    "Raises: `BoxError`, `OverflowError`\n",  # Box(): its __init__'s, and _measure's, BoxError by _refused
    '- `size: int`: "small" or "large", in cubits\n- `name: str`\n',
    "A Box of `size`.\n\nRaises: `BoxError`, `OverflowError`\n",
    "### `fixture_kit.checked`\n\n```python\nchecked(size: int) -> int\n```\n\n"
    "`size` if it is one.\n\nRaises: `BoxError`, `OverflowError`\n",
]


@pytest.mark.parametrize("expected", RENDERED, ids=["code", "list", "class raises", "fields", "calls", "raised again"])
def test_docstrings_render_as_markdown_with_what_each_entry_raises(tmp_path, expected):
    text = hook["render"]([load(tmp_path, MARKDOWN)])
    assert expected in text


def test_what_an_entry_catches_is_not_listed(tmp_path):
    text = hook["render"]([load(tmp_path, MARKDOWN)])
    shrink = text.split("#### `Box.shrink`")[1].split("###")[0]
    assert "Raises" not in shrink and "KeyError" not in text


@pytest.mark.parametrize("named", ["ravezavod_kit._keyring", "_ledgers", "ravezavod_kit._anything"])
def test_a_docstring_naming_a_private_module_stops_the_build(tmp_path, named):
    module = load(tmp_path, GOOD.replace("A new Thing of |size|.", f"A new Thing of |size| (see {named})."))
    with pytest.raises(Drift, match=f"names the private module {re.escape(named)}"):
        hook["render"]([module])


def test_a_public_submodule_left_out_stops_the_build():
    listed = hook["MODULES"]
    try:
        listed.remove("ravezavod_kit.prometheus")
        with pytest.raises(Drift, match=r"ravezavod_kit\.prometheus"):
            hook["kit_modules"]()
    finally:
        listed.append("ravezavod_kit.prometheus")


def test_the_companion_has_no_drift():
    # Every framework of the session modules is in requirements/test.txt.
    text = hook["render"](hook["kit_modules"]())
    import ravezavod_kit.single_use

    for name in ravezavod_kit.single_use.__all__:
        assert f"### `ravezavod_kit.single_use.{name}`" in text
    # What a reader looks for first: the refusals of a directory that does
    # not load, and the roles a key's status takes.
    from_directory = text.split("#### `Keyring.from_directory`")[1].split("####")[0]
    assert "Raises: `KeyDirectoryError`" in from_directory
    role = re.search(r"- `role: str`: (.*)", text).group(1)
    assert all(f'"{value}"' in role for value in ("primary", "staged", "secondary"))
