#!/usr/bin/env python3
"""The reference of the companion ravezavod_kit, written at build time.

Every name in the __all__ of ravezavod_kit and of each public submodule
(MODULES) gets an entry: its signature as inspect reads it, its docstring
as Markdown (paragraphs, "- " lists, indented blocks as code, `code` and
|parameter| as inline code) and what it raises, read from its code and the
kit's code it calls (_Raises); a class also lists its fields (a dataclass:
each with the comment of its line) and the public methods and properties it
defines itself. A name that several modules export is described once, where its
class or function is defined the first time the page reaches it, and the
others point there. Before writing anything it checks what the page could
otherwise get wrong, and stops the docs build on the first fault:

- a public submodule of ravezavod_kit that MODULES neither lists nor leaves
  out on purpose (LEFT_OUT), or one without __all__;
- a name of an __all__ that the module lacks;
- an exported class or function without a docstring, or a constant without
  a comment on the lines above its assignment;
- a docstring that names a private module of the kit, which a reader can
  neither import nor find in the reference;
- a parameter a docstring names, as |name| or as name= (a keyword), that
  the signature lacks (a method's own docstring; the class docstring is
  read against the class's constructor and, for name=, its methods).

Run by MkDocs as a hook (mkdocs.yml: hooks), which puts the reference where
docs/companion-api.md holds the line MARKER; run directly, it prints it.
"""

from __future__ import annotations

import ast
import builtins
import importlib
import inspect
import pkgutil
import re
import sys
import textwrap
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
# The command line is documented by its --help and on the companion page;
# the Django app that holds DatabaseLedger's table has nothing to call
# (ravezavod_kit.django documents the ledger).
LEFT_OUT = {"ravezavod_kit.cli", "ravezavod_kit.django_ledger"}
SOURCES = Path(__file__).resolve().parents[2] / "python"

_BARS = re.compile(r"\|([A-Za-z_][A-Za-z0-9_]*)\|")
_KEYWORD = re.compile(r"(?<![\w.=])([a-z_][a-z0-9_]*)=(?![=A-Z])")


class Drift(Exception):
    """The companion's code and what its reference would say disagree."""


def _escape(text: str) -> str:
    """Docstring prose as Markdown text: no character of it is markup."""
    text = text.replace("&", "&amp;").replace("<", "&lt;")
    return re.sub(r"([\\`*_\[\]#|])", r"\\\1", text)


_INLINE = re.compile(r"(`[^`\n]+`)|\|([A-Za-z_][A-Za-z0-9_]*)\|")


def _inline(text: str) -> str:
    """Prose as Markdown: `code` kept as inline code, |name| (a parameter)
    written as inline code, everything else escaped."""
    out = []
    at = 0
    for match in _INLINE.finditer(text):
        out.append(_escape(text[at : match.start()]))
        out.append(match.group(1) or f"`{match.group(2)}`")
        at = match.end()
    out.append(_escape(text[at:]))
    return "".join(out)


def _code(lines: list[str]) -> str:
    """An indented block of a docstring as a fenced block: Python when it parses."""
    while lines and not lines[-1].strip():
        lines.pop()
    text = textwrap.dedent("\n".join(lines))
    try:
        ast.parse(text)
        language = "python"
    except SyntaxError:
        language = "text"
    return f"```{language}\n{text}\n```"


def _paragraphs(doc: str) -> str:
    """A docstring as Markdown. Blocks are parted by blank lines; a block
    indented after a blank line is code (a fenced block), a line starting
    with "- " starts a list item (lines indented under it continue the item),
    and the lines of any other block are joined into one paragraph."""
    blocks: list[str] = []
    kind: str | None = None  # "prose", "list" or "code": the block being read
    lines: list[str] = []
    items: list[list[str]] = []

    def close() -> None:
        nonlocal kind, lines, items
        if kind == "prose":
            blocks.append(_inline(" ".join(line.strip() for line in lines)))
        elif kind == "list":
            blocks.append("\n".join("- " + _inline(" ".join(part.strip() for part in item)) for item in items))
        elif kind == "code":
            blocks.append(_code(lines))
        kind, lines, items = None, [], []

    for line in inspect.cleandoc(doc).splitlines():
        indented = line.startswith(" ")
        if kind == "code" and (indented or not line.strip()):
            lines.append(line)
        elif not line.strip():
            close()
        elif kind is None and line.startswith("    "):
            kind, lines = "code", [line]
        elif line.startswith("- "):
            if kind != "list":
                close()
                kind = "list"
            items.append([line[2:]])
        elif kind == "list" and indented:
            items[-1].append(line)
        else:
            if kind != "prose":
                close()
                kind = "prose"
            lines.append(line)
    close()
    return "\n\n".join(blocks)


def _private_modules() -> set[str]:
    import ravezavod_kit

    return {info.name for info in pkgutil.iter_modules(ravezavod_kit.__path__) if info.name.startswith("_")}


