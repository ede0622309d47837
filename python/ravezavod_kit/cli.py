"""The `ravezavod` command line: keygen, encrypt, decrypt, inspect, rotate.

Keys are never given on the command line, so they never appear in the
process list or in shell history: they come from an environment variable
named by --key-env (decimal text, as Tarnwell's key_env reads it), a key
file (--key-file) or a key directory (--key-dir, made and rotated by
`ravezavod keys`). Tokens, which are bearer credentials too, are
read from standard input (one token; spaces, tabs, CRs and LFs around it
are ignored, nothing else).
decrypt and rotate tell a token's backend by its nonce unless --backend
names one.

Standard input is read up to one byte past the most a command can take
(16384 bytes of data; a token of at most 32768 bytes, the most the module
looks at, with up to 1024 bytes of those blanks around it), so a huge or
endless input is refused at once.

Exit status: 0 on success, 1 when a token or an input is refused (the
reason on standard error, nothing on standard output), 2 for bad usage
(argparse's message, naming the option) and for keys that do not load: a
key variable that is unset or holds no key, a key file or key directory
that is missing or refused, `keys` given a path that is not a directory
(configuration, not the token), 130 when interrupted
(Ctrl-C) and 141 when standard output is a pipe that was closed: 128 +
SIGPIPE, the status a shell reports for cat or printf in the same place.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

from ravezavod import Tarnwell

from . import generate_key
from ._backends import BACKENDS, DEFAULT_BACKEND, backend_name
from ._errors import KeyDirectoryError
from ._keys.command import Once, add_allow_option, add_key_sources, add_keys_command, file_ring, files_ring, minting_key
from ._keys.env import key_env_refusal, looks_like_key
from ._keys.ring import Keyring
from ._token import MAX_PLAINTEXT_LEN as MAX_DATA_LEN
from ._token import MAX_PURPOSE_LEN, MAX_TOKEN_LEN, NONCE_BACKENDS, inspect, split_token

MAX_EXPIRES_AT = 2**64 - 1  # whole Unix seconds, as the token holds them

# Room for the whitespace stripped around a token (a line end, a pasted
# indent); the longest text the module looks at is MAX_TOKEN_LEN bytes.
TOKEN_WHITESPACE = 1024
MAX_TOKEN_INPUT = MAX_TOKEN_LEN + TOKEN_WHITESPACE

EXIT_INTERRUPTED = 130  # 128 + SIGINT
EXIT_PIPE_CLOSED = 141  # 128 + SIGPIPE


class Refusal(Exception):
    """An input the tool turns down: exit status 1 with this message."""


class BadKey(Exception):
    """A key variable that is unset or holds no key: exit status 2 with this message."""


# ---- option values: a bad one is a usage error (exit status 2) naming the option


def _whole_number(text: str) -> int:
    try:
        return int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def _expiry(value: int, text: str) -> int:
    if value <= int(time.time()):
        raise argparse.ArgumentTypeError(
            f"must be later than the current time (for a lifetime of N seconds, use --expires-in N): {text!r}"
        )
    if value > MAX_EXPIRES_AT:
        raise argparse.ArgumentTypeError(
            f"ends after the latest expiry a token holds ({MAX_EXPIRES_AT} Unix seconds): {text!r}"
        )
    return value


def _expires_at(text: str) -> int:
    return _expiry(_whole_number(text), text)


def _expires_in(text: str) -> int:
    """The expiry this many seconds from now, in Unix seconds."""
    seconds = _whole_number(text)
    if seconds < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    now = int(time.time())
    at = _expiry(now + seconds, text)
    if seconds > now:
        raise argparse.ArgumentTypeError(
            "is more seconds than the Unix time now, so it reads as an expiry, a Unix time "
            f"(for a token that expires at that time, use --expires-at): {text!r}"
        )
    return at


def _utf8(text: str) -> bytes:
    # Arguments that are not UTF-8 reach Python with lone surrogates.
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise argparse.ArgumentTypeError(f"not UTF-8 text: {text!r}") from None


def _purpose(text: str) -> str:
    size = len(_utf8(text))
    if size == 0:
        raise argparse.ArgumentTypeError('must not be empty (leave the option out for the default, "session")')
    if size > MAX_PURPOSE_LEN:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_PURPOSE_LEN} bytes of UTF-8, not {size}")
    return text


def _variable_name(text: str) -> str:
    _utf8(text)
    if not text or "=" in text:
        looks = looks_like_key(text)
        if looks is not None:
            raise argparse.ArgumentTypeError(f"not an environment variable name; it looks like a key ({looks})")
        raise argparse.ArgumentTypeError(f"not an environment variable name: {text!r}")
    return text


# ---- what the commands read


def _tarnwell(backend: str, name: str) -> Tarnwell:
    try:
        return Tarnwell(BACKENDS[backend], key_env=name)
    except ValueError:
        # The module says only that the value is invalid; the cause is told here.
        raise BadKey(key_env_refusal("--key-env", name)) from None


def _read_stdin(what: str, limit: int, too_long: str) -> bytes:
    """Standard input, refused with `too_long` once it holds more than `limit` bytes.

    Reads the descriptor itself, never more than `limit` + 1 bytes: a
    buffered reader would fetch a buffer's worth beyond them."""
    if sys.stdin.isatty():
        sys.stderr.write(f"ravezavod: reading {what} from standard input (end with Ctrl-D)\n")
        sys.stderr.flush()
    data = bytearray()
    fd = sys.stdin.fileno()
    while len(data) <= limit:
        chunk = os.read(fd, limit + 1 - len(data))
        if not chunk:
            return bytes(data)
        data += chunk
    raise Refusal(too_long)


