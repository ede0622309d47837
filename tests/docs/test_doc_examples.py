"""Every Python example of README.md and docs/*.md runs, and says what it gives.

How the Markdown is read:
- Each ```python block is one test, named PAGE:LINE (the line of its fence).
  The blocks of one page build on each other: they run in order in one
  namespace per page, so a later block may use what an earlier one defined.
  Selecting a single block runs the page's earlier blocks first; after a
  block fails, the rest of its page is skipped rather than failing again.
- A comment at the end of an expression statement is checked when it is a
  Python value: `t.decrypt(token)  # b'hi'` fails unless the call gives
  b'hi'. Only the text before a first ":" is taken when the whole comment is
  not a value, so `# True: a 24-byte nonce` checks True. A comment that is
  not a value is prose and is not checked. On a print() call the comment is
  the text it must print: `print(error)  # token has expired`. Statements
  inside loops, functions and except clauses are checked the same way each
  time they run.
- An HTML comment on the line before a block (blank lines between allowed)
  steers it:
    <!-- doc-test: skip (reason) -->   the block is not run (the test is
                                        skipped with the reason)
    <!-- doc-test: needs flask httpx --> run only where these modules
                                        import; skipped otherwise
    <!-- doc-test: needs psycopg postgresql_server -->
                                        a name of PARTS is a real part the
                                        block runs against (see PARTS); the
                                        block and the page's blocks after it
                                        get it
    <!-- doc-test: output -->           (before a ```text block) the text is
                                        what the page's previous Python
                                        block printed, exactly
- Every environment variable an example names in quotes whose name holds
  "KEY" (APP_TOKEN_KEY, APP_SESSION_KEY_OLD, ...) is set to a fresh random
  key for the whole module, and restored afterwards.
"""

import ast
import contextlib
import io
import pathlib
import re
import secrets
import tokenize
from dataclasses import dataclass, field

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

if not PAGES[0].is_file():
    pytest.skip("README.md is not next to the tests", allow_module_level=True)

FENCE = re.compile(r"^(`{3,})\s*(\S*)\s*$")
DIRECTIVE = re.compile(r"^<!--\s*doc-test:\s*(.*?)\s*-->\s*$")
KEY_NAME = re.compile(r"""["']([A-Z][A-Z0-9_]*KEY[A-Z0-9_]*)["']""")


@dataclass
class Block:
    page: str
    line: int  # of the opening fence, 1-based
    language: str
    text: str
    directive: str | None


def read_blocks(path):
    """The fenced blocks of a Markdown file, each with the directive just before it."""
    lines = path.read_text(encoding="utf-8").splitlines()
    name = str(path.relative_to(ROOT))
    blocks, directive, i = [], None, 0
    while i < len(lines):
        line = lines[i]
        if match := DIRECTIVE.match(line.strip()):
            directive = match.group(1)
        elif match := FENCE.match(line.strip()):
            fence, language = match.groups()
            end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == fence), None)
            if end is None:
                raise ValueError(f"{name}:{i + 1}: a code fence that is never closed")
            blocks.append(Block(name, i + 1, language, "\n".join(lines[i + 1 : end]) + "\n", directive))
            directive, i = None, end
        elif line.strip():
            directive = None
        i += 1
    return blocks


BLOCKS = {str(p.relative_to(ROOT)): read_blocks(p) for p in PAGES}
PYTHON = [b for blocks in BLOCKS.values() for b in blocks if b.language == "python"]


def expected_value(comment):
    """The source of the Python value a trailing comment states, or None when it is prose."""
    for candidate in (comment, comment.split(":", 1)[0]):
        try:
            ast.literal_eval(candidate.strip())
        except (ValueError, SyntaxError, MemoryError, RecursionError):
            continue
        return candidate.strip()
    return None


def trailing_comments(source):
    """line number -> the text of the comment that ends that line."""
    found = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            found[token.start[0]] = token.string.lstrip("#").strip()
    return found