def _own_doc(title: str, obj: object) -> str:
    doc = obj.__doc__ if isinstance(obj, type) else getattr(obj, "__doc__", None)
    if not doc or not doc.strip():
        raise Drift(f"{title} has no docstring")
    # A reader cannot import a private module, nor look it up here.
    private = "|".join(sorted(_private_modules()))
    named = re.search(rf"(?<![\w.])(?:ravezavod_kit\.)?(?:{private})\b|\bravezavod_kit\._\w+", doc) if private else None
    if named:
        raise Drift(f"{title}: the docstring names the private module {named.group(0)}")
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


def _field_comments(cls: type) -> dict[str, str]:
    """The # comment that ends the line of each annotated field of cls."""
    try:
        source = inspect.getsource(sys.modules[cls.__module__])
    except (KeyError, OSError, TypeError):
        return {}
    node = next(
        (node for node in ast.parse(source).body if isinstance(node, ast.ClassDef) and node.name == cls.__name__), None
    )
    if node is None:
        return {}
    comments = {}
    for line in source.splitlines()[node.lineno - 1 : node.end_lineno]:
        match = re.match(r"\s+([a-z_][a-z0-9_]*): [^#=]+(?:= [^#]+)?#\s*(.+)$", line)
        if match:
            comments[match.group(1)] = match.group(2).strip()
    return comments


def _fields(cls: type) -> list[str]:
    """A dataclass's fields, each with its type and the comment of its line."""
    fields = getattr(cls, "__dataclass_fields__", None)
    if not fields:
        return []
    comments = _field_comments(cls)
    out = []
    for name, field in fields.items():
        kind = field.type if isinstance(field.type, str) else getattr(field.type, "__name__", str(field.type))
        comment = comments.get(name)
        out.append(f"- `{name}: {kind}`" + (f": {_inline(comment)}" if comment else ""))
    return ["Fields:", "", *out, ""]


# ---- what an entry raises

# The packages whose code is read for what it raises: the kit, and the
# package of any module render() is given.
_PACKAGES = {"ravezavod_kit"}


def _is_kit(obj: object) -> bool:
    return (getattr(obj, "__module__", None) or "").split(".")[0] in _PACKAGES


def _resolve(node: ast.expr, namespace: dict[str, object], owner: type | None) -> object:
    """The object an expression of names and attributes stands for, or None."""
    if isinstance(node, ast.Name):
        if node.id in ("self", "cls") and owner is not None:
            return owner
        return namespace.get(node.id, getattr(builtins, node.id, None))
    if isinstance(node, ast.Attribute):
        if isinstance(node.value, ast.Call) and isinstance(node.value.func, ast.Name) and node.value.func.id == "super":
            base = owner.__mro__[1] if owner is not None and len(owner.__mro__) > 1 else None
            return inspect.getattr_static(base, node.attr, None) if base is not None else None
        held = _resolve(node.value, namespace, owner)
        if held is None:
            return None
        try:
            return inspect.getattr_static(held, node.attr)
        except AttributeError:
            return None
    return None


def _exception_of(obj: object) -> type[BaseException] | None:
    return obj if isinstance(obj, type) and issubclass(obj, BaseException) else None


def _function_of(obj: object) -> tuple[types.FunctionType, type | None] | None:
    """The kit function a call of obj runs (a class: its __init__ or __new__), with its class."""
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    if isinstance(obj, types.FunctionType):
        owner_name = obj.__qualname__.rpartition(".")[0]
        owner = obj.__globals__.get(owner_name) if owner_name and "." not in owner_name else None
        return (obj, owner if isinstance(owner, type) else None) if _is_kit(obj) else None
    return None


def _constructors(cls: type) -> list[tuple[types.FunctionType, type | None]]:
    found = []
    for name in ("__new__", "__init__"):
        for klass in cls.__mro__:
            if name in vars(klass):
                target = _function_of(vars(klass)[name])
                if target is not None:
                    found.append((target[0], klass))
                break
    return found