def _read_token() -> str:
    raw = _read_stdin(
        "the token",
        MAX_TOKEN_INPUT,
        f"standard input exceeds the {MAX_TOKEN_INPUT}-byte limit for a token "
        f"({MAX_TOKEN_LEN} bytes and {TOKEN_WHITESPACE} of whitespace around it)",
    )
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Refusal("the token on standard input is not UTF-8 text") from None
    # A token holds no whitespace; the line end of `echo` or a file is dropped.
    return text.strip(" \t\r\n")


def _told_backend(token: str) -> str | None:
    """The backend a token's nonce length names; None for text that names none."""
    try:
        nonce = split_token(token)[0]
    except ValueError:
        return None
    backend = NONCE_BACKENDS.get(len(nonce))
    return None if backend is None else backend_name(backend)


# ---- the commands


def _keygen(args: argparse.Namespace) -> bytes:
    return f"{generate_key()}\n".encode("ascii")


def _encrypt(args: argparse.Namespace) -> bytes:
    tarnwell = minting_key(args) or _tarnwell(args.backend or DEFAULT_BACKEND, args.key_env)
    data = _read_stdin("the data", MAX_DATA_LEN, f"the data on standard input exceeds the {MAX_DATA_LEN}-byte limit")
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refusal(f"the data on standard input is not UTF-8 text (byte {error.start})") from None
    # --expires-in has been turned into the time it names, in expires_at.
    return (tarnwell.encrypt(data, expires_at=args.expires_at, purpose=args.purpose) + "\n").encode("ascii")


def _keyring_and_token(args: argparse.Namespace) -> tuple[Keyring, str]:
    # The keys are read before standard input: a missing one is said at once.
    backend = args.backend or DEFAULT_BACKEND
    from_files = file_ring(args, args.backend)
    if from_files is not None:
        token = _read_token()
        told = _told_backend(token)
        if args.key_file and args.backend is None and told is not None and told != backend:
            return files_ring(args, told), token  # a file holding just a key: the token's backend
        return from_files[0], token
    tarnwells = [_tarnwell(backend, name) for name in args.key_env]
    token = _read_token()
    if args.backend is None:
        told = _told_backend(token)
        # Text whose backend cannot be told goes to the default one, which
        # refuses it as the module does.
        if told is not None and told != backend:
            backend = told
            tarnwells = [_tarnwell(backend, name) for name in args.key_env]
    return Keyring((tarnwell, BACKENDS[backend]) for tarnwell in tarnwells), token


def _decrypt(args: argparse.Namespace) -> bytes:
    ring, token = _keyring_and_token(args)
    if args.purpose is None:
        return ring.decrypt(token)
    return ring.decrypt_for(token, args.purpose)


def _rotate(args: argparse.Namespace) -> bytes:
    ring, token = _keyring_and_token(args)
    return (ring.rotate(token, args.purpose) + "\n").encode("ascii")


