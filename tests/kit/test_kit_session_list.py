"""A user's sessions: listed, and one ended by its id, on the Flask, Django
and Starlette sessions, on each ledger that keeps lists; and the ledgers'
own index of a user's sessions.

The apps are test_kit_session_logout's: GET /sessions lists the signed-in
user's sessions, POST /end?id=... ends one (?user=NAME: of that user's).
"""

import json
import time

import pytest
from test_kit_session_everywhere import LEDGERS, devices, ledger_of
from test_kit_session_logout import (  # noqa: F401  the fixtures
    FRAMEWORKS,
    Browser,
    django_key_fixture,
    framework_fixture,
)
from test_kit_session_timeouts import Clock

from ravezavod_kit._sessions import sealer
from ravezavod_kit.single_use import Ledger, MemoryLedger


def sessions(browser):
    """[(id, current, signed_in, last_seen)] of the browser's user."""
    return [tuple(row) for row in json.loads(browser.call("GET", "/sessions") or "[]")]


@pytest.mark.parametrize("kind", LEDGERS)
def test_two_devices_listed_and_the_other_ended(framework, kind, tmp_path, request):
    app = FRAMEWORKS[framework](ledger_of(kind, tmp_path, request))
    (here, _), (other, other_copies) = devices(app, "alice", 2)
    [(bob, _)] = devices(app, "bob", 1)
    listed = sessions(here)
    assert len(listed) == 2
    [mine] = [row for row in listed if row[1]]
    [theirs] = [row for row in listed if not row[1]]
    # The id is not in the cookie.
    assert all(theirs[0] not in copy for copy in other_copies)
    # Another user's sessions are not alice's to end.
    [bobs] = sessions(bob)
    assert here.call("POST", f"/end?id={bobs[0]}") == "none"
    assert bob.me() == "bob"
    assert here.call("POST", f"/end?id={theirs[0]}") == "ended"
    assert [other.me(copy) for copy in other_copies] == ["", ""]
    assert [row[0] for row in sessions(here)] == [mine[0]]
    assert here.me() == "alice"
    # Ended once: the id is gone.
    assert here.call("POST", f"/end?id={theirs[0]}") == "none"


@pytest.mark.parametrize(
    "ending",
    ["logout", "everywhere", "another-user"],
)
def test_ended_sessions_are_not_listed(framework, ending):
    app = FRAMEWORKS[framework](MemoryLedger())
    (here, _), (other, _) = devices(app, "alice", 2)
    if ending == "logout":
        other.logout()
    elif ending == "everywhere":
        assert here.call("POST", "/everywhere?keep=1") == "ended"
    else:
        other.call("POST", "/set?user=carol")  # signs in as someone else on that session
    assert [row[1] for row in sessions(here)] == [True]


@pytest.mark.parametrize("bad", ["", "x" * 22, "A" * 21, "A" * 23, "AAAAAAAAAAAAAAAAAAAA+/"])
def test_ids_of_no_session_end_nothing(framework, bad):
    app = FRAMEWORKS[framework](MemoryLedger())
    (here, _), (other, _) = devices(app, "alice", 2)
    assert here.call("POST", f"/end?id={bad}") == "none"
    assert other.me() == "alice"
    assert len(sessions(here)) == 2


