"""The Tarnwell class: key intake, encrypt, decrypt and decrypt_for."""

import base64
import ctypes
import inspect
import random
import sys
import time
from decimal import Decimal
from fractions import Fraction

import pytest

from ravezavod import Backend, Tarnwell

from support.tokens import (
    CONFLICTING_KEY,
    EMPTY_PURPOSE,
    EXPIRED,
    INVALID_BASE64,
    INVALID_KEY_ENV,
    INVALID_TOKEN,
    KEY,
    MISSING_KEY,
    NEGATIVE_KEY,
    PLAINTEXT_TOO_LONG,
    PURPOSE_TOO_LONG,
    TAMPERED,
    TOO_LARGE_KEY,
    WRONG_PURPOSE,
    ZERO_EXPIRY,
    b64,
)

NONCE_LEN = {0: 12, 1: 24}  # by int(backend)

# Interpreters whose ints can be exported digit by digit (30-bit digits,
# little-endian): the module converts keys itself there and owns the
# negative-key message. Elsewhere the interpreter's own refusal stands.
EXPORTS_DIGITS = (
    sys.version_info >= (3, 14)
    and sys.int_info.bits_per_digit == 30
    and sys.int_info.sizeof_digit == 4
    and sys.byteorder == "little"
)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


def segments(token):
    return [base64.urlsafe_b64decode(part) for part in token.split(".")]


def join(nonce, context, sealed):
    return ".".join(b64(part) for part in (nonce, context, sealed))