def _inspect(args: argparse.Namespace) -> bytes:
    # The keys, when given, are read before standard input.
    from_files = file_ring(args, args.backend)
    token = _read_token()
    info = inspect(token)
    document: dict[str, object] = {
        "authenticated": False,
        "backend": backend_name(info.backend),
        "purpose": info.purpose,
        "expires_at": info.expires_at,
        "payload_length": info.payload_length,
    }
    if from_files is not None:
        ring, keys = from_files
        if args.key_file and args.backend is None:
            ring = files_ring(args, backend_name(info.backend))
        # Authenticated: it opens for the purpose it claims (or is refused, status 1).
        index = ring._opening(token, info.purpose)[1]
        document["authenticated"] = True
        if keys is not None:
            document["key_id"], document["key_state"] = keys[index].id, keys[index].state
    return (json.dumps(document) + "\n").encode("ascii")


def _version() -> str:
    """The installed distribution's version; a module run from a source tree has none."""
    import importlib.metadata  # a fifth of the command's start-up: only --version needs it

    try:
        return importlib.metadata.version("ravezavod")
    except importlib.metadata.PackageNotFoundError:
        return "(version unknown: not installed)"


class _VersionAction(argparse.Action):
    # Looks the version up only when asked: the lookup searches the path for
    # the distribution's metadata.
    def __init__(
        self,
        option_strings: Sequence[str],
        dest: str = argparse.SUPPRESS,
        default: Any = argparse.SUPPRESS,
        help: str | None = None,
    ) -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> None:
        sys.stdout.write(f"{parser.prog} {_version()}\n")
        sys.stdout.flush()
        parser.exit()