class Checks(ast.NodeTransformer):
    """Wraps each expression statement that ends in a checkable comment."""

    def __init__(self, comments, offset):
        self.comments = comments
        self.offset = offset  # block line -> Markdown line

    def visit_Expr(self, node):
        comment = self.comments.get(node.end_lineno)
        if not comment:
            return node
        line = ast.Constant(node.lineno + self.offset)
        value = node.value
        if isinstance(value, ast.Call) and isinstance(value.func, ast.Name) and value.func.id == "print":
            thunk = ast.Lambda(ast.arguments([], [], None, [], [], None, []), value)
            call = ast.Call(ast.Name("__doc_print__", ast.Load()), [ast.Constant(comment), line, thunk], [])
        elif (expected := expected_value(comment)) is not None:
            call = ast.Call(
                ast.Name("__doc_check__", ast.Load()), [value, ast.parse(expected, mode="eval").body, line], []
            )
        else:
            return node
        return ast.copy_location(ast.Expr(call), node)


def compile_block(block):
    tree = ast.parse(block.text, filename=block.page)
    tree = Checks(trailing_comments(block.text), block.line).visit(tree)
    tree = ast.fix_missing_locations(tree)
    ast.increment_lineno(tree, block.line)  # line numbers of the Markdown file
    return compile(tree, block.page, "exec")


def _check(got, expected, line):
    assert got == expected, f"line {line}: the example says {expected!r}, the code gives {got!r}"


def _print(expected, line, call):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        call()
    printed = out.getvalue()
    print(printed, end="")
    assert printed == expected + "\n", f"line {line}: the example says it prints {expected!r}, it prints {printed!r}"


@dataclass
class PageRun:
    namespace: dict = field(
        default_factory=lambda: {"__name__": "__doc_example__", "__doc_check__": _check, "__doc_print__": _print}
    )
    done: set = field(default_factory=set)
    failed: str | None = None
    output: dict = field(default_factory=dict)  # block line -> what it printed


RUNS = {}


@pytest.fixture(scope="module", autouse=True)
def example_keys():
    names = sorted({name for b in PYTHON for name in KEY_NAME.findall(b.text)})
    with pytest.MonkeyPatch.context() as mp:
        for name in names:
            mp.setenv(name, str(secrets.randbits(128)))
        yield names


def postgresql_server(request):
    """A real PostgreSQL server (the suite's own, on 127.0.0.1), its URL in
    DATABASE_URL, where the examples read it."""
    server = request.getfixturevalue("postgres_server")
    request.getfixturevalue("monkeypatch").setenv("DATABASE_URL", server.url())


def django_database(request):
    """A Django project whose "default" database is a SQLite file of this
    test, with the auth, contenttypes and ledger apps installed and
    migrated, as `manage.py migrate` leaves a project's."""
    import django
    from django.conf import settings
    from django.core.management import call_command
    from django.db import connections
    from django.test import override_settings

    if not settings.configured:
        settings.configure(
            DEBUG=False, SECRET_KEY="unused here", ALLOWED_HOSTS=["testserver"], DATABASES={}, USE_TZ=True
        )
        django.setup()
    apps = ["django.contrib.auth", "django.contrib.contenttypes", "ravezavod_kit.django_ledger"]
    # MD5 only to keep the test fast: the examples' make_password hashes with it.
    hashers = ["django.contrib.auth.hashers.MD5PasswordHasher"]
    overridden = override_settings(INSTALLED_APPS=apps, PASSWORD_HASHERS=hashers)
    overridden.enable()
    request.addfinalizer(overridden.disable)
    before = connections.settings.get("default")
    config = {"ENGINE": "django.db.backends.sqlite3", "NAME": str(request.getfixturevalue("tmp_path") / "app.db")}
    connections["default"].close()
    del connections["default"]
    connections.settings["default"] = connections.configure_settings({"default": config})["default"]

    def restore():
        connections["default"].close()
        del connections["default"]
        connections.settings["default"] = before

    request.addfinalizer(restore)
    call_command("migrate", database="default", verbosity=0)


# Real parts a block may need, by the name its needs directive gives.
PARTS = {"postgresql_server": postgresql_server, "django_database": django_database}


def needed(directive):
    return directive.split()[1:] if directive and directive.startswith("needs ") else []