def encoded_len(n):
    return 4 * ((n + 2) // 3)


def raises_core(message, fn, *args, **kwargs):
    with pytest.raises(ValueError) as info:
        fn(*args, **kwargs)
    assert info.value.args == (message,)


def with_note(exc_info, param):
    assert exc_info.value.__notes__ == [f"while processing '{param}'"]


# ============================================================ construction


KEY_VALUES = [
    (0, "0"),
    (1, "1"),
    (False, "0"),
    (True, "1"),
    (MyInt(12345), "12345"),
    (Index(2**100 + 7), str(2**100 + 7)),
    (2**30 - 1, str(2**30 - 1)),
    (2**30, str(2**30)),
    (2**60 + 1, str(2**60 + 1)),
    (2**63, str(2**63)),
    (2**64 - 1, str(2**64 - 1)),
    (2**64, str(2**64)),
    (2**120, str(2**120)),
    (2**127, str(2**127)),
    (2**128 - 1, str(2**128 - 1)),
    (KEY, str(KEY)),
]


@pytest.mark.parametrize("key, decimal", KEY_VALUES, ids=[t for _, t in KEY_VALUES])
def test_direct_key_and_environment_key_meet(backend, env_var, key, decimal):
    direct = Tarnwell(backend, key=key)
    from_env = Tarnwell(backend, key_env=env_var(decimal))
    assert from_env.decrypt(direct.encrypt(b"direct")) == b"direct"
    assert direct.decrypt(from_env.encrypt(b"env")) == b"env"


@pytest.mark.parametrize(
    "key_a, key_b",
    [(0, 2**127), (1, 2**64 + 1), (5, 2**120 + 5), (1, 2**30), (2**128 - 1, 2**128 - 1 - 2**120), (0, 1)],
)
def test_distinct_keys_do_not_read_each_other(backend, key_a, key_b):
    token = Tarnwell(backend, key=key_a).encrypt(b"x")
    raises_core(TAMPERED, Tarnwell(backend, key=key_b).decrypt, token)


@pytest.mark.parametrize("key", [2**128, 2**128 + 1, 2**129, 2**200, 2**1000, Index(2**128)])
def test_key_above_128_bits_overflows(key):
    with pytest.raises(OverflowError) as info:
        Tarnwell(Backend.AES256_GCM, key=key)
    assert info.value.args == (TOO_LARGE_KEY,)
    with_note(info, "key")


@pytest.mark.parametrize("key", [-1, -(2**64), -(2**128), -(2**200), Index(-1)])
def test_negative_key_is_refused(key):
    with pytest.raises((ValueError, OverflowError)) as info:
        Tarnwell(Backend.XCHACHA20_POLY1305, key=key)
    with_note(info, "key")
    if EXPORTS_DIGITS:
        assert type(info.value) is ValueError
        assert info.value.args == (NEGATIVE_KEY,)


@pytest.mark.parametrize("key", [1.0, 1.5, "1", b"1", 1j, Decimal(1), Fraction(1), [1]])
def test_key_without_integer_value_is_a_type_error(key):
    with pytest.raises(TypeError) as info:
        Tarnwell(Backend.AES256_GCM, key=key)
    with_note(info, "key")


ENV_VALID = [
    ("0", 0),
    ("+0", 0),
    ("+1", 1),
    ("007", 7),
    ("0" * 49 + "7", 7),
    (str(2**128 - 1), 2**128 - 1),
    ("+" + "0" * 20 + str(2**128 - 1), 2**128 - 1),
    (str(KEY), KEY),
]


@pytest.mark.parametrize("text, key", ENV_VALID, ids=[t[:12] for t, _ in ENV_VALID])
def test_environment_values_accepted(backend, env_var, text, key):
    token = Tarnwell(backend, key=key).encrypt(b"x")
    assert Tarnwell(backend, key_env=env_var(text)).decrypt(token) == b"x"


ENV_INVALID = [
    "",
    "+",
    "-",
    "-0",
    "-1",
    "++1",
    "+-1",
    "1+",
    " 1",
    "1 ",
    "\t1",
    "1\n",
    "1_000",
    "0x10",
    "1e3",
    "1.0",
    "\u0661\u0662\u0663",
    "\uff11\uff12",
    "\u00b2",
    "\U0001d7cf",
    str(2**128),
    str(2**128 - 1) + "0",
    "9" * 40,
    b"\xff1",
    b"1\xff",
    b"\xc2\xb2",
]


@pytest.mark.parametrize("value", ENV_INVALID, ids=[ascii(v) for v in ENV_INVALID])
def test_environment_values_refused(env_var, value):
    raises_core(INVALID_KEY_ENV, Tarnwell, Backend.AES256_GCM, key_env=env_var(value))


# Values a person puts in a key variable by mistake: the refusal is the
# module's one ValueError, whatever the cause, with nothing added to it (the
# companion says the cause, where it has the variable's name).
KEY_ENV_MISTAKES = [
    "",
    str(KEY) + "\n",  # a Secret made from `keygen > file`
    str(KEY) + "\r\n",
    " " + str(KEY),
    str(KEY) + "\n\n",
    "\t" + str(KEY) + " ",
    "0x2a",
    "0X2A\n",
    format(KEY, "x").rjust(32, "0"),
    "12a",
    "1_000",
    "1e3",
    "\u0661\u0662",
    "-5",
    str(2**128),
    "+" + "9" * 40,
    b"1\xff",
]


@pytest.mark.parametrize("value", KEY_ENV_MISTAKES, ids=[ascii(v) for v in KEY_ENV_MISTAKES])
def test_a_refused_key_env_is_the_bare_message(env_var, value):
    with pytest.raises(ValueError) as info:
        Tarnwell(Backend.AES256_GCM, key_env=env_var(value))
    assert type(info.value) is ValueError and info.value.args == (INVALID_KEY_ENV,)
    assert not hasattr(info.value, "__notes__")
    assert info.value.__cause__ is None


@pytest.mark.parametrize("name", ["UNSET", "", "A=B", "A\x00B"], ids=["unset", "empty name", "equals sign", "NUL"])
def test_a_refused_key_env_name_is_the_bare_message(unset_var, name):
    name = unset_var if name == "UNSET" else name
    with pytest.raises(ValueError) as info:
        Tarnwell(Backend.XCHACHA20_POLY1305, key_env=name)
    assert info.value.args == (INVALID_KEY_ENV,)
    assert not hasattr(info.value, "__notes__")


def test_environment_names_refused(env_var, unset_var):
    set_name = env_var("1")
    # No variable is named with "=": the entry "NAME=TAIL=5" is the variable
    # NAME, and the name "NAME=TAIL" must not read its "5".
    holds_tail, holds_equals = env_var("TAIL=5"), env_var("=5")
    for name in (
        unset_var,
        "",
        set_name + "\x00",
        set_name + "\x00tail",
        set_name.lower(),
        holds_tail + "=TAIL",
        holds_equals + "=",
    ):
        raises_core(INVALID_KEY_ENV, Tarnwell, Backend.AES256_GCM, key_env=name)
    token = Tarnwell(Backend.AES256_GCM, key=1).encrypt(b"x")
    assert Tarnwell(Backend.AES256_GCM, key_env=MyStr(set_name)).decrypt(token) == b"x"


def test_environment_is_read_once_at_construction(backend, monkeypatch, env_var):
    name = env_var("5")
    tw = Tarnwell(backend, key_env=name)
    monkeypatch.setenv(name, "6")
    assert Tarnwell(backend, key=5).decrypt(tw.encrypt(b"x")) == b"x"


@pytest.mark.parametrize("key", [0, False, 1, 2**128 - 1])
@pytest.mark.parametrize("env", ["set", "unset", "empty name", "bad value"])
def test_both_key_sources_conflict_whatever_the_variable(env_var, unset_var, key, env):
    name = {"set": env_var("1"), "unset": unset_var, "empty name": "", "bad value": env_var("x")}[env]
    raises_core(CONFLICTING_KEY, Tarnwell, Backend.AES256_GCM, key=key, key_env=name)
    raises_core(CONFLICTING_KEY, Tarnwell, Backend.AES256_GCM, key, name)


@pytest.mark.parametrize(
    "kwargs, exc_type, param",
    [
        ({"key": -1, "key_env": "SET"}, (ValueError, OverflowError), "key"),
        ({"key": 2**128, "key_env": "SET"}, OverflowError, "key"),
        ({"key": 1.5, "key_env": "SET"}, TypeError, "key"),
        ({"key": 1, "key_env": 5}, TypeError, "key_env"),
        ({"key": 1, "key_env": "ab\udc80"}, UnicodeEncodeError, "key_env"),
        ({"backend": "AES256_GCM", "key": 1, "key_env": "SET"}, TypeError, "backend"),
        ({"backend": None}, TypeError, "backend"),
    ],
)
def test_conversions_come_before_key_source_rules(env_var, kwargs, exc_type, param):
    kwargs = dict(kwargs)
    if kwargs.get("key_env") == "SET":
        kwargs["key_env"] = env_var("1")
    kwargs.setdefault("backend", Backend.AES256_GCM)
    with pytest.raises(exc_type) as info:
        Tarnwell(**kwargs)
    with_note(info, param)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((None,), {}),
        ((None, None), {}),
        ((), {"key": None}),
        ((), {"key_env": None}),
        ((), {"key": None, "key_env": None}),
    ],
)
def test_no_key_source(args, kwargs):
    raises_core(MISSING_KEY, Tarnwell, Backend.XCHACHA20_POLY1305, *args, **kwargs)


