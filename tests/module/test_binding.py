"""Argument binding, conversion failures and the shape of raised exceptions."""

import pytest

from ravezavod import Backend, Tarnwell

from support.tokens import AES, KEY


def _tw():
    return Tarnwell(AES, key=KEY)


def _token(purpose=None, expires_at=None):
    return _tw().encrypt(b"payload", expires_at=expires_at, purpose=purpose)


def _call(target, args, kwargs):
    if target == "__new__":
        return Tarnwell(*args, **kwargs)
    return getattr(_tw(), target)(*args, **kwargs)


class Holder:
    class Inner:
        pass


class Index:
    def __init__(self, fn):
        self._fn = fn

    def __index__(self):
        return self._fn()


# ---------------------------------------------------------------- binding errors

BINDING_CASES = [
    # missing, singular and plural
    ("decrypt", (), {}, "Tarnwell.decrypt() missing 1 required positional argument: 'token'"),
    ("encrypt", (), {"purpose": "p"}, "Tarnwell.encrypt() missing 1 required positional argument: 'data'"),
    ("__new__", (), {"key": 1}, "Tarnwell.__new__() missing 1 required positional argument: 'backend'"),
    ("decrypt_for", (), {}, "Tarnwell.decrypt_for() missing 2 required positional arguments: 'token' and 'purpose'"),
    ("decrypt_for", ("t",), {}, "Tarnwell.decrypt_for() missing 1 required positional argument: 'purpose'"),
    ("decrypt_for", (), {"purpose": "p"}, "Tarnwell.decrypt_for() missing 1 required positional argument: 'token'"),
    # surplus positionals: fixed arity and ranged arity
    ("decrypt", ("a", "b"), {}, "Tarnwell.decrypt() takes 1 positional arguments but 2 were given"),
    ("decrypt_for", ("a", "b", "c"), {}, "Tarnwell.decrypt_for() takes 2 positional arguments but 3 were given"),
    ("encrypt", (b"x", 1, "p", 4), {}, "Tarnwell.encrypt() takes from 1 to 3 positional arguments but 4 were given"),
    ("__new__", (AES, 1, None, None), {}, "Tarnwell.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    # surplus positionals are refused before keywords are looked at
    ("decrypt", ("a", "b"), {"bogus": 1}, "Tarnwell.decrypt() takes 1 positional arguments but 2 were given"),
    # unknown keywords: exact byte comparison, no prefix or NUL-truncated match
    ("decrypt", (), {"tok": "a"}, "Tarnwell.decrypt() got an unexpected keyword argument 'tok'"),
    ("decrypt", (), {"tokens": "a"}, "Tarnwell.decrypt() got an unexpected keyword argument 'tokens'"),
    ("decrypt", (), {"Token": "a"}, "Tarnwell.decrypt() got an unexpected keyword argument 'Token'"),
    ("decrypt", (), {"token\x00": "a"}, "Tarnwell.decrypt() got an unexpected keyword argument 'token\x00'"),
    ("encrypt", (b"x",), {"self": 1}, "Tarnwell.encrypt() got an unexpected keyword argument 'self'"),
    ("__new__", (AES,), {"key": 1, "keyenv": "X"}, "Tarnwell.__new__() got an unexpected keyword argument 'keyenv'"),
    # duplicates, by position and keyword
    ("decrypt_for", ("a",), {"token": "b"}, "Tarnwell.decrypt_for() got multiple values for argument 'token'"),
    ("encrypt", (b"x", 5), {"expires_at": 6}, "Tarnwell.encrypt() got multiple values for argument 'expires_at'"),
    ("__new__", (AES, 1), {"key": 2}, "Tarnwell.__new__() got multiple values for argument 'key'"),
    ("__new__", (AES,), {"backend": AES, "key": 1}, "Tarnwell.__new__() got multiple values for argument 'backend'"),
    # keywords are examined in the order given, and before missing arguments
    (
        "decrypt_for",
        ("a",),
        {"token": "b", "zzz": 1},
        "Tarnwell.decrypt_for() got multiple values for argument 'token'",
    ),
    (
        "decrypt_for",
        ("a",),
        {"zzz": 1, "token": "b"},
        "Tarnwell.decrypt_for() got an unexpected keyword argument 'zzz'",
    ),
    ("decrypt_for", (), {"purpose": "p", "zzz": 1}, "Tarnwell.decrypt_for() got an unexpected keyword argument 'zzz'"),
    # binding happens before any conversion
    ("decrypt", (None,), {"extra": 1}, "Tarnwell.decrypt() got an unexpected keyword argument 'extra'"),
    ("__new__", ("not a backend",), {"key": -1, "x": 0}, "Tarnwell.__new__() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("target, args, kwargs, message", BINDING_CASES)
def test_binding_errors_have_exact_message_and_no_note(target, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _call(target, args, kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


def test_keyword_that_has_no_utf8_form_is_unexpected():
    with pytest.raises(TypeError) as info:
        _tw().decrypt(**{"\udc80": "x"})
    assert str(info.value).startswith("Tarnwell.decrypt() got an unexpected keyword argument '")
    assert not hasattr(info.value, "__notes__")


# ---------------------------------------------------------------- conversion failures

SURROGATE = "ab\udc80cd"

CONVERSION_CASES = [
    # (target, args, kwargs, exception type, exact message or None, parameter)
    ("decrypt", (None,), {}, TypeError, "'None' is not an instance of 'str'", "token"),
    ("decrypt", (b"x",), {}, TypeError, "'bytes' object is not an instance of 'str'", "token"),
    ("decrypt", (Holder.Inner(),), {}, TypeError, "'Holder.Inner' object is not an instance of 'str'", "token"),
    ("decrypt", (SURROGATE,), {}, UnicodeEncodeError, None, "token"),
    ("decrypt_for", ("t", None), {}, TypeError, "'None' is not an instance of 'str'", "purpose"),
    # a token too long for opening is still converted first: its conversion
    # errors, and the purpose's, come before the size refusal
    ("decrypt", ("\u0436" * 40_000 + SURROGATE,), {}, UnicodeEncodeError, None, "token"),
    ("decrypt", ("\U0001f600" * 40_000 + SURROGATE,), {}, UnicodeEncodeError, None, "token"),
    ("decrypt_for", ("\U0001f600" * 40_000, None), {}, TypeError, "'None' is not an instance of 'str'", "purpose"),
    ("decrypt_for", ("t", SURROGATE), {}, UnicodeEncodeError, None, "purpose"),
    # the first failing argument ends the call
    ("decrypt_for", (None, None), {}, TypeError, "'None' is not an instance of 'str'", "token"),
    ("decrypt_for", (), {"purpose": 1, "token": 2}, TypeError, "'int' object is not an instance of 'str'", "token"),
    ("encrypt", ("text",), {}, TypeError, "'str' object is not an instance of 'bytes'", "data"),
    ("encrypt", (bytearray(b"x"),), {}, TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    ("encrypt", (memoryview(b"x"),), {}, TypeError, "'memoryview' object is not an instance of 'bytes'", "data"),
    ("encrypt", (None,), {}, TypeError, "'None' is not an instance of 'bytes'", "data"),
    ("encrypt", (b"x", 2.0), {}, TypeError, None, "expires_at"),
    ("encrypt", (b"x", "1"), {}, TypeError, None, "expires_at"),
    ("encrypt", (b"x", -1), {}, OverflowError, None, "expires_at"),
    ("encrypt", (b"x", 2**64), {}, OverflowError, None, "expires_at"),
    ("encrypt", (b"x", None, 5), {}, TypeError, "'int' object is not an instance of 'str'", "purpose"),
    ("encrypt", (b"x", None, SURROGATE), {}, UnicodeEncodeError, None, "purpose"),
    ("__new__", ("AES256_GCM",), {"key": 1}, TypeError, "'str' object is not an instance of 'Backend'", "backend"),
    ("__new__", (None,), {"key": 1}, TypeError, "'None' is not an instance of 'Backend'", "backend"),
    ("__new__", (0,), {"key": 1}, TypeError, "'int' object is not an instance of 'Backend'", "backend"),
    ("__new__", (Backend,), {"key": 1}, TypeError, "'type' object is not an instance of 'Backend'", "backend"),
    ("__new__", (AES,), {"key": 1.0}, TypeError, None, "key"),
    ("__new__", (AES,), {"key": "1"}, TypeError, None, "key"),
    ("__new__", (AES,), {"key": 2**128}, OverflowError, "Python int larger than 128 bits", "key"),
    ("__new__", (AES,), {"key_env": 5}, TypeError, "'int' object is not an instance of 'str'", "key_env"),
    ("__new__", (AES,), {"key_env": b"NAME"}, TypeError, "'bytes' object is not an instance of 'str'", "key_env"),
    ("__new__", (AES,), {"key_env": SURROGATE}, UnicodeEncodeError, None, "key_env"),
]


@pytest.mark.parametrize("target, args, kwargs, exc_type, message, param", CONVERSION_CASES)
def test_conversion_failure_keeps_its_exception_and_gains_one_note(target, args, kwargs, exc_type, message, param):
    with pytest.raises(exc_type) as info:
        _call(target, args, kwargs)
    exc = info.value
    assert type(exc) is exc_type
    if message is not None:
        assert exc.args == (message,)
    assert exc.__notes__ == [f"while processing '{param}'"]


def test_lone_surrogate_error_is_the_interpreters_own():
    with pytest.raises(UnicodeEncodeError) as info:
        _tw().decrypt_for("token", SURROGATE)
    exc = info.value
    assert (exc.encoding, exc.object, exc.start, exc.end) == ("utf-8", SURROGATE, 2, 3)
    assert exc.reason == "surrogates not allowed"


def test_type_name_without_utf8_form_is_rendered_leniently():
    odd = type("Odd", (), {})
    odd.__qualname__ = "x\udc80y"
    expected_name = "x\udc80y".encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    with pytest.raises(TypeError) as info:
        _tw().decrypt(odd())
    assert info.value.args == (f"'{expected_name}' object is not an instance of 'str'",)
    assert info.value.__notes__ == ["while processing 'token'"]


class Boom(Exception):
    pass


class NoteRefusingBoom(Exception):
    def add_note(self, note):
        raise RuntimeError("notes are not welcome here")


def _raise(exc_type):
    def fn():
        raise exc_type("from __index__")

    return fn


@pytest.mark.parametrize(
    "target, kwargs_for",
    [
        ("__new__", lambda v: {"backend": AES, "key": v}),
        ("encrypt", lambda v: {"data": b"x", "expires_at": v}),
    ],
    ids=["key", "expires_at"],
)
def test_exception_from_index_keeps_its_type(target, kwargs_for):
    with pytest.raises(Boom) as info:
        _call(target, (), kwargs_for(Index(_raise(Boom))))
    assert info.value.args == ("from __index__",)
    assert len(info.value.__notes__) == 1

    # When attaching the note fails, that second failure is dropped.
    with pytest.raises(NoteRefusingBoom) as info:
        _call(target, (), kwargs_for(Index(_raise(NoteRefusingBoom))))
    assert info.value.args == ("from __index__",)


# ---------------------------------------------------------------- core errors

CORE_ERROR_CASES = [
    ("__new__", (AES,), {}, "the key or key_env must be passed"),
    ("__new__", (AES, 1, "ANY_NAME"), {}, "key and key_env were both provided \u2014 pass exactly one"),
    ("__new__", (AES,), {"key_env": ""}, "the value of key_env is invalid"),
    ("encrypt", (b"x" * 16385,), {}, "plaintext exceeds the 16384-byte limit"),
    ("encrypt", (b"x", 0), {}, "expires_at must be greater than zero \u2014 pass None for no expiry"),
    ("encrypt", (b"x",), {"purpose": ""}, "purpose must not be empty \u2014 pass None for the default instead"),
    ("encrypt", (b"x",), {"purpose": "p" * 256}, "purpose exceeds the 255-byte limit"),
    ("encrypt", (b"\xff",), {}, "invalid utf-8 sequence of 1 bytes from index 0"),
    ("decrypt", ("",), {}, "invalid token"),
    ("decrypt", ("a.b.c",), {}, "base64 is invalid"),
    ("decrypt", (_token() + "A",), {}, "base64 is invalid"),
    ("decrypt", (_token(purpose="other"),), {}, "token was not minted for the expected purpose"),
    ("decrypt_for", (_token(expires_at=1), "session"), {}, "token has expired"),
    ("decrypt_for", (Tarnwell(AES, key=KEY + 1).encrypt(b"x"), "session"), {}, "the data has been modified"),
]


@pytest.mark.parametrize("target, args, kwargs, message", CORE_ERROR_CASES)
def test_core_errors_are_plain_value_errors(target, args, kwargs, message):
    with pytest.raises(ValueError) as info:
        _call(target, args, kwargs)
    exc = info.value
    assert type(exc) is ValueError
    assert exc.args == (message,)
    assert not hasattr(exc, "__notes__")
    assert exc.__cause__ is None
    assert exc.__context__ is None