def missing_modules(directive):
    missing = []
    for module in needed(directive):
        if module in PARTS:
            continue
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    return missing


def run_block(block, run):
    if block.line in run.done:
        return
    run.done.add(block.line)
    directive = block.directive or ""
    if directive.startswith("skip"):
        return
    if missing_modules(directive):
        return
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            exec(compile_block(block), run.namespace)  # the examples are the project's own
    except BaseException:
        run.failed = f"{block.page}:{block.line}"
        raise
    finally:
        run.output[block.line] = out.getvalue()


@pytest.mark.parametrize("block", PYTHON, ids=[f"{b.page}:{b.line}" for b in PYTHON])
def test_python_example(block, request):
    directive = block.directive or ""
    if directive.startswith("skip"):
        pytest.skip(f"marked in the page: {directive}")
    if missing := missing_modules(directive):
        pytest.skip(f"needs {', '.join(missing)}")
    run = RUNS.setdefault(block.page, PageRun())
    # The parts of this block and of the page's earlier blocks that run
    # with it, for this test (what a block ran before made stays on the
    # part it had: the servers live as long as the session).
    for earlier in BLOCKS[block.page]:
        if earlier.line > block.line:
            break
        runs = not (earlier.directive or "").startswith("skip") and not missing_modules(earlier.directive)
        if earlier.language == "python" and earlier.line not in run.done and runs:
            for part in needed(earlier.directive):
                if part in PARTS:
                    PARTS[part](request)
    for earlier in BLOCKS[block.page]:
        if earlier.line >= block.line:
            break
        if earlier.language == "python":
            if run.failed:
                break
            run_block(earlier, run)
    if run.failed:
        pytest.skip(f"an earlier example of this page failed ({run.failed})")
    run_block(block, run)


OUTPUTS = [(p, b) for p, blocks in BLOCKS.items() for b in blocks if b.directive == "output"]


@pytest.mark.parametrize("page, block", OUTPUTS, ids=[f"{b.page}:{b.line}" for _, b in OUTPUTS])
def test_printed_output(page, block, request):
    source = max(
        (b for b in BLOCKS[page] if b.language == "python" and b.line < block.line), key=lambda b: b.line, default=None
    )
    assert source is not None, f"{page}:{block.line}: an output block with no Python example before it"
    test_python_example(source, request)
    assert RUNS[page].output[source.line] == block.text, f"{page}:{block.line}: not what {page}:{source.line} prints"


def test_directives_are_known():
    """A misspelt directive would silently run or skip a block."""
    for blocks in BLOCKS.values():
        for b in blocks:
            d = b.directive
            if d is None:
                continue
            ok = (d == "output" and b.language == "text") or (
                b.language == "python" and (re.fullmatch(r"skip \(.+\)", d) or re.fullmatch(r"needs( [\w.]+)+", d))
            )
            assert ok, f"{b.page}:{b.line}: directive {d!r} before a {b.language or 'plain'} block"


def slug(heading):
    """The anchor MkDocs gives a heading (Python-Markdown's default slugify)."""
    import unicodedata

    text = unicodedata.normalize("NFKD", heading).encode("ascii", "ignore").decode("ascii")
    text = re.sub(r"[^\w\s-]", "", text).strip().lower()
    return re.sub(r"[-\s]+", "-", text)


def test_readme_links_resolve():
    """The README's links into the repository (the docs build checks the docs' own)."""
    readme = PAGES[0]
    text = readme.read_text(encoding="utf-8")
    links = re.findall(r"\]\(([^)\s]+)\)", text)
    assert links, "the README links to no file"
    broken = []
    for link in links:
        if re.match(r"[a-z]+:", link) or link.startswith("#"):
            continue
        path, _, anchor = link.partition("#")
        target = readme.parent / path
        if not target.exists():
            broken.append(link)
        elif anchor:
            headings = re.findall(r"^#{1,6}\s+(.+?)\s*$", target.read_text(encoding="utf-8"), re.M)
            if anchor not in {slug(h) for h in headings}:
                broken.append(link)
    assert not broken, f"README.md links to what does not exist: {broken}"
