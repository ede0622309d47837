"""ravezavod_kit.single_use: tokens that open once, over each kind of ledger.

The behaviour tests run over every ledger: MemoryLedger, SQLiteLedger on a
file of tmp_path, and RedisLedger on a redis-server the fixture starts (see
tests/support/ledger_fixtures.py). Races, faults and expiry against the real stores are in
test_kit_ledger_real.py.
"""

import asyncio
import sqlite3
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import (
    AlreadyUsed,
    ExpiredToken,
    Keyring,
    LedgerReset,
    LedgerUnavailable,
    MalformedToken,
    TamperedToken,
    TokenError,
    WrongPurpose,
)
from ravezavod_kit._token import split_token
from ravezavod_kit.single_use import (
    Ledger,
    MemoryLedger,
    RedisLedger,
    SingleUse,
    SQLiteLedger,
    entry_for,
)

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0


@pytest.fixture
def ring():
    return Keyring([Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY)])


@pytest.fixture
def resets(ring, ledger):
    return SingleUse(ring, ledger, purpose="reset-password", leeway=0)


def test_redeemed_once_peeked_any_number_of_times(resets):
    token = resets.mint(b"user=42", expires_in=60)
    assert resets.peek(token) == b"user=42"
    assert resets.peek(token) == b"user=42"  # peeking records nothing
    assert resets.redeem(token) == b"user=42"
    for again in (resets.redeem, resets.peek):
        with pytest.raises(AlreadyUsed, match=r"^token has already been used$") as caught:
            again(token)
        assert isinstance(caught.value, TokenError) and isinstance(caught.value, ValueError)
    # Another token of the same flow is not affected.
    assert resets.redeem(resets.mint(b"user=42", expires_in=60)) == b"user=42"


def test_async_forms(resets):
    async def flow():
        token = resets.mint(b"user=7", expires_in=60)
        assert await resets.apeek(token) == b"user=7"
        assert await resets.aredeem(token) == b"user=7"
        with pytest.raises(AlreadyUsed):
            await resets.aredeem(token)
        with pytest.raises(AlreadyUsed):
            await resets.apeek(token)
        # The sync and async forms share the ledger.
        other = resets.mint(b"user=8", expires_in=60)
        resets.redeem(other)
        with pytest.raises(AlreadyUsed):
            await resets.aredeem(other)

    asyncio.run(flow())


def forge(token):
    nonce, context, sealed = token.split(".")
    flip = "A" if sealed[3] != "A" else "B"
    return f"{nonce}.{context}.{sealed[:3]}{flip}{sealed[4:]}"


@pytest.mark.parametrize(
    "make, refusal",
    [
        (lambda su, ring: forge(su.mint(b"x", expires_in=60)), TamperedToken),
        (lambda su, ring: ring.encrypt(b"x", int(time.time()) + 60, "verify-email"), WrongPurpose),
        (lambda su, ring: ring.primary.encrypt(b"x", int(time.time()) - 1, "reset-password"), ExpiredToken),
        (lambda su, ring: su.mint(b"x", expires_in=60)[:-2], MalformedToken),
        (
            lambda su, ring: Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY + 1).encrypt(
                b"x", int(time.time()) + 60, "reset-password"
            ),
            TamperedToken,
        ),
        # Authentic and of this purpose, yet without an expiry: it could not
        # be held as used in bounded space.
        (lambda su, ring: ring.encrypt(b"x", None, "reset-password"), TokenError),
    ],
    ids=["tampered", "wrong-purpose", "expired", "malformed", "other-key", "no-expiry"],
)
def test_refusals_record_nothing(resets, ring, ledger, make, refusal):
    token = make(resets, ring)
    for attempt in (resets.redeem, resets.peek, resets.redeem):
        with pytest.raises(refusal):
            attempt(token)
    if ledger.__class__ is MemoryLedger:
        assert len(ledger) == 0


def test_a_retired_key_still_redeems_once(ledger):
    old = Tarnwell(Backend.AES256_GCM, key=KEY + 2)
    token = SingleUse(old, ledger, purpose="invite").mint(b"team=3", expires_in=60)
    rotated = SingleUse(Keyring([Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), old]), ledger, purpose="invite")
    assert rotated.redeem(token) == b"team=3"
    with pytest.raises(AlreadyUsed):
        rotated.redeem(token)


