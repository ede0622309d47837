"""Keyring: the first key mints, every key opens, and refusals read as one key's would."""

import base64
import time

import pytest

from ravezavod import Tarnwell
from ravezavod_kit import (
    ExpiredToken,
    InvalidPayload,
    Keyring,
    MalformedToken,
    TamperedToken,
    TokenError,
    WrongPurpose,
    inspect,
)

from support.oracle import context, mint
from support.tokens import (
    AES,
    EXPIRED,
    INVALID_BASE64,
    INVALID_TOKEN,
    INVALID_UTF8,
    TAMPERED,
    WRONG_PURPOSE,
    XCHACHA,
    ZERO_EXPIRY,
)

# Three keys, the middle one of the other backend; OUTSIDER is in no ring.
KEYS = [(XCHACHA, 0x11), (AES, 0x22), (XCHACHA, 0x33)]
OUTSIDER = 0x44


@pytest.fixture
def members():
    return [Tarnwell(backend, key=key) for backend, key in KEYS]


@pytest.fixture
def ring(members):
    return Keyring(members)


# The typed refusal for each of the module's token messages.
KINDS = {
    INVALID_TOKEN: MalformedToken,
    INVALID_BASE64: MalformedToken,
    TAMPERED: TamperedToken,
    EXPIRED: ExpiredToken,
    WRONG_PURPOSE: WrongPurpose,
    INVALID_UTF8: InvalidPayload,
}


def refusal(fn, *args):
    with pytest.raises(ValueError) as info:
        fn(*args)
    error = info.value
    if isinstance(getattr(fn, "__self__", None), Tarnwell):
        assert type(error) is ValueError  # the module's own
    else:
        # The ring's is typed by its message, and still the ValueError the
        # module would raise.
        assert isinstance(error, TokenError) and type(error) is KINDS[error.args[0]]
    # A single error, as the module raises it: no chain of the keys' attempts.
    assert error.__cause__ is None and error.__context__ is None
    return error.args


def test_the_first_key_mints_and_the_order_is_kept(members):
    for order in ([0, 1, 2], [1, 2, 0], [2, 0, 1]):
        ring = Keyring(members[i] for i in order)
        assert list(ring) == [members[i] for i in order] and ring.primary is members[order[0]]
        token = ring.encrypt(b"data", purpose="p")
        assert members[order[0]].decrypt_for(token, "p") == b"data"
        for other in set(range(3)) - {order[0]}:
            with pytest.raises(ValueError):
                members[other].decrypt_for(token, "p")


@pytest.mark.parametrize("index", range(len(KEYS)), ids=["first", "second (other backend)", "third"])
def test_every_key_opens_its_own_tokens(ring, members, index):
    token = members[index].encrypt(b"user=42", purpose="login")
    assert ring.decrypt_for(token, "login") == b"user=42"
    assert ring.decrypt(members[index].encrypt(b"")) == b""


ROTATIONS = [
    # (purpose given to encrypt, expires_at given) -> the rotated token keeps both;
    # an expired token stays refused (see REFUSALS)
    (None, None),
    ("login", "in an hour"),
    ("v\u00e9rify-email", 2**64 - 1),
]


@pytest.mark.parametrize("purpose, expires_at", ROTATIONS, ids=["default", "hour", "max"])
@pytest.mark.parametrize("index", range(len(KEYS)), ids=["first", "second", "third"])
def test_rotate_keeps_purpose_and_expiry(ring, members, index, purpose, expires_at):
    if expires_at == "in an hour":
        expires_at = int(time.time()) + 3600
    token = members[index].encrypt(b"payload", expires_at=expires_at, purpose=purpose)
    expected = purpose or "session"
    rotated = ring.rotate(token, expected)
    assert rotated != token
    assert members[0].decrypt_for(rotated, expected) == b"payload"
    info = inspect(rotated)
    assert (info.backend, info.purpose, info.expires_at) == (XCHACHA, expected, expires_at)


def test_rotate_moves_a_token_to_the_other_backend(members):
    ring = Keyring([members[1], members[0]])  # AES now mints
    token = members[0].encrypt(b"x", expires_at=2_000_000_000, purpose="p")
    rotated = ring.rotate(token, "p")
    assert members[1].decrypt_for(rotated, "p") == b"x"
    assert inspect(rotated).backend == AES and inspect(rotated).expires_at == 2_000_000_000