def test_positional_and_keyword_construction_agree(backend, env_var):
    name = env_var(str(KEY))
    objects = [
        Tarnwell(backend, KEY),
        Tarnwell(backend, KEY, None),
        Tarnwell(backend, None, name),
        Tarnwell(backend=backend, key=KEY),
        Tarnwell(key_env=name, backend=backend),
    ]
    tokens = [tw.encrypt(b"same key") for tw in objects]
    for tw in objects:
        assert [tw.decrypt(token) for token in tokens] == [b"same key"] * len(tokens)


def test_rebuilt_object_reads_tokens_of_a_released_one(backend):
    tw = Tarnwell(backend, key=KEY)
    token = tw.encrypt(b"x")
    del tw
    assert Tarnwell(backend, key=KEY).decrypt(token) == b"x"


def test_instances_expose_only_the_three_methods(tw):
    assert {name for name in dir(tw) if not name.startswith("_")} == {"encrypt", "decrypt", "decrypt_for"}
    assert not hasattr(tw, "__dict__")
    with pytest.raises(AttributeError):
        tw.key = 1
    with pytest.raises(TypeError):
        type("Sub", (Tarnwell,), {})
    assert (Tarnwell.__module__, Tarnwell.__name__, Tarnwell.__qualname__) == ("builtins", "Tarnwell", "Tarnwell")


# ============================================================ documentation

CLASS_DOC = """Encrypts UTF-8 bytes using the selected AEAD backend.

Pass exactly one of key (a random 128-bit integer) or key_env
(the name of an environment variable containing a decimal key).
Reuse the same key and backend across processes that share tokens.
Invalid key configuration raises ValueError; a direct key above
2**128 - 1 raises OverflowError. A negative direct key raises ValueError
or OverflowError depending on the Python interpreter.

Version 3.0 reads 2.x tokens, but rejects expires_at=0 on encryption."""

DECRYPT_DOC = """Decrypts a str token for the default purpose ("session") to bytes.

Raises ValueError for malformed, oversized, tampered, expired,
wrong-key, wrong-backend, or wrong-purpose tokens. Authenticity is
verified before purpose and expiry. Use decrypt_for for another purpose."""

