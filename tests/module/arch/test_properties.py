"""Properties of encrypt, decrypt and decrypt_for over generated inputs (Hypothesis).

The example counts stay modest so that the suite remains quick; every run
draws fresh examples, and nothing is stored between runs.
"""

import time

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from ravezavod import Tarnwell

from support.fixtures import BACKEND_IDS
from support.tokens import (
    BACKENDS,
    INVALID_BASE64,
    INVALID_TOKEN,
    KEY,
    TAMPERED,
    WRONG_PURPOSE,
    scaled,
)

# A damaged token can only fail one of the checks that come before
# authentication succeeds: layout, base64url, nonce length, authentication.
DAMAGED_TOKEN_MESSAGES = {INVALID_TOKEN, INVALID_BASE64, TAMPERED}

OBJECTS = {int(backend): Tarnwell(backend, key=KEY) for backend in BACKENDS}  # Backend is unhashable
by_backend = pytest.mark.parametrize("backend", BACKENDS, ids=BACKEND_IDS)

# Fewer examples under emulation (see scaled), where each costs many times
# its native time; the native runs draw the full count.
PROPERTY = settings(
    max_examples=scaled(60),
    deadline=None,  # the machine may be busy; speed is measured in bench/
    database=None,  # leave nothing behind in the working tree
    suppress_health_check=[HealthCheck.too_slow],
)


def fit(text, limit):
    """Cuts whole characters off the end of |text| until its UTF-8 fits |limit| bytes."""
    while len(text.encode()) > limit:
        text = text[:-1]
    return text


# Any Unicode scalar value (st.text never yields surrogates, which UTF-8
# cannot carry), up to the limits the module enforces.
datas = st.text(max_size=16384).map(lambda s: fit(s, 16384).encode())
short_datas = st.text(max_size=64).map(str.encode)
purposes = st.text(min_size=1, max_size=255).map(lambda s: fit(s, 255))
# None for the default "session", or a purpose of 1 to 255 UTF-8 bytes.
optional_purposes = st.none() | purposes
# None for no expiry, or a time at least an hour ahead (up to 2**64 - 1).
expiries = st.none() | st.integers(min_value=int(time.time()) + 3600, max_value=2**64 - 1)


@by_backend
@PROPERTY
@given(data=datas, purpose=optional_purposes, expires_at=expiries)
def test_round_trip(backend, data, purpose, expires_at):
    tw = OBJECTS[int(backend)]
    token = tw.encrypt(data, expires_at, purpose)
    assert type(token) is str and token.isascii()
    assert tw.decrypt_for(token, "session" if purpose is None else purpose) == data
    if purpose is None:
        assert tw.decrypt(token) == data


# Any character a str can carry as UTF-8 (a lone surrogate is refused by the
# interpreter's own conversion, before the module sees the token).
characters = st.characters().filter(lambda c: not "\ud800" <= c <= "\udfff")


@st.composite
def single_character_changes(draw):
    """A token and a copy with one character replaced, deleted or inserted."""
    backend = draw(st.sampled_from(BACKENDS))
    purpose = draw(optional_purposes)
    data = draw(short_datas)
    token = OBJECTS[int(backend)].encrypt(data, draw(expiries), purpose)
    change = draw(st.sampled_from(["replace", "delete", "insert"]))
    # An insertion may also go after the last character.
    index = draw(st.integers(min_value=0, max_value=len(token) - (change != "insert")))
    if change == "delete":
        changed = token[:index] + token[index + 1 :]
    else:
        char = draw(characters.filter(lambda c: change == "insert" or c != token[index]))
        changed = token[:index] + char + token[index + (change == "replace") :]
    return backend, data, token, changed, "session" if purpose is None else purpose


@settings(PROPERTY, max_examples=scaled(300))
@given(case=single_character_changes())
def test_every_single_character_change_is_refused(case):
    backend, data, token, changed, purpose = case
    tw = OBJECTS[int(backend)]
    assert changed != token
    with pytest.raises(ValueError) as info:
        tw.decrypt_for(changed, purpose)
    assert type(info.value) is ValueError
    assert len(info.value.args) == 1 and info.value.args[0] in DAMAGED_TOKEN_MESSAGES, info.value.args
    assert tw.decrypt_for(token, purpose) == data  # the unchanged token still opens


# Another purpose may be anything at all: empty, past 255 bytes, "session".
other_purposes = st.just("session") | st.text(max_size=300)


@by_backend
@PROPERTY
@given(purpose=optional_purposes, other=other_purposes, expires_at=expiries)
def test_any_other_purpose_is_refused(backend, purpose, other, expires_at):
    tw = OBJECTS[int(backend)]
    assume(other != ("session" if purpose is None else purpose))
    token = tw.encrypt(b"for one purpose only", expires_at, purpose)
    with pytest.raises(ValueError) as info:
        tw.decrypt_for(token, other)
    assert type(info.value) is ValueError and info.value.args == (WRONG_PURPOSE,)
    if other == "session":
        with pytest.raises(ValueError) as info:
            tw.decrypt(token)
        assert type(info.value) is ValueError and info.value.args == (WRONG_PURPOSE,)
