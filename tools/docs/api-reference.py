#!/usr/bin/env python3
"""The reference part of docs/python-api.md, written at build time.

Signatures come from the type stub (python/ravezavod-stubs/__init__.pyi), the text from the
installed module's own docstrings, so the page says what the module says.
Before writing anything it checks that the two agree: every class and method
the stub declares exists in the module, and each one's parameter names (as
the module's __text_signature__ gives them) are the stub's. A difference
stops the docs build.

Run by MkDocs as a hook (mkdocs.yml: hooks), which puts the reference where
docs/python-api.md holds the line MARKER; run directly, it prints it.
"""

from __future__ import annotations

import ast
import inspect
import re
import sys
from pathlib import Path

MARKER = "<!-- api-reference -->"
STUB = Path(__file__).resolve().parents[2] / "python" / "ravezavod-stubs" / "__init__.pyi"


class Drift(Exception):
    """The stub and the installed module disagree."""


def _escape(text: str) -> str:
    """Docstring prose as Markdown text: no character of it is markup."""
    text = text.replace("&", "&amp;").replace("<", "&lt;")
    return re.sub(r"([\\`*_\[\]#|])", r"\\\1", text)


def _paragraphs(doc: str | None) -> str:
    """A docstring's paragraphs, each joined into one line of Markdown."""
    if not doc:
        raise Drift("a documented object has no docstring")
    blocks = [" ".join(line.strip() for line in block.splitlines()) for block in inspect.cleandoc(doc).split("\n\n")]
    return "\n\n".join(_escape(block) for block in blocks if block)


def _stub_parameters(function: ast.FunctionDef) -> list[str]:
    names = [a.arg for a in function.args.posonlyargs + function.args.args + function.args.kwonlyargs]
    return [name for name in names if name not in ("self", "cls")]


def _runtime_parameters(obj: object) -> list[str]:
    text = getattr(obj, "__text_signature__", None)
    if not text:
        raise Drift(f"{obj!r} has no __text_signature__")
    text = text.replace("$self", "self").replace("$cls", "cls")
    signature = inspect.Signature.from_callable(eval(f"lambda {text[1:-1]}: None"))  # eval: the module's own text
    return [name for name in signature.parameters if name not in ("self", "cls")]


def _signature(name: str, function: ast.FunctionDef) -> str:
    """`name(params) -> returns` from the stub, without self/cls."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = []
    for index, (arg, default) in enumerate(zip(positional, defaults, strict=True)):
        if arg.arg in ("self", "cls"):
            continue
        part = arg.arg + (f": {ast.unparse(arg.annotation)}" if arg.annotation else "")
        if default is not None:
            part += f" = {ast.unparse(default)}"
        parts.append(part)
        if args.posonlyargs and index == len(args.posonlyargs) - 1:
            parts.append("/")
    returns = f" -> {ast.unparse(function.returns)}" if function.returns and function.name != "__new__" else ""
    return f"{name}({', '.join(parts)}){returns}"


def _check(title: str, function: ast.FunctionDef, target: object) -> None:
    stub_names, runtime_names = _stub_parameters(function), _runtime_parameters(target)
    if stub_names != runtime_names:
        raise Drift(f"{title}: the stub's parameters {stub_names} are not the module's {runtime_names}")


def render() -> str:
    import ravezavod

    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    if sorted(c.name for c in classes) != sorted(ravezavod.__all__):
        raise Drift(f"the stub declares {[c.name for c in classes]}, the module exports {ravezavod.__all__}")

    out = [f"Module `ravezavod` (from `{Path(ravezavod.__file__).name}`):", "", _paragraphs(ravezavod.__doc__), ""]
    for cls in classes:
        runtime = getattr(ravezavod, cls.name)
        functions = [node for node in cls.body if isinstance(node, ast.FunctionDef)]
        out += [f"### `{cls.name}`", ""]
        for function in functions:
            if function.name == "__new__":
                _check(cls.name, function, runtime)
                out += ["```python", _signature(cls.name, function), "```", ""]
        out += [_paragraphs(runtime.__doc__), ""]
        constants = [
            node.target.id
            for node in cls.body
            if isinstance(node, ast.AnnAssign)
            and isinstance(node.target, ast.Name)
            and ast.unparse(node.annotation) == f"ClassVar[{cls.name}]"
        ]
        if constants:
            out += ["| member | `int(member)` |", "|---|---:|"]
            for constant in constants:
                if not hasattr(runtime, constant):
                    raise Drift(f"the stub declares {cls.name}.{constant}; the module has none")
                out.append(f"| `{cls.name}.{constant}` | {int(getattr(runtime, constant))} |")
            out.append("")
            facts = []
            if "__int__" in {f.name for f in functions}:
                facts.append("`int()` gives the number above")
            if getattr(runtime, "__hash__", object()) is None:
                facts.append("members compare with `==` and `!=` and are unhashable (no dict keys, no sets)")
            if facts:
                out += ["Of a member: " + "; ".join(facts) + ".", ""]
        for function in functions:
            if function.name.startswith("__"):
                continue
            title = f"{cls.name}.{function.name}"
            target = getattr(runtime, function.name, None)
            if target is None:
                raise Drift(f"the stub declares {title}; the module has none")
            _check(title, function, target)
            out += [f"#### `{function.name}`", "", "```python", _signature(title, function), "```", ""]
            out += [_paragraphs(target.__doc__), ""]
    return "\n".join(out).rstrip() + "\n"


# ---- MkDocs hook ------------------------------------------------------------------


def on_page_markdown(markdown: str, page, config, files) -> str:  # MkDocs' hook signature
    if MARKER not in markdown:
        return markdown
    from mkdocs.exceptions import PluginError

    try:
        return markdown.replace(MARKER, render())
    except (Drift, ImportError) as error:
        raise PluginError(f"tools/docs/api-reference.py: {error}") from None


if __name__ == "__main__":
    try:
        sys.stdout.write(render())
    except Drift as error:
        sys.exit(f"api-reference.py: {error}")
