"""Why an environment variable holds no key, in one line, for the places
where the kit takes a variable's name (--key-env, RAVEZAVOD_KEY_ENVS).

The module refuses a key_env with one fixed message, "the value of key_env
is invalid", whatever the cause. Here the variable is read again and the
cause is told as a phrase: the kind of fault, never a character of the
value. Neither is the name shown when it looks like a key rather than a
variable's name (all digits, or longer than any variable's name in the
environment): a key pasted where its variable's name belongs would
otherwise be printed into a log.
"""

from __future__ import annotations

import os
import re

MAX_KEY = 2**128 - 1

UNSET = "the environment variable is not set"
NO_KEY = "the variable does not hold a key (a whole number from 0 to 2**128 - 1, in decimal)"

# The module's own reading: an optional "+", then ASCII digits only.
_DECIMAL = re.compile(rb"\+?[0-9]+")
_HEX_PREFIXED = re.compile(rb"0[xX][0-9a-fA-F]+")
# A key printed in hex: 32 digits, fewer with leading zeros dropped.
_HEX_RUN = re.compile(rb"[0-9a-fA-F]{16,}")
_BLANKS = b" \t\r\n"


def _is_key(value: bytes) -> bool:
    return _DECIMAL.fullmatch(value) is not None and int(value) <= MAX_KEY


def _fault_of_text(text: bytes) -> str:
    """What keeps text, trimmed of blanks, from being a key."""
    if not text:
        return "the value is blank: spaces, tabs or line ends only"
    if text.startswith(b"-"):
        return "the value is negative; a key is a whole number from 0 to 2**128 - 1"
    if _DECIMAL.fullmatch(text):
        return "the value is above 2**128 - 1, the largest key"
    if _HEX_PREFIXED.fullmatch(text) or _HEX_RUN.fullmatch(text):
        return "the value looks hexadecimal; the key is read in decimal (str(key))"
    return "the value holds characters other than the decimal digits 0-9"


def key_env_cause(name: str) -> str | None:
    """Why the variable |name| holds no key, as a phrase (UNSET when it is
    not set); None when it holds one now."""
    if not name:
        return "an empty name names no environment variable"
    if "\0" in name:
        return "no environment variable's name holds a NUL character"
    if "=" in name:
        return 'no environment variable\'s name holds "="'
    try:
        value = os.environb.get(os.fsencode(name))
    except UnicodeError:  # a lone surrogate no file system encoding takes
        return UNSET
    if value is None:
        return UNSET
    if not value:
        return "the environment variable is set but empty"
    try:
        value.decode("utf-8")
    except UnicodeDecodeError:
        return "the value is not UTF-8 text"
    if _is_key(value):
        return None
    line = value.removesuffix(b"\r\n") if value.endswith(b"\r\n") else value.removesuffix(b"\n")
    if line != value and _is_key(line):
        return (
            "the value ends with a line end (as `ravezavod keygen > FILE` writes it); "
            "the variable must hold the decimal digits alone"
        )
    trimmed = value.strip(_BLANKS)
    if _is_key(trimmed):
        return "the value has spaces, tabs or line ends around the key; the variable must hold the decimal digits alone"
    return _fault_of_text(trimmed)


def looks_like_key(name: str) -> str | None:
    """Why |name| looks like a key rather than a variable's name (a phrase),
    or None when it can be shown."""
    if name.isascii() and name.isdigit():
        return "all digits"
    if len(name) > max(map(len, os.environ), default=0):
        return "longer than any variable's name in the environment"
    return None


def shown_name(name: str) -> str:
    """The name as a message shows it: as given when it is printable, else
    as repr() writes it, on one line either way."""
    return name if name.isprintable() and name.strip() == name and name else repr(name)


def key_env_refusal(place: str, name: str) -> str:
    """One line saying why the variable |name|, given at |place| (an option
    or a setting), gave no key: "PLACE NAME: the cause"."""
    looks = looks_like_key(name)
    if looks is not None:
        return (
            f"{place}: the name given looks like a key ({looks}), not like the name of an environment "
            "variable, and is not shown; give the name of the variable that holds the key"
        )
    cause = key_env_cause(name)
    if cause is None:
        # Set to a key since the module read it: the environment is being changed.
        cause = "the environment variable changed while it was read"
    if cause == UNSET:
        return f"{place} {shown_name(name)}: the variable is not set"
    return f"{place} {shown_name(name)}: {NO_KEY}: {cause}"