class _Raises:
    """What a kit function raises, read from its code and the kit's code it
    calls: the classes of `raise Class(...)` and of the exceptions the kit's
    helpers return to be raised (by their return annotation), less those a
    surrounding try catches. The module's own refusals are not seen here."""

    def __init__(self) -> None:
        self.memo: dict[types.FunctionType, set[type[BaseException]]] = {}

    def of(self, function: types.FunctionType, owner: type | None) -> set[type[BaseException]]:
        if function in self.memo:
            return self.memo[function]
        self.memo[function] = set()  # a call back into itself adds nothing
        try:
            tree = ast.parse(textwrap.dedent(inspect.getsource(function)))
        except (OSError, TypeError, SyntaxError):
            return set()
        found = self._walk(tree.body[0].body if tree.body else [], function.__globals__, owner)
        self.memo[function] = found
        return found

    def _walk(
        self,
        body: list[ast.stmt],
        namespace: dict[str, object],
        owner: type | None,
        handling: tuple[str | None, set[type[BaseException]]] = (None, set()),
    ) -> set[type[BaseException]]:
        """handling: in an except clause, the name it binds and what it
        caught, which a bare raise, or a raise of that name, raises again."""
        found: set[type[BaseException]] = set()
        for statement in body:
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                continue  # defined here, run elsewhere
            if isinstance(statement, (ast.Try, ast.TryStar)):
                caught: list[type[BaseException]] = []
                for handler in statement.handlers:
                    names = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
                    for name in names:
                        kind = _exception_of(_resolve(name, namespace, owner)) if name is not None else BaseException
                        if kind is not None:
                            caught.append(kind)
                inner = self._walk(statement.body, namespace, owner, handling)
                found |= {kind for kind in inner if not any(issubclass(kind, c) for c in caught)}
                for rest in (statement.orelse, statement.finalbody):
                    found |= self._walk(rest, namespace, owner, handling)
                for handler in statement.handlers:
                    names = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
                    kinds = [
                        _exception_of(_resolve(n, namespace, owner)) if n is not None else BaseException for n in names
                    ]
                    again = {kind for kind in inner if any(k is not None and issubclass(kind, k) for k in kinds)}
                    found |= self._walk(handler.body, namespace, owner, (handler.name, again))
                continue
            if isinstance(statement, ast.Raise):
                exc = statement.exc
                if exc is None or (isinstance(exc, ast.Name) and exc.id == handling[0]):
                    found |= handling[1]
                else:
                    found |= self._raised(exc, namespace, owner)
            for child in ast.iter_child_nodes(statement):
                if isinstance(child, ast.expr):
                    for node in ast.walk(child):
                        if isinstance(node, ast.Call):
                            found |= self._called(node.func, namespace, owner)
                elif isinstance(child, ast.withitem):
                    for node in ast.walk(child.context_expr):
                        if isinstance(node, ast.Call):
                            found |= self._called(node.func, namespace, owner)
                elif isinstance(child, ast.match_case):
                    found |= self._walk(child.body, namespace, owner, handling)
            for field in ("body", "orelse"):
                nested = getattr(statement, field, None)
                if isinstance(nested, list):
                    found |= self._walk(nested, namespace, owner, handling)
        return found

    def _raised(self, exc: ast.expr, namespace: dict[str, object], owner: type | None) -> set[type[BaseException]]:
        target = exc.func if isinstance(exc, ast.Call) else exc
        obj = _resolve(target, namespace, owner)
        kind = _exception_of(obj)
        if kind is not None:
            return {kind}
        called = _function_of(obj)
        if called is not None and isinstance(exc, ast.Call):
            returned = called[0].__annotations__.get("return")
            if isinstance(returned, str):  # under `from __future__ import annotations`
                returned = called[0].__globals__.get(returned, getattr(builtins, returned, None))
            kind = _exception_of(returned)
            if kind is not None:
                return {kind}
        return set()

    def _called(self, func: ast.expr, namespace: dict[str, object], owner: type | None) -> set[type[BaseException]]:
        obj = _resolve(func, namespace, owner)
        if isinstance(obj, type) and _is_kit(obj) and not issubclass(obj, BaseException):
            found: set[type[BaseException]] = set()
            for function, klass in _constructors(obj):
                found |= self.of(function, klass)
            return found
        called = _function_of(obj)
        return self.of(*called) if called is not None else set()


_RAISES = _Raises()


def _raises_line(obj: object, owner: type | None = None) -> list[str]:
    """ "Raises: ..." for a function, method or class, or nothing."""
    if isinstance(obj, type):
        kinds: set[type[BaseException]] = set()
        for function, klass in _constructors(obj):
            kinds |= _RAISES.of(function, klass)
    else:
        called = _function_of(obj)
        if called is None:
            return []
        kinds = _RAISES.of(called[0], owner or called[1])
    # A private class is named by its first public base.
    names = sorted({next(k.__name__ for k in kind.__mro__ if not k.__name__.startswith("_")) for kind in kinds})
    if not names:
        return []
    return ["Raises: " + ", ".join(f"`{name}`" for name in names), ""]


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
    out += _fields(cls)
    if not is_error:
        out += _raises_line(cls)
    for name, target, holder in methods:
        method_doc = getattr(holder, "__doc__", None)
        if target is None:
            out += [f"#### `{cls.__name__}.{name}` (property)", ""]
        else:
            out += [f"#### `{cls.__name__}.{name}`", "", "```python", _signature(name, target), "```", ""]
        if method_doc:
            _check_names(f"{title}.{name}", method_doc, _parameters(target) if target is not None else None)
            out += [_paragraphs(method_doc), ""]
        out += _raises_line(holder, cls)
    return out


def render(modules: list[types.ModuleType]) -> str:
    _PACKAGES.update(module.__name__.split(".")[0] for module in modules)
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
                out += _raises_line(obj)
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