def _swap_context(token, ctx):
    nonce, _, sealed = token.split(".")
    return ".".join([nonce, base64.urlsafe_b64encode(ctx).decode(), sealed])


def _by(index):
    return Tarnwell(KEYS[index][0], key=KEYS[index][1])


OVERSIZED = "A" * 16 + "." + "A" * 16 + "." + "A" * 32768  # shape fine, over the size gate

REFUSALS = [
    # (name, ring members by KEYS index, token maker, purpose, message, a single
    #  key, by KEYS index, that gives the same message on its own)
    #
    # refused after authentication by the key that opened it, wherever it stands
    ("wrong purpose", [0, 1, 2], lambda: _by(2).encrypt(b"x", purpose="a"), "b", WRONG_PURPOSE, 2),
    ("expired", [0, 1, 2], lambda: _by(1).encrypt(b"x", expires_at=1), "session", EXPIRED, 1),
    ("payload not UTF-8", [0, 1, 2], lambda: mint(XCHACHA, 0x33, b"\xff"), "session", INVALID_UTF8, 2),
    # authentic, but its context does not parse: the key that authenticated
    # it answers, not the keys before it that could not
    (
        "unreadable context",
        [0, 1, 2],
        lambda: mint(XCHACHA, 0x33, b"x", ctx=context(version=2)),
        "session",
        INVALID_TOKEN,
        2,
    ),
    (
        "unreadable context, aes",
        [0, 1, 2],
        lambda: mint(AES, 0x22, b"x", ctx=context()[:-1]),
        "session",
        INVALID_TOKEN,
        1,
    ),
    # no key authenticates it: one error, as from one key
    ("another key", [0, 1, 2], lambda: mint(XCHACHA, OUTSIDER, b"x"), "session", TAMPERED, 0),
    ("another aes key", [0, 1, 2], lambda: mint(AES, OUTSIDER, b"x"), "session", TAMPERED, 1),
    ("another key, one-key ring", [2], lambda: mint(XCHACHA, OUTSIDER, b"x"), "session", TAMPERED, 2),
    (
        "changed context",
        [0, 1, 2],
        lambda: _swap_context(_by(0).encrypt(b"x", purpose="a"), context(b"b")),
        "b",
        TAMPERED,
        0,
    ),
    ("other backend only", [0, 2], lambda: _by(1).encrypt(b"x"), "session", INVALID_TOKEN, 0),
    # text that no key reads: that message
    ("empty", [0, 1, 2], lambda: "", "session", INVALID_TOKEN, 1),
    ("one dot", [0, 1, 2], lambda: "AAAA.AAAA", "session", INVALID_TOKEN, 1),
    ("oversized", [0, 1, 2], lambda: OVERSIZED, "session", INVALID_TOKEN, 1),
    ("not base64url", [0, 1, 2], lambda: "a.b.c", "session", INVALID_BASE64, 1),
    ("nonce of 15 bytes", [0, 1, 2], lambda: "A" * 20 + "." + "A" * 16 + "." + "A" * 24, "session", INVALID_TOKEN, 1),
]


@pytest.mark.parametrize("name, indices, make, purpose, message, single", REFUSALS, ids=[r[0] for r in REFUSALS])
@pytest.mark.parametrize("method", ["decrypt_for", "rotate"])
def test_refusals_read_as_one_key(members, name, indices, make, purpose, message, single, method):
    ring = Keyring(members[i] for i in indices)
    token = make()
    assert refusal(members[single].decrypt_for, token, purpose) == (message,)
    assert refusal(getattr(ring, method), token, purpose) == (message,)
    if purpose == "session" and method == "decrypt_for":
        assert refusal(ring.decrypt, token) == (message,)


# The reason each refusal of REFUSALS is counted under in the ring's status.
COUNTED_AS = {
    "wrong purpose": "wrong_purpose",
    "expired": "expired",
    "payload not UTF-8": "invalid_payload",
    "unreadable context": "malformed",
    "unreadable context, aes": "malformed",
    "another key": "unauthenticated",
    "another aes key": "unauthenticated",
    "another key, one-key ring": "unauthenticated",
    "changed context": "unauthenticated",
    "other backend only": "unauthenticated",  # refused as "invalid token", yet no key of the ring takes it
    "empty": "malformed",
    "one dot": "malformed",
    "oversized": "malformed",
    "not base64url": "malformed",
    "nonce of 15 bytes": "malformed",
}
REASONS = ["malformed", "unauthenticated", "expired", "wrong_purpose", "invalid_payload"]