def test_entries_hold_a_digest_of_purpose_and_nonce_only(ring, tmp_path):
    path = tmp_path / "ledger.db"
    ledger = SQLiteLedger(path)
    su = SingleUse(ring, ledger, purpose="reset-password", leeway=7)
    plaintext = b"user=42;secret-marker"
    token = su.mint(plaintext, expires_in=60)
    su.redeem(token)
    ledger.close()
    nonce, context, _ = split_token(token)
    rows = sqlite3.connect(path).execute("SELECT entry, expires_at FROM ravezavod_ledger").fetchall()
    expected = entry_for("token", "reset-password", nonce)
    assert [entry for entry, _ in rows] == [expected]
    # Kept until the token's expiry plus the leeway.
    assert rows[0][1] == int.from_bytes(context[1:9], "big") + 7
    # Domain-separated: the same nonce under another purpose or kind, or
    # the plain hash of the nonce, is another entry.
    assert (
        len({expected, entry_for("token", "verify-email", nonce), entry_for("session", "reset-password", nonce)}) == 3
    )
    disk = b"".join(p.read_bytes() for p in tmp_path.iterdir())
    for secret in (plaintext, token.encode(), token.split(".")[0].encode(), nonce):
        assert secret not in disk


def test_purposes_sharing_a_ledger_stay_apart(ring, ledger):
    resets = SingleUse(ring, ledger, purpose="reset-password")
    verify = SingleUse(ring, ledger, purpose="verify-email")
    token = resets.mint(b"u", expires_in=60)
    with pytest.raises(WrongPurpose):
        verify.redeem(token)
    assert resets.redeem(token) == b"u"


@pytest.mark.parametrize(
    "expires_in, error, message",
    [
        (None, ValueError, "must expire"),
        (0, ValueError, "positive"),
        (-5, ValueError, "positive"),
        (0.0, ValueError, "positive"),
        (float("inf"), ValueError, "finite"),
        (float("nan"), ValueError, "finite"),
        (True, TypeError, "number of seconds"),
        ("60", TypeError, "number of seconds"),
        # a Unix time given as a lifetime
        (
            4_000_000_000,
            ValueError,
            r"expires_in=4000000000 is more seconds than the Unix time now \(\d+\): .*expires_at",
        ),
    ],
)
def test_mint_needs_an_expiry(expires_in, error, message):
    su = SingleUse(Tarnwell(Backend.AES256_GCM, key=KEY), MemoryLedger(), purpose="p")
    with pytest.raises(error, match=message):
        su.mint(b"x", expires_in=expires_in)
    with pytest.raises(TypeError):
        su.mint(b"x")  # no default


def test_mint_rounds_the_expiry_up():
    su = SingleUse(Tarnwell(Backend.AES256_GCM, key=KEY), MemoryLedger(), purpose="p")
    before = time.time()
    token = su.mint(b"x", expires_in=0.2)
    expires_at = int.from_bytes(split_token(token)[1][1:9], "big")
    assert before + 0.2 <= expires_at <= before + 1.2
    assert su.redeem(token) == b"x"


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("not a ring", MemoryLedger()), {"purpose": "p"}, TypeError),
        ((Tarnwell(Backend.AES256_GCM, key=KEY), {}), {"purpose": "p"}, TypeError),
        ((Tarnwell(Backend.AES256_GCM, key=KEY), MemoryLedger()), {"purpose": ""}, ValueError),
        ((Tarnwell(Backend.AES256_GCM, key=KEY), MemoryLedger()), {"purpose": "p" * 256}, ValueError),
        ((Tarnwell(Backend.AES256_GCM, key=KEY), MemoryLedger()), {"purpose": "p", "leeway": -1}, ValueError),
        ((Tarnwell(Backend.AES256_GCM, key=KEY), MemoryLedger()), {}, TypeError),
    ],
    ids=["ring", "ledger", "empty-purpose", "long-purpose", "leeway", "no-purpose"],
)
def test_construction_refusals(args, kwargs, error):
    with pytest.raises(error):
        SingleUse(*args, **kwargs)


@pytest.mark.parametrize("path", [":memory:", ""])
def test_sqlite_ledger_needs_a_file(path):
    with pytest.raises(ValueError, match="file"):
        SQLiteLedger(path)


def test_redis_ledger_needs_a_client():
    with pytest.raises(TypeError, match="client"):
        RedisLedger()


def test_ledger_entry_expiry(ledger):
    """add() is first-come; an expired entry is as good as absent and is
    replaced; an expiry that has passed is refused, not recorded; entries,
    expiries and epochs are checked."""
    entry = entry_for("token", "p", b"n" * 24)
    now = int(time.time())
    assert not ledger.contains(entry)
    assert ledger.add(entry, now + 60) is True
    assert ledger.add(entry, now + 120) is False
    assert ledger.contains(entry)
    past = entry_for("token", "p", b"m" * 24)
    with pytest.raises(ValueError, match="has passed"):
        ledger.add(past, now - 1)
    assert not ledger.contains(past)
    assert ledger.add(past, int(time.time()) + 1) is True
    deadline = time.monotonic() + 3
    while ledger.contains(past) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not ledger.contains(past)
    assert ledger.add(past, now + 60) is True  # an expired entry is replaced
    for bad_entry, bad_expiry, bad_epoch, error in [
        (b"", now + 1, None, TypeError),
        ("x", now + 1, None, TypeError),
        (entry, 0, None, ValueError),
        (entry, 1.5, None, ValueError),
        (entry, now + 60, b"short", TypeError),
        (entry, now + 60, "0" * 16, TypeError),
    ]:
        with pytest.raises(error):
            ledger.add(bad_entry, bad_expiry, epoch=bad_epoch)


