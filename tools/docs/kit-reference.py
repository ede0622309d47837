#!/usr/bin/env python3
"""The reference of the companion ravezavod_kit, written at build time.

Every name in the __all__ of ravezavod_kit and of each public submodule
(MODULES) gets an entry: its signature as inspect reads it and its
docstring; a class also lists the public methods and properties it defines
itself. A name that several modules export is described once, where its
class or function is defined the first time the page reaches it, and the
others point there. Before writing anything it checks what the page could
otherwise get wrong, and stops the docs build on the first fault:

- a public submodule of ravezavod_kit that MODULES neither lists nor leaves
  out on purpose (LEFT_OUT), or one without __all__;
- a name of an __all__ that the module lacks;
- an exported class or function without a docstring, or a constant without
  a comment on the lines above its assignment;
- a parameter a docstring names, as |name| or as name= (a keyword), that
  the signature lacks (a method's own docstring; the class docstring is
  read against the class's constructor and, for name=, its methods).

Run by MkDocs as a hook (mkdocs.yml: hooks), which puts the reference where
docs/companion-api.md holds the line MARKER; run directly, it prints it.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pkgutil
import re
import sys
import types
from pathlib import Path

MARKER = "<!-- kit-reference -->"
MODULES = [
    "ravezavod_kit",
    "ravezavod_kit.keydir",
    "ravezavod_kit.single_use",
    "ravezavod_kit.flask",
    "ravezavod_kit.django",
    "ravezavod_kit.starlette",
    "ravezavod_kit.prometheus",
]
# The command line is documented by its --help and on the companion page.
LEFT_OUT = {"ravezavod_kit.cli"}
SOURCES = Path(__file__).resolve().parents[2] / "python"

_BARS = re.compile(r"\|([A-Za-z_][A-Za-z0-9_]*)\|")
_KEYWORD = re.compile(r"(?<![\w.=])([a-z_][a-z0-9_]*)=(?![=A-Z])")


class Drift(Exception):
    """The companion's code and what its reference would say disagree."""


def _escape(text: str) -> str:
    """Docstring prose as Markdown text: no character of it is markup."""
    text = text.replace("&", "&amp;").replace("<", "&lt;")
    return re.sub(r"([\\`*_\[\]#|])", r"\\\1", text)


def _paragraphs(doc: str) -> str:
    """A docstring's paragraphs, each joined into one line of Markdown."""
    blocks = [" ".join(line.strip() for line in block.splitlines()) for block in inspect.cleandoc(doc).split("\n\n")]
    return "\n\n".join(_escape(block) for block in blocks if block)


def _own_doc(title: str, obj: object) -> str:
    doc = obj.__doc__ if isinstance(obj, type) else getattr(obj, "__doc__", None)
    if not doc or not doc.strip():
        raise Drift(f"{title} has no docstring")
    return doc


def _parameters(obj: object) -> set[str] | None:
    try:
        signature = inspect.signature(obj)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    return {name for name in signature.parameters if name not in ("self", "cls")}


def _signature(name: str, obj: object) -> str:
    try:
        text = str(inspect.signature(obj))  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return name
    text = re.sub(r"\(self, |\(self\)|\(cls, |\(cls\)", lambda m: "(" if m.group(0).endswith(", ") else "()", text)
    # Annotations are strings under `from __future__ import annotations`:
    # shown as written, without the quotes.
    text = re.sub(r"(: |-> )'([^']*)'", r"\1\2", text)
    if isinstance(obj, type):
        text = re.sub(r" -> \S+$", "", text)
    return f"{name}{text}"


def _check_names(title: str, doc: str, parameters: set[str] | None, keywords_of: set[str] | None = None) -> None:
    """Each |name| of doc must be a parameter; each name= one of keywords_of
    (the parameters, or those of the class's methods too)."""
    if parameters is None:
        return
    for name in _BARS.findall(doc):
        if name not in parameters:
            raise Drift(f"{title}: the docstring names |{name}|, which the signature {sorted(parameters)} lacks")
    allowed = parameters if keywords_of is None else keywords_of
    for name in _KEYWORD.findall(doc):
        if name not in allowed:
            raise Drift(f"{title}: the docstring names {name}=, which the signature {sorted(allowed)} lacks")


def _constant_comment(module: types.ModuleType, name: str) -> str:
    """The # comment on the lines right above the module's assignment of name."""
    try:
        source = inspect.getsource(module)
    except (OSError, TypeError):
        source = ""
    lines = source.splitlines()
    for node in ast.parse(source).body if source else []:
        targets = (
            node.targets if isinstance(node, ast.Assign) else [node.target] if isinstance(node, ast.AnnAssign) else []
        )
        if any(isinstance(t, ast.Name) and t.id == name for t in targets):
            comment: list[str] = []
            index = node.lineno - 2
            while index >= 0 and lines[index].lstrip().startswith("#"):
                comment.insert(0, lines[index].lstrip()[1:].strip())
                index -= 1
            if comment:
                return " ".join(comment)
    raise Drift(f"{module.__name__}.{name} is a constant without a comment above its assignment")


