"""The Backend class: canonical values, repr, int, equality and class properties."""

import operator
import weakref

import pytest

import ravezavod
from ravezavod import Backend

from support.tokens import AES, XCHACHA

DOC = (
    'Which standard AEAD construction to use. There is no "auto" option \u2014\n'
    "a token minted under one backend can't be read by the other, so pick\n"
    "one explicitly and keep it consistent across every process that needs\n"
    "to read the same tokens."
)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class IntOnly:
    """Has __int__ but no __index__: not an integer for comparison purposes."""

    def __int__(self):
        return 0


class MyInt(int):
    pass


def test_values_are_canonical_instances_of_backend():
    assert type(AES) is Backend and type(XCHACHA) is Backend
    assert AES is not XCHACHA
    assert Backend.AES256_GCM is AES
    assert [name for name in vars(Backend) if name.isupper()] == ["AES256_GCM", "XCHACHA20_POLY1305"]


def test_values_survive_reimport_of_the_module(monkeypatch):
    import importlib
    import sys

    first = sys.modules["ravezavod"]
    monkeypatch.delitem(sys.modules, "ravezavod")
    second = importlib.import_module("ravezavod")
    assert second is not first
    assert second.Backend is Backend
    assert second.Tarnwell is first.Tarnwell
    assert second.Backend.AES256_GCM is AES
    assert second.Backend.XCHACHA20_POLY1305 is XCHACHA
    assert second.__all__ == ["Tarnwell", "Backend"]
    # Objects from the first module keep working with classes reached via the second.
    token = first.Tarnwell(AES, key=7).encrypt(b"x")
    assert second.Tarnwell(second.Backend.AES256_GCM, key=7).decrypt(token) == b"x"


@pytest.mark.parametrize(
    "value, text, number", [(AES, "Backend.AES256_GCM", 0), (XCHACHA, "Backend.XCHACHA20_POLY1305", 1)]
)
def test_repr_str_and_int(value, text, number):
    assert repr(value) == text
    assert str(value) == text
    assert type(int(value)) is int and int(value) == number


EQUALITY_CASES = [
    (AES, AES, True),
    (XCHACHA, XCHACHA, True),
    (AES, XCHACHA, False),
    (AES, 0, True),
    (XCHACHA, 1, True),
    (AES, 1, False),
    (XCHACHA, 0, False),
    (AES, -1, False),
    # variants are compared as whole integers, not truncated ones
    (AES, 2, False),
    (AES, 256, False),
    (XCHACHA, 257, False),
    (AES, 2**32, False),
    (XCHACHA, 2**32 + 1, False),
    (XCHACHA, -(2**64) + 1, False),
    (XCHACHA, True, True),
    (AES, False, True),
    (AES, True, False),
    (XCHACHA, MyInt(1), True),
    (XCHACHA, Index(1), True),
    (AES, Index(0), True),
    (AES, Index(1), False),
    # not integers, or integers that do not fit: plain False, never an error
    (AES, "AES256_GCM", False),
    (AES, "0", False),
    (AES, 0.0, False),
    (XCHACHA, 1.0, False),
    (AES, 2**100, False),
    (AES, -(2**100), False),
    (AES, 2**64, False),
    (AES, None, False),
    (AES, IntOnly(), False),
    (AES, Index(RuntimeError("no integer here")), False),
    (AES, Index(2**100), False),
    (AES, object(), False),
]


@pytest.mark.parametrize("value, other, equal", EQUALITY_CASES)
def test_equality_in_both_directions(value, other, equal):
    assert (value == other) is equal
    assert (value != other) is (not equal)
    assert (other == value) is equal
    assert (other != value) is (not equal)


@pytest.mark.parametrize("other", [AES, XCHACHA, 0, 1, True, "x", 0.5, None])
@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_ordering_is_not_supported(op, other):
    with pytest.raises(TypeError):
        op(AES, other)
    with pytest.raises(TypeError):
        op(other, XCHACHA)


def test_comparison_methods_return_not_implemented_for_foreign_objects():
    assert AES.__eq__("AES256_GCM") is NotImplemented
    assert AES.__eq__(2**100) is NotImplemented
    assert AES.__lt__(XCHACHA) is NotImplemented
    assert AES.__lt__(0) is NotImplemented
    assert AES.__eq__(0) is True
    assert AES.__ne__(XCHACHA) is True


def test_is_unhashable():
    assert Backend.__hash__ is None
    with pytest.raises(TypeError):
        hash(AES)
    with pytest.raises(TypeError):
        {XCHACHA}  # noqa: B018  hashing the member is what raises
    with pytest.raises(TypeError):
        {AES: 1}  # noqa: B018  hashing the key is what raises


def test_is_not_an_integer_index():
    with pytest.raises(TypeError):
        operator.index(XCHACHA)
    with pytest.raises(TypeError):
        [10, 20][XCHACHA]


@pytest.mark.parametrize("args", [(), (0,), ("AES256_GCM",), (AES,)])
def test_cannot_be_instantiated(args):
    with pytest.raises(TypeError):
        Backend(*args)


def test_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (Backend,), {})


def test_instances_carry_no_attributes_and_no_weak_references():
    with pytest.raises(AttributeError):
        AES.name = "x"
    assert not hasattr(AES, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(AES)


def test_class_identity_and_documentation():
    assert Backend.__module__ == "builtins"
    assert Backend.__name__ == "Backend"
    assert Backend.__qualname__ == "Backend"
    assert repr(Backend) == "<class 'builtins.Backend'>"
    assert Backend.__doc__ == DOC
    assert Backend.__text_signature__ is None
    assert ravezavod.Backend is Backend