def test_signed_in_and_last_seen_with_an_idle_timeout(framework, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(sealer, "clock", clock)
    app = FRAMEWORKS[framework](MemoryLedger(), idle_timeout=100)
    here = Browser(app)
    here.login("alice")
    clock.at(30)
    other = Browser(app)
    other.login("alice")
    clock.at(80)
    assert here.call("GET", "/who") == "alice"  # past half the idle window: sealed again
    clock.at(90)
    rows = {row[1]: row for row in sessions(here)}
    start = clock.start
    assert (rows[True][2], rows[True][3]) == (start, start + 80)
    assert (rows[False][2], rows[False][3]) == (start + 30, start + 30)
    # The newest sign-in first.
    assert [row[1] for row in sessions(here)] == [False, True]


@pytest.mark.parametrize("timeout", ["idle_timeout", "absolute_timeout"])
def test_sessions_past_a_timeout_are_not_listed(framework, monkeypatch, timeout):
    clock = Clock()
    monkeypatch.setattr(sealer, "clock", clock)
    app = FRAMEWORKS[framework](MemoryLedger(), **{timeout: 100})
    left = Browser(app)
    left.login("alice")
    clock.at(60)
    here = Browser(app)
    here.login("alice")
    assert len(sessions(here)) == 2
    clock.at(120)  # the first is past its timeout, the second is not
    assert [row[1:3] for row in sessions(here)] == [(True, clock.start + 60)]
    assert left.me() == ""


def test_without_timeouts_no_last_seen(framework, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(sealer, "clock", clock)
    app = FRAMEWORKS[framework](MemoryLedger())
    here = Browser(app)
    here.login("alice")
    clock.at(50)
    here.me()  # sealed again: the sign-in time stays that of the first note
    [row] = sessions(here)
    assert row[1:] == (True, clock.start, None)


class ListlessLedger(Ledger):
    """A ledger written before the session lists: entries and an epoch."""

    def __init__(self):
        self.inner = MemoryLedger()

    def epoch(self):
        return self.inner.epoch()

    def add(self, entry, expires_at, *, epoch=None):
        return self.inner.add(entry, expires_at, epoch=epoch)

    def contains(self, entry, *, epoch=None):
        return self.inner.contains(entry, epoch=epoch)


def test_a_ledger_without_lists_is_named(framework):
    app = FRAMEWORKS[framework](ListlessLedger())
    here = Browser(app)
    here.login("alice")
    assert here.me() == "alice"  # sealing needs no list
    with pytest.raises(TypeError, match=r"ListlessLedger.*keeps no lists of a user's sessions"):
        here.call("GET", "/sessions")


# The ledgers' index itself.

INDEX_LEDGERS = ["memory", "sqlite", "postgres", "redis", "django-db", "django-db-postgresql"]


def stored(ledger, user):
    """Rows of |user|'s index the ledger still holds, expired ones included."""
    kind = type(ledger).__name__
    if kind == "MemoryLedger":
        return len(ledger._lists.get(user, {}))
    if kind == "RedisLedger":
        return ledger.client.hlen(ledger.sessions_keys(user)[0]) + ledger.client.zcard(ledger.sessions_keys(user)[1])
    if kind == "SQLiteLedger":
        return ledger._use(
            lambda c: c.execute("SELECT count(*) FROM ravezavod_ledger_session WHERE user = ?", (user,)).fetchone()[0]
        )
    if kind == "DatabaseLedger":
        from ravezavod_kit.django import _DB_SESSIONS_OF, _db_list

        def count(cursor):
            cursor.execute(_DB_SESSIONS_OF, [_db_list(user), _db_list(user) + b"\xff" * 65, 0])
            return len(cursor.fetchall())

        return ledger._run(count)
    from ravezavod_kit._ledgers.postgres import _PG_SESSIONS_OF, _pg_list

    row = ledger._run(None, _PG_SESSIONS_OF, {"low": _pg_list(user), "high": _pg_list(user) + b"\xff" * 65, "now": 0})
    return 0 if row[0] is None else len(row[0])


def test_the_index_of_each_ledger(tmp_path, request):
    ledgers = {kind: ledger_of(kind, tmp_path, request) for kind in INDEX_LEDGERS}
    alice, bob = b"a" * 32, b"b" * 32
    now = int(time.time())
    for kind, ledger in ledgers.items():
        assert ledger.keeps_session_lists, kind
        ledger.note_session(alice, b"s1", now - 10, b"first", now + 3600)
        # Noted again: the sign-in time stays, the record is replaced, the
        # expiry only moves later.
        ledger.note_session(alice, b"s1", now, b"second", now + 60)
        ledger.note_session(alice, b"brief", now, b"", now + 1)
        ledger.note_session(bob, b"s1", now, b"bob's", now + 3600)
        got = sorted(ledger.sessions_of(alice))
        assert [(n.session, n.signed_in, n.record, n.expires_at) for n in got] == [
            (b"brief", now, b"", now + 1),
            (b"s1", now - 10, b"second", now + 3600),
        ], kind
        for args in [
            (b"s2", now, b"x" * 513, now + 60),  # a record too long
            (b"s2", now, b"", now - 1),  # an expiry that has passed
            (b"", now, b"", now + 60),  # no session
            (b"s2", -1, b"", now + 60),  # a sign-in before 1970
        ]:
            with pytest.raises((TypeError, ValueError)):
                ledger.note_session(alice, *args)
        assert len(ledger.sessions_of(alice)) == 2, kind
    time.sleep(now + 2 - time.time())
    for kind, ledger in ledgers.items():
        # Expired: not listed, and gone from the store at the next note or prune.
        assert [n.session for n in ledger.sessions_of(alice)] == [b"s1"], kind
        ledger.note_session(alice, b"s3", now, b"", now + 3600)
        if kind != "redis":
            ledger.prune()
        assert stored(ledger, alice) == (4 if kind == "redis" else 2), kind
        assert ledger.forget_session(alice, b"s1") is True
        assert ledger.forget_session(alice, b"s1") is False
        assert [n.session for n in ledger.sessions_of(alice)] == [b"s3"], kind
        assert [n.record for n in ledger.sessions_of(bob)] == [b"bob's"], kind


@pytest.mark.parametrize("kind", ["redis-async", "postgres"])
def test_the_async_forms_keep_the_index(kind, request):
    """On their native async clients (redis.asyncio alone; psycopg's async
    pool), as Starlette's and Django's async paths await them."""
    import asyncio

    async def run():
        if kind == "redis-async":
            from ravezavod_kit.single_use import RedisLedger

            ledger = RedisLedger(async_client=request.getfixturevalue("redis_server").async_client())
            close = ledger.async_client.aclose
        else:
            from ravezavod_kit.single_use import PostgresLedger

            ledger = PostgresLedger.from_url(request.getfixturevalue("postgres_server").url())
            close = ledger.async_source.close
        try:
            user, now = b"c" * 32, int(time.time())
            await ledger.anote_session(user, b"s1", now - 5, b"one", now + 60)
            await ledger.anote_session(user, b"s1", now, b"two", now + 30)
            assert [tuple(n) for n in await ledger.asessions_of(user)] == [(b"s1", now - 5, b"two", now + 60)]
            assert await ledger.aforget_session(user, b"s1") is True
            assert await ledger.asessions_of(user) == []
        finally:
            await close()
            ledger.close()

    asyncio.run(run())