DECRYPT_FOR_DOC = """Decrypts a str token to bytes, requiring an exact purpose match.

purpose is a required str and can also be "session". Token errors
raise ValueError, as with decrypt; authenticity is checked before
purpose and expiry."""

ENCRYPT_DOC_HEAD = """Encrypts up to 16,384 UTF-8 bytes and returns a str token.

expires_at must be None (no expiry) or a positive Unix timestamp
in seconds; zero raises ValueError. An explicit purpose must contain
1 to 255 UTF-8 bytes; None uses "session".
"""


@pytest.mark.parametrize(
    "obj, text_signature, bound_signature",
    [
        (Tarnwell, "(backend, key=None, key_env=None)", "(backend, key=None, key_env=None)"),
        (Tarnwell.encrypt, "($self, data, expires_at=None, purpose=None)", "(data, expires_at=None, purpose=None)"),
        (Tarnwell.decrypt, "($self, token)", "(token)"),
        (Tarnwell.decrypt_for, "($self, token, purpose)", "(token, purpose)"),
    ],
    ids=["class", "encrypt", "decrypt", "decrypt_for"],
)
def test_signatures(tw, obj, text_signature, bound_signature):
    assert obj.__text_signature__ == text_signature
    target = obj if obj is Tarnwell else getattr(tw, obj.__name__)
    signature = inspect.signature(target)
    assert str(signature) == bound_signature
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_docstrings():
    assert Tarnwell.__doc__ == CLASS_DOC
    assert Tarnwell.decrypt.__doc__ == DECRYPT_DOC
    assert Tarnwell.decrypt_for.__doc__ == DECRYPT_FOR_DOC
    doc = Tarnwell.encrypt.__doc__
    assert doc.startswith(ENCRYPT_DOC_HEAD + "\n")
    lines = doc.split("\n")
    assert len(lines) == 9
    errors_sentence = " ".join(lines[6:8])
    assert "ValueError" in errors_sentence and "randomness" in errors_sentence
    assert lines[7].endswith("An expiry outside the")
    assert lines[8] == "unsigned 64-bit integer range raises OverflowError."


# ============================================================ encrypt

PLAINTEXTS = {
    "empty": b"",
    "ascii": b"hi",
    "nul": b"\x00",
    "embedded nul": b"a\x00b",
    "del": b"\x7f",
    "mixed widths": "h\u00e9llo w\u00f6rld \u2713 \U0001d11e".encode(),
    "edge code points": "\ud7ff\ue000\uffff\U00010000\U0010ffff".encode("utf-8"),
    "ascii at limit": b"x" * 16384,
    "4-byte chars at limit": "\U0001d11e".encode() * 4096,
    "3-byte chars at limit": "\u20ac".encode() * 5461 + b"a",
    "bytes subclass": MyBytes(b"sub"),
}


@pytest.mark.parametrize("data", PLAINTEXTS.values(), ids=PLAINTEXTS.keys())
def test_round_trip(tw, data):
    token = tw.encrypt(data)
    assert type(token) is str and token.isascii()
    opened = tw.decrypt(token)
    assert type(opened) is bytes
    assert opened == data
    assert tw.decrypt_for(token, "session") == data
    assert tw.decrypt_for(token=token, purpose="session") == data


def _terminating_byte(data):
    """The byte after the end of a bytes object's buffer, as C code reads it."""
    as_string = ctypes.pythonapi.PyBytes_AsString
    as_string.argtypes, as_string.restype = [ctypes.py_object], ctypes.c_void_p
    return ctypes.string_at(as_string(data) + len(data), 1)


def test_results_are_finished_objects_of_their_exact_size(tw):
    """Tokens are written straight into a new str, plaintexts straight into a
    bytes object that is then cut to the plaintext's length: both must come out
    like any object made from a copy. Lengths run through the tag, the padding
    and the interpreter's inline buffer sizes."""
    for n in [*range(0, 40), 239, 240, 241, 255, 256, 257, 1000, 16384]:
        data = bytes(random.Random(n).choice(b"abc\x00\x7f") for _ in range(n))
        token = tw.encrypt(data)
        copy = token.encode("ascii").decode("ascii")
        assert type(token) is str and token.isascii() and token == copy
        assert (hash(token), sys.getsizeof(token)) == (hash(copy), sys.getsizeof(copy))
        opened = tw.decrypt(token)
        assert type(opened) is bytes and opened == data
        assert (hash(opened), sys.getsizeof(opened)) == (hash(data), sys.getsizeof(data))
        assert _terminating_byte(opened) == b"\x00", n