def _methods(cls: type) -> list[tuple[str, object, object]]:
    """(name, what to read the signature of, what holds the docstring) of the
    public methods and properties the class defines itself."""
    out = []
    for name, raw in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(raw, property):
            out.append((name, None, raw))
        elif isinstance(raw, (staticmethod, classmethod)):
            out.append((name, getattr(cls, name), raw.__func__))
        elif inspect.isfunction(raw):
            out.append((name, raw, raw))
    return out


def _class_entry(title: str, cls: type) -> list[str]:
    doc = _own_doc(title, cls)
    methods = _methods(cls)
    is_error = issubclass(cls, BaseException)
    own_init = "__init__" in vars(cls) or "__new__" in vars(cls) or "__dataclass_fields__" in vars(cls)
    parameters = _parameters(cls) if own_init and not is_error else None
    keywords = set(parameters or ())
    for _, target, _ in methods:
        keywords |= _parameters(target) or set() if target is not None else set()
    _check_names(title, doc, parameters, keywords)
    kind = "exception" if is_error else "class"
    bases = ", ".join(b.__qualname__ for b in cls.__bases__ if b is not object)
    head = f"{kind} {_signature(cls.__name__, cls)}" if parameters is not None else f"{kind} {cls.__name__}"
    if parameters is None and bases:
        head += f"({bases})"
    out = ["```python", head, "```", "", _paragraphs(doc), ""]
    for name, target, holder in methods:
        method_doc = getattr(holder, "__doc__", None)
        if target is None:
            out += [f"#### `{cls.__name__}.{name}` (property)", ""]
        else:
            out += [f"#### `{cls.__name__}.{name}`", "", "```python", _signature(name, target), "```", ""]
        if method_doc:
            _check_names(f"{title}.{name}", method_doc, _parameters(target) if target is not None else None)
            out += [_paragraphs(method_doc), ""]
    return out


def render(modules: list[types.ModuleType]) -> str:
    described: dict[int, str] = {}
    out: list[str] = []
    for module in modules:
        exported = getattr(module, "__all__", None)
        if exported is None:
            raise Drift(f"{module.__name__} has no __all__")
        out += [f"## `{module.__name__}`", "", _paragraphs(_own_doc(module.__name__, module)), ""]
        for name in exported:
            title = f"{module.__name__}.{name}"
            if not hasattr(module, name):
                raise Drift(f"{module.__name__}.__all__ names {name}, which the module lacks")
            obj = getattr(module, name)
            out += [f"### `{title}`", ""]
            if isinstance(obj, type) or inspect.isfunction(obj):
                home = described.get(id(obj))
                if home is not None:
                    anchor = re.sub(r"[^a-z0-9_-]", "", home.lower())
                    out += [f"The same object as [`{home}`](#{anchor}).", ""]
                    continue
                described[id(obj)] = title
            if isinstance(obj, type):
                out += _class_entry(title, obj)
            elif inspect.isfunction(obj):
                doc = _own_doc(title, obj)
                _check_names(title, doc, _parameters(obj))
                out += ["```python", _signature(name, obj), "```", "", _paragraphs(doc), ""]
            else:
                out += ["```python", f"{name} = {obj!r}", "```", "", _escape(_constant_comment(module, name)), ""]
    return "\n".join(out).rstrip() + "\n"


def kit_modules() -> list[types.ModuleType]:
    """MODULES imported, after checking that they are every public submodule."""
    import ravezavod_kit

    public = {
        f"ravezavod_kit.{info.name}"
        for info in pkgutil.iter_modules(ravezavod_kit.__path__)
        if not info.name.startswith("_")
    }
    missing = sorted(public - set(MODULES) - LEFT_OUT)
    if missing:
        raise Drift(f"public submodules without a place in the reference (MODULES): {missing}")
    return [importlib.import_module(name) for name in MODULES]


# ---- MkDocs hook ------------------------------------------------------------------


def on_page_markdown(markdown: str, page, config, files) -> str:  # MkDocs' hook signature
    if MARKER not in markdown:
        return markdown
    from mkdocs.exceptions import PluginError

    try:
        return markdown.replace(MARKER, render(kit_modules()))
    except (Drift, ImportError) as error:
        raise PluginError(f"tools/docs/kit-reference.py: {error}") from None


if __name__ == "__main__":
    try:
        sys.stdout.write(render(kit_modules()))
    except Drift as error:
        sys.exit(f"kit-reference.py: {error}")