def refused_counts(ring):
    refused = ring.status().refused
    return {reason: getattr(refused, reason) for reason in REASONS}


@pytest.mark.parametrize("name, indices, make, purpose, message, single", REFUSALS, ids=[r[0] for r in REFUSALS])
@pytest.mark.parametrize("method", ["decrypt_for", "rotate"])
@pytest.mark.parametrize("told", [False, True], ids=["keys alone", "keys with backends"])
def test_each_refusal_is_counted_under_its_reason(members, name, indices, make, purpose, message, single, method, told):
    ring = Keyring((_by(i), KEYS[i][0]) if told else members[i] for i in indices)
    token = make()
    for times in (1, 2):
        refusal(getattr(ring, method), token, purpose)
        assert refused_counts(ring) == {reason: times if reason == COUNTED_AS[name] else 0 for reason in REASONS}


def test_what_opens_or_fails_before_a_key_is_tried_counts_no_refusal(ring):
    ring.decrypt_for(ring.rotate(_by(2).encrypt(b"x"), "session"), "session")
    for call in (lambda: ring.decrypt(b"token"), lambda: ring.decrypt_for("t.o.k", None), lambda: ring.encrypt("x")):
        with pytest.raises(TypeError):
            call()
    assert refused_counts(ring) == dict.fromkeys(REASONS, 0)
    # A str that cannot be a token's text is malformed.
    with pytest.raises(UnicodeEncodeError):
        ring.decrypt("\udc80")
    assert refused_counts(ring) == {reason: int(reason == "malformed") for reason in REASONS}


def _no_key(keys):
    return (
        f"{keys} the token: it was minted under another key (one dropped from the ring, "
        "or one not yet copied to this server), or it was changed"
    )