@pytest.mark.parametrize(
    "n, purpose", [(0, None), (1, "p"), (2, None), (3, "ab"), (100, "x" * 200), (16384, "p" * 255)]
)
def test_token_length(tw, backend, n, purpose):
    token = tw.encrypt(b"a" * n, purpose=purpose)
    p = len((purpose or "session").encode())
    nonce, context, sealed = token.split(".")
    assert (len(nonce), len(context), len(sealed)) == (
        encoded_len(NONCE_LEN[int(backend)]),
        encoded_len(10 + p),
        encoded_len(n + 16),
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((b"abc", 4102444800, "p"), {}),
        ((b"abc",), {"purpose": "p", "expires_at": 4102444800}),
        ((), {"purpose": "p", "data": b"abc", "expires_at": 4102444800}),
        ((b"abc", 4102444800), {"purpose": "p"}),
    ],
)
def test_encrypt_arguments_by_position_or_keyword(tw, args, kwargs):
    token = tw.encrypt(*args, **kwargs)
    assert segments(token)[1] == b"\x01" + (4102444800).to_bytes(8, "big") + b"\x01p"
    assert tw.decrypt_for(purpose="p", token=token) == b"abc"


def test_shortest_and_longest_tokens(tw, backend):
    shortest = 58 if backend is Backend.AES256_GCM else 74
    longest = 22242 if backend is Backend.AES256_GCM else 22258
    assert len(tw.encrypt(b"", purpose="p")) == shortest
    assert len(tw.encrypt(b"x" * 16384, 2**64 - 1, "p" * 255)) == longest


def test_every_token_has_a_fresh_nonce(tw):
    tokens = [tw.encrypt(b"same", 5000000000, "same") for _ in range(64)]
    assert len({token.split(".")[0] for token in tokens}) == len(tokens)
    assert len({token.split(".")[1] for token in tokens}) == 1
    assert [tw.decrypt_for(t, "same") for t in tokens] == [b"same"] * len(tokens)


UTF8_INVALID = [
    (b"\xff", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"abc\xfe", "invalid utf-8 sequence of 1 bytes from index 3"),
    (b"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"),
    (b"\xc3", "incomplete utf-8 byte sequence from index 0"),
    (b"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"),
    (b"\xe2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"),
    (b"\xf0\x9f\x41", "invalid utf-8 sequence of 2 bytes from index 0"),
    (b"\xf0\x9f\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"),
    (b"\xc3\x28", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xe0\x9f\xbf", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xf0\x8f\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    ("\u00e9".encode() + b"\xff", "invalid utf-8 sequence of 1 bytes from index 2"),
    ("\U0001d11e".encode() * 2 + b"\xed\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 8"),
    (b"\x00" * 5 + b"\xf4\x8f\xbf", "incomplete utf-8 byte sequence from index 5"),
    # the UTF-8 check comes before the plaintext limit
    (b"a" * 20000 + b"\xff", "invalid utf-8 sequence of 1 bytes from index 20000"),
]


@pytest.mark.parametrize("data, message", UTF8_INVALID, ids=[ascii(d[-6:]) for d, _ in UTF8_INVALID])
def test_data_must_be_utf8(tw, data, message):
    with pytest.raises(ValueError) as info:
        tw.encrypt(data)
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


def _message_from_python_decoder(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as exc:
        if exc.reason == "unexpected end of data":
            return f"incomplete utf-8 byte sequence from index {exc.start}"
        return f"invalid utf-8 sequence of {exc.end - exc.start} bytes from index {exc.start}"
    return None


def test_utf8_check_agrees_with_the_interpreters_decoder(tw):
    rng = random.Random(20240611)
    alphabet = [
        0x00,
        0x41,
        0x7F,
        0x80,
        0x8F,
        0x90,
        0x9F,
        0xA0,
        0xBF,
        0xC0,
        0xC2,
        0xDF,
        0xE0,
        0xE1,
        0xED,
        0xEF,
        0xF0,
        0xF1,
        0xF4,
        0xF5,
        0xFF,
    ]
    for _ in range(3000):
        data = bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 9)))
        expected = _message_from_python_decoder(data)
        if expected is None:
            assert tw.decrypt(tw.encrypt(data)) == data
        else:
            with pytest.raises(ValueError) as info:
                tw.encrypt(data)
            assert info.value.args == (expected,), data


