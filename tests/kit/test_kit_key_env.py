"""Why a key variable gave no key, as the command line tells it in one line
(exit status 2), never showing the value, nor a name that looks like a key."""

import os

import pytest

from ravezavod_kit.cli import main

from support.tokens import KEY

NO_KEY = "the variable does not hold a key (a whole number from 0 to 2**128 - 1, in decimal)"
LINE_END = (
    "the value ends with a line end (as `ravezavod keygen > FILE` writes it); "
    "the variable must hold the decimal digits alone"
)
BLANKS = "the value has spaces, tabs or line ends around the key; the variable must hold the decimal digits alone"
HEX = "the value looks hexadecimal; the key is read in decimal (str(key))"
NOT_DIGITS = "the value holds characters other than the decimal digits 0-9"
NEGATIVE = "the value is negative; a key is a whole number from 0 to 2**128 - 1"
TOO_LARGE = "the value is above 2**128 - 1, the largest key"

CAUSES = [
    # (value of the variable, the cause told)
    ("", "the environment variable is set but empty"),
    (" \t\n", "the value is blank: spaces, tabs or line ends only"),
    (str(KEY) + "\n", LINE_END),  # a Secret made from `keygen > file`
    (str(KEY) + "\r\n", LINE_END),
    (" " + str(KEY), BLANKS),
    (str(KEY) + "\n\n", BLANKS),
    ("\t" + str(KEY) + " ", BLANKS),
    ("0x2a", HEX),
    ("0X2A\n", HEX),
    (format(KEY, "x").rjust(32, "0"), HEX),
    ("12a", NOT_DIGITS),
    ("1_000", NOT_DIGITS),
    ("1e3", NOT_DIGITS),
    ("+", NOT_DIGITS),
    ("\u0661\u0662", NOT_DIGITS),
    ("-5", NEGATIVE),
    ("-" + str(KEY), NEGATIVE),
    (str(2**128), TOO_LARGE),
    ("+" + "9" * 40, TOO_LARGE),
    (b"1\xff", "the value is not UTF-8 text"),
]


def refused(argv, capsysbinary):
    """(exit status, standard error) of the command line run in this process."""
    try:
        status = main(argv)
    except SystemExit as stop:  # argparse's usage errors
        status = stop.code
    out, err = capsysbinary.readouterr()
    assert out == b""
    return status, err.decode("utf-8")


@pytest.mark.parametrize("value, cause", CAUSES, ids=[ascii(v) for v, _ in CAUSES])
@pytest.mark.parametrize("command", ["encrypt", "decrypt"])
def test_the_cause_is_told_in_one_line_without_the_value(env_var, capsysbinary, command, value, cause):
    name = env_var(value)
    status, err = refused([command, "--key-env", name], capsysbinary)
    assert (status, err) == (2, f"ravezavod: --key-env {name}: {NO_KEY}: {cause}\n")
    digits = (value if isinstance(value, str) else value.decode("latin-1")).strip(" \t\r\n+-")
    if len(digits) > 3:
        assert digits not in err


def test_each_variable_of_a_ring_is_told_apart(env_var, unset_var, capsysbinary):
    good, bad = env_var(str(KEY)), env_var(str(KEY) + "\n")
    assert refused(["decrypt", "--key-env", good, "--key-env", bad], capsysbinary) == (
        2,
        f"ravezavod: --key-env {bad}: {NO_KEY}: {LINE_END}\n",
    )
    assert refused(["decrypt", "--key-env", good, "--key-env", unset_var], capsysbinary) == (
        2,
        f"ravezavod: --key-env {unset_var}: the variable is not set\n",
    )


def keep_names_shorter_than(monkeypatch, length):
    for name in [name for name in os.environ if len(name) >= length]:
        monkeypatch.delenv(name)


NAMES_LIKE_KEYS = [
    # (the name given where a variable's name belongs, why it looks like a key)
    (str(KEY), "all digits"),
    ("0", "all digits"),
    (format(KEY, "x"), "longer than any variable's name in the environment"),
]


@pytest.mark.parametrize("name, why", NAMES_LIKE_KEYS, ids=["decimal key", "one digit", "hex key"])
def test_a_name_that_looks_like_a_key_is_not_shown(monkeypatch, capsysbinary, name, why):
    keep_names_shorter_than(monkeypatch, len(format(KEY, "x")))
    status, err = refused(["encrypt", "--key-env", name], capsysbinary)
    assert status == 2
    assert err == (
        f"ravezavod: --key-env: the name given looks like a key ({why}), not like the name of an environment "
        "variable, and is not shown; give the name of the variable that holds the key\n"
    )
    assert name not in err.replace("--key-env", "")


def test_a_name_as_long_as_a_set_one_is_shown(monkeypatch, capsysbinary):
    # Only a name longer than every name set is taken for a key.
    keep_names_shorter_than(monkeypatch, 64)
    monkeypatch.setenv("RAVEZAVOD_TEST_" + "X" * 49, "1")
    name = "RAVEZAVOD_TEST_" + "Y" * 49
    assert refused(["decrypt", "--key-env", name], capsysbinary) == (
        2,
        f"ravezavod: --key-env {name}: the variable is not set\n",
    )
    status, err = refused(["decrypt", "--key-env", name + "Y"], capsysbinary)
    assert status == 2 and name not in err and "looks like a key (longer than any variable's name" in err


@pytest.mark.parametrize(
    "name, shown",
    [("A=B", "'A=B'"), ("=" + str(KEY), None), ("APP_KEY=" + str(KEY), None)],
    ids=["short", "equals and a key", "a name and its key"],
)
def test_a_name_with_an_equals_sign_is_a_usage_error(monkeypatch, capsysbinary, name, shown):
    keep_names_shorter_than(monkeypatch, 8)
    monkeypatch.setenv("RZ_NAME", "1")
    status, err = refused(["encrypt", "--key-env", name], capsysbinary)
    assert status == 2 and "argument --key-env: not an environment variable name" in err
    if shown is None:
        assert str(KEY) not in err and "it looks like a key" in err
    else:
        assert shown in err