@pytest.mark.parametrize("name, indices, make, purpose, message, single", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_token_no_key_authenticates_is_noted_as_such(members, name, indices, make, purpose, message, single):
    # Tampering is one cause of "the data has been modified" among others an
    # operator meets more often: a key dropped too early, or not yet copied.
    ring = Keyring(members[i] for i in indices)
    with pytest.raises(TokenError) as info:
        ring.decrypt_for(make(), purpose)
    keys = "none of the ring's 3 keys authenticates" if len(indices) > 1 else "the ring's one key does not authenticate"
    assert getattr(info.value, "__notes__", None) == ([_no_key(keys)] if message == TAMPERED else None)
    assert info.value.args == (message,)


@pytest.mark.parametrize("name, indices, make, purpose, message, single", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_ring_told_its_backends_refuses_alike(name, indices, make, purpose, message, single):
    # Told each key's backend, the ring never mints to learn it; a backend
    # read wrongly would make it answer "invalid token" where another key
    # refused the token as modified.
    ring = Keyring((_by(i), KEYS[i][0]) for i in indices)
    assert refusal(ring.decrypt_for, make(), purpose) == (message,)


ARGUMENT_ERRORS = [
    # (call on a ring, exception type, message, note)
    (
        lambda r: r.decrypt(b"token"),
        TypeError,
        "'bytes' object is not an instance of 'str'",
        "while processing 'token'",
    ),
    (
        lambda r: r.decrypt_for("t.o.k", None),
        TypeError,
        "'None' is not an instance of 'str'",
        "while processing 'purpose'",
    ),
    (lambda r: r.rotate(None, "p"), TypeError, "'None' is not an instance of 'str'", "while processing 'token'"),
    (lambda r: r.decrypt("\udc80"), UnicodeEncodeError, None, "while processing 'token'"),
    (lambda r: r.encrypt("text"), TypeError, "'str' object is not an instance of 'bytes'", "while processing 'data'"),
]


@pytest.mark.parametrize("call, kind, message, note", ARGUMENT_ERRORS)
def test_argument_errors_are_the_modules(ring, call, kind, message, note):
    with pytest.raises(kind) as info:
        call(ring)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [note]


@pytest.mark.parametrize(
    "make, kind, message",
    [
        (lambda m: [], ValueError, "a keyring needs at least one Tarnwell"),
        (lambda m: [m[0], "key"], TypeError, "'str' object is not an instance of 'Tarnwell'"),
        (lambda m: [m[0], None], TypeError, "'None' is not an instance of 'Tarnwell'"),
        (lambda m: m[0], TypeError, f"'{Tarnwell.__module__}.Tarnwell' object is not iterable"),
        (lambda m: [(m[0], "xchacha20-poly1305")], TypeError, "'tuple' object is not an instance of 'Tarnwell'"),
    ],
    ids=["empty", "str member", "None member", "a Tarnwell, not a collection", "a pair with a backend's name"],
)
def test_building_a_ring_refuses(members, make, kind, message):
    with pytest.raises(kind) as info:
        Keyring(make(members))
    assert str(info.value) == message


IN_AN_HOUR = 3600
NOT_TO_COME = "is not in the future"

EXPIRIES = [
    # (keywords, the expiry minted relative to now: (least, most), or the error and a part of its message)
    ({"expires_in": IN_AN_HOUR}, (IN_AN_HOUR, IN_AN_HOUR + 1)),
    ({"expires_in": 0.25}, (1, 2)),  # rounded up to a whole second
    ({"expires_at": "NOW+60"}, (60, 60)),
    ({}, None),
    ({"expires_at": None, "expires_in": None}, None),
    # a lifetime written as a time: refused, and the message says what to pass
    ({"expires_at": IN_AN_HOUR}, (ValueError, "for a lifetime of N seconds pass expires_in=N")),
    ({"expires_at": "NOW"}, (ValueError, NOT_TO_COME)),
    # a time written as a lifetime: refused, naming expires_at; a long lifetime is taken
    (
        {"expires_in": "NOW+60"},
        (
            ValueError,
            "it reads as an expiry, a Unix time, not a lifetime; "
            "for a token that expires at that time, pass expires_at",
        ),
    ),
    (
        {"expires_in": float(4_000_000_000)},
        (ValueError, "expires_in=4000000000.0 is more seconds than the Unix time now"),
    ),
    ({"expires_in": 10 * 365 * 86400}, (10 * 365 * 86400, 10 * 365 * 86400 + 1)),
    ({"expires_at": "NOW-1"}, (ValueError, NOT_TO_COME)),
    ({"expires_at": -1}, (ValueError, NOT_TO_COME)),
    ({"expires_at": True}, (ValueError, NOT_TO_COME)),
    ({"expires_at": 0}, (ValueError, ZERO_EXPIRY)),  # the module's own: None is no expiry
    ({"expires_at": 1.5}, (TypeError, "'float' object cannot be interpreted as an integer")),  # the module's
    ({"expires_at": "NOW+60", "expires_in": 60}, (ValueError, "pass expires_at or expires_in, not both")),
    ({"expires_in": 0}, (ValueError, "expires_in must be a positive, finite number of seconds, not 0")),
    ({"expires_in": -5}, (ValueError, "not -5")),
    ({"expires_in": float("inf")}, (ValueError, "not inf")),
    ({"expires_in": float("nan")}, (ValueError, "not nan")),
    ({"expires_in": 2**64}, (ValueError, "ends after the latest expiry a token holds")),
    ({"expires_in": "60"}, (TypeError, "expires_in must be a number of seconds, not 'str'")),
    ({"expires_in": True}, (TypeError, "not 'bool'")),
]


@pytest.mark.parametrize("kwargs, expected", EXPIRIES, ids=[repr(k) for k, _ in EXPIRIES])
def test_encrypt_takes_an_expiry_to_come(ring, kwargs, expected):
    now = int(time.time())
    kwargs = {
        key: now + int(value[3:] or 0) if isinstance(value, str) and value.startswith("NOW") else value
        for key, value in kwargs.items()
    }
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        kind, part = expected
        with pytest.raises(kind) as info:
            ring.encrypt(b"x", purpose="login", **kwargs)
        assert part in str(info.value)
        assert ring.status().keys[0].minted == 0  # nothing minted
        return
    token = ring.encrypt(b"x", purpose="login", **kwargs)
    expires_at = inspect(token).expires_at
    if expected is None:
        assert expires_at is None
    else:
        assert now + expected[0] <= expires_at <= int(time.time()) + expected[1]
    assert ring.decrypt_for(token, "login") == b"x"