@pytest.mark.parametrize(
    "data, purpose, ok_or_message",
    [
        (b"x" * 16384, None, None),
        (b"x" * 16385, None, PLAINTEXT_TOO_LONG),
        (b"x" * 20000, None, PLAINTEXT_TOO_LONG),
        (b"x", "p" * 255, None),
        (b"x", "p" * 256, PURPOSE_TOO_LONG),
        (b"x", "p" * 300, PURPOSE_TOO_LONG),
        (b"x", "\u20ac" * 85, None),
        (b"x", "\u00e9" * 127, None),
        (b"x", "\u00e9" * 128, PURPOSE_TOO_LONG),
        (b"x", "\U0001d11e" * 63 + "abc", None),
        (b"x", "\U0001d11e" * 64, PURPOSE_TOO_LONG),
        (b"x", "", EMPTY_PURPOSE),
        (b"x", "p", None),
    ],
)
def test_limits_count_bytes(tw, data, purpose, ok_or_message):
    if ok_or_message is None:
        assert tw.decrypt_for(tw.encrypt(data, purpose=purpose), purpose or "session") == data
    else:
        raises_core(ok_or_message, tw.encrypt, data, purpose=purpose)


@pytest.mark.parametrize(
    "data, expires_at, purpose, message",
    [
        (b"x" * 20000, 0, "", PLAINTEXT_TOO_LONG),
        (b"x" * 16385, 0, "p" * 300, PLAINTEXT_TOO_LONG),
        (b"x", 0, "", ZERO_EXPIRY),
        (b"x", False, "p" * 300, ZERO_EXPIRY),
        (b"x", None, "", EMPTY_PURPOSE),
        (b"\xff" * 20000, 0, "", "invalid utf-8 sequence of 1 bytes from index 0"),
    ],
)
def test_first_failing_value_check_decides(tw, data, expires_at, purpose, message):
    raises_core(message, tw.encrypt, data, expires_at, purpose)


@pytest.mark.parametrize(
    "args, exc_type, param",
    [
        ((b"\xff", None, 5), TypeError, "purpose"),
        ((b"\xff", 1.0, ""), TypeError, "expires_at"),
        ((b"x" * 20000, -1, ""), OverflowError, "expires_at"),
        ((bytearray(b"x"), 0, 5), TypeError, "data"),
        ((b"\xff", 1, "\udc80"), UnicodeEncodeError, "purpose"),
    ],
)
def test_conversions_come_before_value_checks(tw, args, exc_type, param):
    with pytest.raises(exc_type) as info:
        tw.encrypt(*args)
    with_note(info, param)


def _stored_expiry(token):
    context = segments(token)[1]
    return int.from_bytes(context[1:9], "big")


@pytest.mark.parametrize(
    "expires_at, stored",
    [
        (None, 0),
        (1, 1),
        (True, 1),
        (1700000000, 1700000000),
        (2**32, 2**32),
        (2**63, 2**63),
        (2**64 - 1, 2**64 - 1),
        (MyInt(7), 7),
        (Index(2**40), 2**40),
    ],
    ids=lambda v: repr(v) if isinstance(v, int) and not isinstance(v, bool) else None,
)
def test_expiry_is_written_big_endian(tw, expires_at, stored):
    assert _stored_expiry(tw.encrypt(b"x", expires_at)) == stored
    assert _stored_expiry(tw.encrypt(b"x", expires_at=expires_at)) == stored


def test_no_expiry_when_left_out(tw):
    assert _stored_expiry(tw.encrypt(b"x")) == 0


@pytest.mark.parametrize("expires_at", [0, False, MyInt(0), Index(0)])
def test_zero_expiry_is_refused(tw, expires_at):
    raises_core(ZERO_EXPIRY, tw.encrypt, b"x", expires_at)


@pytest.mark.parametrize(
    "expires_at, exc_type",
    [
        (-1, OverflowError),
        (-(2**63), OverflowError),
        (2**64, OverflowError),
        (2**100, OverflowError),
        (Index(-1), OverflowError),
        (Index(2**64), OverflowError),
        (2.0, TypeError),
        (1.5, TypeError),
        ("1", TypeError),
        (b"1", TypeError),
        (Decimal(1), TypeError),
        (Fraction(1), TypeError),
    ],
)
def test_expiry_conversion_failures(tw, expires_at, exc_type):
    with pytest.raises(exc_type) as info:
        tw.encrypt(b"x", expires_at)
    assert type(info.value) is exc_type
    with_note(info, "expires_at")