KEY_SOURCES = (
    "Keys come from one source, never from the command line: --key-env NAME (an environment "
    "variable holding the key in decimal), --key-file PATH (a key file, or a file holding just the "
    "decimal key) or --key-dir DIR (a key directory, see `ravezavod keys`)."
)
STDIN_RULES = (
    f"{KEY_SOURCES} The token is read from standard input: one token, spaces, tabs and line ends around it ignored."
)
DATA_RULE = f"UTF-8 text of at most {MAX_DATA_LEN} bytes"
PURPOSE_RULE = f"UTF-8, 1 to {MAX_PURPOSE_LEN} bytes"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="ravezavod",
        allow_abbrev=False,  # --key must not pass for --key-env
        description="Mint, open, inspect and rotate ravezavod tokens, and keep key directories "
        f"(ravezavod keys). {KEY_SOURCES}",
        epilog="Exit status: 0 success, 1 refused (reason on stderr), 2 bad usage or keys that do not "
        "load (a key variable unset or holding no key; a key file or key directory missing or refused; "
        "a path that is not a directory), 130 interrupted, 141 output pipe closed.",
    )
    parser.add_argument("--version", action=_VersionAction, help="print the version and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(
        name: str, help: str, description: str, run: Callable[[argparse.Namespace], bytes]
    ) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=description, allow_abbrev=False)
        sub.set_defaults(run=run)
        return sub

    def key_options(sub: argparse.ArgumentParser, many: str | None) -> None:
        source = sub.add_mutually_exclusive_group(required=True)
        if many:
            source.add_argument(
                "--key-env",
                metavar="NAME",
                action="append",
                type=_variable_name,
                help=f"environment variable holding a key in decimal; repeat for a keyring ({many})",
            )
            sub.add_argument(
                "--backend", choices=BACKENDS, help="AEAD of every key given (default: the one the token's nonce names)"
            )
        else:
            source.add_argument(
                "--key-env",
                metavar="NAME",
                type=_variable_name,
                action=Once,
                help="environment variable holding the key in decimal",
            )
            sub.add_argument(
                "--backend",
                choices=BACKENDS,
                help=f"AEAD of the token (default {DEFAULT_BACKEND}); a key directory names its own",
            )
        add_key_sources(source, many=bool(many))
        add_allow_option(sub)

    command(
        "keygen",
        help="print a new random 128-bit key in decimal",
        run=_keygen,
        description="Print a new random 128-bit key in decimal, for the variable a --key-env names "
        "(without the line end: KEY=$(ravezavod keygen)) or a file --key-file reads. "
        "Key directories make their own keys (ravezavod keys init).",
    )

    sub = command(
        "encrypt",
        help="mint a token from the data on standard input",
        run=_encrypt,
        description=f"Mint a token from the data on standard input ({DATA_RULE}, every byte "
        f"kept, newlines included) and write it and a newline to standard output. {KEY_SOURCES} "
        "A key directory mints under its primary key.",
    )
    key_options(sub, many=None)
    sub.add_argument("--purpose", type=_purpose, help=f'purpose label, {PURPOSE_RULE} (default "session")')
    expiry = sub.add_mutually_exclusive_group()
    expiry.add_argument(
        "--expires-at",
        metavar="UNIX_SECONDS",
        type=_expires_at,
        help="expiry as whole Unix seconds, later than now (a lifetime goes to --expires-in)",
    )
    expiry.add_argument(
        "--expires-in",
        metavar="SECONDS",
        type=_expires_in,
        dest="expires_at",
        help="expiry this many seconds from now (at least 1; a Unix time goes to --expires-at)",
    )

    sub = command(
        "decrypt",
        help="open the token on standard input, write its data to standard output",
        run=_decrypt,
        description="Open the token on standard input and write its data, exactly as it was "
        f"minted ({DATA_RULE}), to standard output. {STDIN_RULES} With several keys, "
        "the token opens under the first that authenticates it.",
    )
    key_options(sub, many="each is tried in order")
    sub.add_argument("--purpose", type=_purpose, help=f'expected purpose, {PURPOSE_RULE} (default "session")')

    sub = command(
        "inspect",
        help="print what the token on standard input claims, as JSON, NOT AUTHENTICATED",
        run=_inspect,
        description="Print the backend, purpose, expiry and payload length the token on standard "
        "input claims, as one line of JSON, read without a key: NOT AUTHENTICATED, anyone can write "
        "any of them into a token. The token is read from standard input: one token, spaces, tabs "
        "and line ends around it ignored. With --key-dir or --key-file the token must open for the "
        "purpose it claims (refused otherwise) and is shown as authenticated, with the id and state "
        "of the directory's key that opened it.",
    )
    source = sub.add_mutually_exclusive_group()
    add_key_sources(source, many=True)
    sub.add_argument(
        "--backend",
        choices=BACKENDS,
        help="AEAD of key files that hold just a key (default: the one the token's nonce names)",
    )
    add_allow_option(sub)

    sub = command(
        "rotate",
        help="re-mint the token on standard input under the first key (same purpose, expiry)",
        run=_rotate,
        description="Open the token on standard input with any of the keys and mint it again "
        "under the first one, with the same data, purpose, expiry and backend; write the new token and "
        f"a newline to standard output. {STDIN_RULES} An expired token stays refused.",
    )
    key_options(sub, many="the first one mints, each opens")
    sub.add_argument(
        "--purpose", type=_purpose, default="session", help=f'expected purpose, {PURPOSE_RULE} (default "session")'
    )
    add_keys_command(commands)
    return parser


def _refused(message: str, status: int = 1) -> int:
    # UTF-8 whatever the locale: three of the module's messages hold an em dash.
    sys.stderr.buffer.write(f"ravezavod: {message}\n".encode("utf-8", "backslashreplace"))
    sys.stderr.flush()
    return status


def _run(argv: Sequence[str] | None) -> int:
    args = _parser().parse_args(argv)
    try:
        output: bytes = args.run(args)
    except BadKey as problem:
        return _refused(str(problem), status=2)
    except Refusal as refusal:
        return _refused(str(refusal))
    except KeyDirectoryError as error:
        _refused(str(error))
        return 2  # a key directory or key file that does not load: configuration
    except (ValueError, OverflowError) as error:
        notes = "".join(f" ({note})" for note in getattr(error, "__notes__", ()))
        return _refused(f"{error}{notes}")
    # Written only once the whole result exists: a refusal leaves no output.
    sys.stdout.buffer.write(output)
    sys.stdout.buffer.flush()
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _run(argv)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # Nobody reads standard output any more. Point it at /dev/null so
        # that the interpreter's last flush at exit finds nothing to complain
        # of, and end as a tool killed by SIGPIPE is seen to end.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_PIPE_CLOSED