def test_ledger_epoch(ledger):
    """The epoch is made once and stays; an entry checked against any other
    raises LedgerReset and records nothing, in the sync and async forms."""
    live = ledger.epoch()
    assert isinstance(live, bytes) and len(live) == 16
    assert ledger.epoch() == live
    entry = entry_for("token", "p", b"e" * 24)
    until = int(time.time()) + 60
    other = bytes(16)
    refused = r"^the ledger lost its records since this token was issued$"
    for attempt in (lambda: ledger.add(entry, until, epoch=other), lambda: ledger.contains(entry, epoch=other)):
        with pytest.raises(LedgerReset, match=refused):
            attempt()

    async def in_async():
        assert await ledger.aepoch() == live
        with pytest.raises(LedgerReset, match=refused):
            await ledger.aadd(entry, until, epoch=other)
        with pytest.raises(LedgerReset, match=refused):
            await ledger.acontains(entry, epoch=other)
        assert not await ledger.acontains(entry, epoch=live)
        assert await ledger.aadd(entry, until, epoch=live) is True

    asyncio.run(in_async())
    assert ledger.add(entry, until, epoch=live) is False
    assert ledger.contains(entry, epoch=live)
    assert ledger.epoch() == live


class EarlierLedger(Ledger):
    """A ledger written against the interface before epochs: no epoch keyword."""

    def __init__(self):
        self.entries = {}

    def add(self, entry, expires_at):
        if entry in self.entries:
            return False
        self.entries[entry] = expires_at
        return True

    def contains(self, entry):
        return entry in self.entries


def test_a_ledger_of_the_earlier_interface_keeps_working(ring):
    """Its epoch() is None: tokens are minted unfenced and it is never given epoch=."""
    ledger = EarlierLedger()
    su = SingleUse(ring, ledger, purpose="invite")
    assert ledger.epoch() is None
    token = su.mint(b"team=1", expires_in=60)
    assert su.peek(token) == b"team=1"
    assert su.redeem(token) == b"team=1"
    assert asyncio.run(su.apeek(su.mint(b"team=2", expires_in=60))) == b"team=2"
    assert asyncio.run(su.aredeem(asyncio.run(su.amint(b"team=3", expires_in=60)))) == b"team=3"


def test_token_header(ring, ledger):
    """The caller gets exactly its bytes back, whatever they start with; a
    token of the earlier release (no header) redeems once, unfenced; a token
    minted against another ledger's epoch is refused; data that starts like
    a header and is not one is refused, never read as data."""
    su = SingleUse(ring, ledger, purpose="reset-password", leeway=0)
    for data in (b"", b"user=42", b"\0once\x01e" + b"A" * 22, b"\0once\x01n"):
        token = su.mint(data, expires_in=60)
        assert su.peek(token) == data
        assert su.redeem(token) == data
    earlier = ring.encrypt(b"user=7", int(time.time()) + 60, "reset-password")
    assert su.redeem(earlier) == b"user=7"
    with pytest.raises(AlreadyUsed):
        su.redeem(earlier)
    elsewhere = SingleUse(ring, MemoryLedger(), purpose="reset-password").mint(b"user=8", expires_in=60)
    for attempt in (su.peek, su.redeem):
        with pytest.raises(LedgerReset):
            attempt(elsewhere)
    for data in (b"\0once", b"\0once\x02n", b"\0once\x01e" + b"A" * 21, b"\0once\x01e" + b"!" * 22, b"\0onceX"):
        forged = ring.encrypt(data, int(time.time()) + 60, "reset-password")
        with pytest.raises(TokenError, match="header"):
            su.redeem(forged)


@pytest.mark.parametrize(
    "data, error, message",
    [
        ("text", TypeError, "bytes"),
        (b"x" * (16384 - 28), ValueError, "16355-byte limit"),
    ],
)
def test_mint_data_refusals(data, error, message):
    su = SingleUse(Tarnwell(Backend.AES256_GCM, key=KEY), MemoryLedger(), purpose="p")
    with pytest.raises(error, match=message):
        su.mint(data, expires_in=60)
    assert su.redeem(su.mint(b"x" * (16384 - 29), expires_in=60)) == b"x" * (16384 - 29)


def test_mint_needs_the_ledger(ring):
    """Minting reads the ledger's epoch: a ledger that cannot answer fails the mint."""
    su = SingleUse(ring, SQLiteLedger("/nonexistent/folder/ledger.db"), purpose="p")
    with pytest.raises(LedgerUnavailable):
        su.mint(b"x", expires_in=60)