def test_default_purpose_forms_give_the_same_context(tw):
    contexts = {
        segments(token)[1]
        for token in (
            tw.encrypt(b"x"),
            tw.encrypt(b"x", None, None),
            tw.encrypt(b"x", purpose="session"),
            tw.encrypt(b"x", purpose=MyStr("session")),
        )
    }
    assert contexts == {b"\x01" + bytes(8) + b"\x07session"}


PURPOSES = [
    "login",
    "a\x00b",
    "\u00dcn\u00efc\u00f6d\u00e9 \u2713",
    " spaced ",
    "p" * 255,
    "\u20ac" * 85,
    "\U0010ffff",
    "session",
]


@pytest.mark.parametrize("purpose", PURPOSES, ids=[ascii(p[:10]) for p in PURPOSES])
def test_purpose_round_trip_and_context(tw, purpose):
    token = tw.encrypt(b"data", purpose=purpose)
    raw = purpose.encode()
    assert segments(token)[1] == b"\x01" + bytes(8) + bytes([len(raw)]) + raw
    assert tw.decrypt_for(token, purpose) == b"data"
    assert tw.decrypt_for(token, MyStr(purpose)) == b"data"


@pytest.mark.parametrize(
    "minted, expected",
    [
        ("login", "Login"),
        ("login", "login "),
        ("login", " login"),
        ("login", "log"),
        ("login", "login\x00"),
        ("login", ""),
        ("login", "session"),
        ("login", "x" * 300),
        ("a\x00b", "a"),
        ("\u00e9", "e\u0301"),
        (None, "Session"),
        (None, "session "),
        (None, ""),
        (None, "session\x00"),
    ],
)
def test_purpose_must_match_exactly(tw, minted, expected):
    token = tw.encrypt(b"data", purpose=minted)
    raises_core(WRONG_PURPOSE, tw.decrypt_for, token, expected)
    if minted is not None:
        raises_core(WRONG_PURPOSE, tw.decrypt, token)


# ============================================================ decrypt: expiry


def test_expiry_in_the_past_or_now(tw):
    now = int(time.time())
    for expires_at in (1, True, 1000000000, now - 10, now):
        token = tw.encrypt(b"x", expires_at)
        raises_core(EXPIRED, tw.decrypt, token)
        raises_core(EXPIRED, tw.decrypt_for, token, "session")


def test_expiry_in_the_future(tw):
    for expires_at in (int(time.time()) + 3600, 2**63, 2**64 - 1):
        assert tw.decrypt(tw.encrypt(b"x", expires_at)) == b"x"


def test_current_time_is_truncated_to_whole_seconds(tw):
    deadline = time.monotonic() + 5
    while not 0.5 <= time.time() % 1 < 0.85:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    second = int(time.time())
    assert tw.decrypt(tw.encrypt(b"x", second + 1)) == b"x"
    raises_core(EXPIRED, tw.decrypt, tw.encrypt(b"x", second))


def test_purpose_is_checked_before_expiry(tw):
    token = tw.encrypt(b"x", 1, "login")
    raises_core(WRONG_PURPOSE, tw.decrypt, token)
    raises_core(EXPIRED, tw.decrypt_for, token, "login")


# ============================================================ decrypt: foreign and damaged tokens


def test_tokens_of_the_other_backend_are_invalid(backend, other_backend):
    token = Tarnwell(other_backend, key=KEY).encrypt(b"x")
    raises_core(INVALID_TOKEN, Tarnwell(backend, key=KEY).decrypt, token)


def test_tokens_of_another_key_are_tampered(backend):
    token = Tarnwell(backend, key=KEY ^ 1).encrypt(b"x")
    raises_core(TAMPERED, Tarnwell(backend, key=KEY).decrypt, token)


def test_any_changed_bit_is_detected(tw):
    token = tw.encrypt(b"hello", 2**40, "login")
    parts = segments(token)
    for which in range(3):
        for index in range(len(parts[which])):
            for mask in (0x01, 0x80):
                changed = list(parts)
                damaged = bytearray(changed[which])
                damaged[index] ^= mask
                changed[which] = bytes(damaged)
                raises_core(TAMPERED, tw.decrypt_for, join(*changed), "login")
    assert tw.decrypt_for(token, "login") == b"hello"


