"""The companion's reference hook (tools/docs/kit-reference.py): it writes
an entry for every name of an __all__, and stops the docs build when a name
has none it can write or a docstring drifts from its signature."""

import importlib.util
import pathlib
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
    sys.modules[name] = module  # inspect.getsource finds the file through it
    try:
        found.loader.exec_module(module)
    finally:
        del sys.modules[name]
    return module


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