def test_rewritten_context_is_tampered_not_wrong_purpose(tw):
    nonce, _, sealed = segments(tw.encrypt(b"x", purpose="login"))
    forged = join(nonce, b"\x01" + bytes(8) + b"\x05admin", sealed)
    raises_core(TAMPERED, tw.decrypt_for, forged, "admin")
    other_context = segments(tw.encrypt(b"x", purpose="admin"))[1]
    raises_core(TAMPERED, tw.decrypt_for, join(nonce, other_context, sealed), "admin")


@pytest.mark.parametrize("cut", [1, 15, 16, 21])
def test_shortened_or_lengthened_payload_is_tampered(tw, cut):
    nonce, context, sealed = segments(tw.encrypt(b"hello"))
    raises_core(TAMPERED, tw.decrypt, join(nonce, context, sealed[:-cut]))
    raises_core(TAMPERED, tw.decrypt, join(nonce, context, sealed + bytes(cut)))


@pytest.mark.parametrize("nonce_len", [0, 11, 13, 23, 25])
def test_nonce_of_wrong_length_is_invalid(tw, nonce_len):
    _, context, sealed = segments(tw.encrypt(b"x"))
    raises_core(INVALID_TOKEN, tw.decrypt, join(bytes(nonce_len), context, sealed))


def _with_context_segment(tw, text):
    nonce, _, sealed = tw.encrypt(b"x").split(".")
    return f"{nonce}.{text}.{sealed}"


MALFORMED = [
    ("", INVALID_TOKEN),
    ("abc", INVALID_TOKEN),
    ("a.b", INVALID_TOKEN),
    ("AAAA.AAAA", INVALID_TOKEN),
    ("..", INVALID_TOKEN),
    ("AAAA.AAAA.AAAA", INVALID_TOKEN),
    ("...", INVALID_BASE64),
    ("a.b.c", INVALID_BASE64),
    ("\u00e9.\u00e9.\u00e9", INVALID_BASE64),
    ("A" * 32769, INVALID_TOKEN),
    ("." * 32769, INVALID_TOKEN),
    # the size gate counts UTF-8 bytes: 16386 characters, 32770 bytes
    (".." + "\u00e9" * 16384, INVALID_TOKEN),
    # exactly 32768 bytes pass the gate and reach the decoder
    (".." + "A" * 32766, INVALID_BASE64),
    (".." + "\u00e9" * 16383, INVALID_BASE64),
]


@pytest.mark.parametrize("text, message", MALFORMED, ids=[ascii(t[:12]) + str(len(t)) for t, _ in MALFORMED])
def test_malformed_text(tw, text, message):
    raises_core(message, tw.decrypt, text)
    raises_core(message, tw.decrypt_for, text, "session")


@pytest.mark.parametrize(
    "segment",
    [
        "QR==",
        "QQ",
        "QQ=",
        "Q===",
        "QQ=A",
        "=AAA",
        "AB+/",
        "AB/A",
        "AB C",
        "AB\nC",
        "AQAAAAAAAAAAB3Nlc3Npb24",
        "AQAAAAAAAAAAB3Nlc3Npb24==",
    ],
)
def test_segment_must_be_strict_padded_base64url(tw, segment):
    raises_core(INVALID_BASE64, tw.decrypt, _with_context_segment(tw, segment))


@pytest.mark.parametrize("change", ["append .x", "append newline", "prepend space", "drop padding"])
def test_damaged_text_around_a_valid_token(tw, change):
    token = tw.encrypt(b"xy")  # its context segment always ends in "="
    damaged = {
        "append .x": token + ".x",
        "append newline": token + "\n",
        "prepend space": " " + token,
        "drop padding": token.replace("=.", ".", 1),
    }[change]
    assert damaged != token
    raises_core(INVALID_BASE64, tw.decrypt, damaged)


def test_str_subclass_token(tw):
    token = tw.encrypt(b"x", purpose="p")
    assert tw.decrypt_for(MyStr(token), MyStr("p")) == b"x"


def test_failures_leave_the_object_usable(tw):
    token = tw.encrypt(b"still here")
    for bad in ("", "..", token[:-2], token + "A"):
        with pytest.raises(ValueError):
            tw.decrypt(bad)
    with pytest.raises(ValueError):
        tw.encrypt(b"x", 0)
    assert tw.decrypt(token) == b"still here"
