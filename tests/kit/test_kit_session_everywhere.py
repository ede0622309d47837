"""Log out everywhere: end_user_sessions() of the Flask, Django and
Starlette sessions, on each ledger, and Django's password change.

The apps are test_kit_session_logout's, with POST /everywhere (the signed-in
user's sessions, or ?user=NAME's; ?keep=1 keeps the request's own) and, for
Django, POST /password?hash=... (what update_session_auth_hash() does).
"""

import time

import pytest
from test_kit_session_logout import (  # noqa: F401  the fixtures
    FRAMEWORKS,
    BrokenLedger,
    Browser,
    CountingLedger,
    django_key_fixture,
    framework_fixture,
    make_ledger,
)

from ravezavod_kit.single_use import MemoryLedger

LEDGERS = ["memory", "sqlite", "postgres", "django-db", "django-db-postgresql", "redis"]


def ledger_of(kind, tmp_path, request):
    if kind == "redis":
        from ravezavod_kit.single_use import RedisLedger

        return RedisLedger(request.getfixturevalue("redis_server").client())
    if kind == "django-db-postgresql":
        from ravezavod_kit.django import DatabaseLedger

        return DatabaseLedger(request.getfixturevalue("django_database")("postgresql"))
    return make_ledger(kind, tmp_path, request)


def devices(app, user, count):
    """|count| browsers signed in as |user|, each with an older copy of its
    cookie kept aside: [(browser, [copies])]."""
    signed_in = []
    for _ in range(count):
        browser = Browser(app)
        copies = [browser.login(user)]
        assert browser.me() == user
        copies.append(browser.cookie)
        signed_in.append((browser, copies))
    return signed_in


@pytest.mark.parametrize("kind", LEDGERS)
@pytest.mark.parametrize("keep", [False, True], ids=["all", "keep"])
def test_every_copy_of_every_session_of_the_user_ends(framework, kind, keep, tmp_path, request):
    app = FRAMEWORKS[framework](ledger_of(kind, tmp_path, request))
    (here, here_copies), *others = devices(app, "alice", 3)
    [(bob, _)] = devices(app, "bob", 1)
    assert here.call("POST", "/everywhere?keep=1" if keep else "/everywhere") == "ended"
    for browser, copies in others:
        assert [browser.me(copy) for copy in copies] == ["", ""]
    assert [here.me(copy) for copy in here_copies] == ["", ""]
    if keep:
        # This one goes on, sealed again under the new generation, once.
        assert here.me() == "alice"
        assert here.me() == "alice"
    else:
        assert here.me() == ""
    assert bob.me() == "bob"
    # Signing in again works, and is not ended by what came before.
    again = Browser(app)
    again.login("alice")
    assert again.me() == "alice"


def test_another_user_can_end_a_users_sessions(framework):
    app = FRAMEWORKS[framework](MemoryLedger())
    [(alice, copies)] = devices(app, "alice", 1)
    [(admin, _)] = devices(app, "admin", 1)
    assert admin.call("POST", "/everywhere?user=alice") == "ended"
    assert [alice.me(copy) for copy in copies] == ["", ""]
    assert admin.me() == "admin"


def test_one_lookup_per_request_still(framework):
    """The user's generation is read with the session's end record, in the
    same lookup; a sign-in reads it once more."""
    ledger = CountingLedger()
    browser = Browser(FRAMEWORKS[framework](ledger))
    browser.login("alice")
    before = ledger.lookups
    for _ in range(4):
        assert browser.me() == "alice"
    assert ledger.lookups - before == (8 if framework == "django" else 4)


@pytest.mark.parametrize("ledger", [None, BrokenLedger(lookups=False, records=False)], ids=["none", "no-generations"])
def test_ending_a_users_sessions_needs_a_ledger_that_keeps_generations(framework, ledger):
    browser = Browser(FRAMEWORKS[framework](ledger))
    browser.login("alice")
    with pytest.raises(TypeError, match=r"ledger|generations"):
        browser.call("POST", "/everywhere")


def test_keep_refuses_a_session_of_another_user(framework):
    browser = Browser(FRAMEWORKS[framework](MemoryLedger()))
    browser.login("bob")
    with pytest.raises(ValueError, match="another user"):
        browser.call("POST", "/everywhere?user=alice&keep=1")


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_django_password_change_ends_the_other_sessions(kind, tmp_path, request):
    app = FRAMEWORKS["django"](ledger_of(kind, tmp_path, request))
    (here, here_copies), (there, there_copies) = devices(app, "alice", 2)
    assert here.call("POST", "/password?hash=of+the+new+password") == "ok"
    assert here.me() == "alice"
    assert [there.me(copy) for copy in there_copies] == ["", ""]
    assert [here.me(copy) for copy in here_copies] == ["", ""]
    assert there.me() == ""


def test_a_ledger_that_lost_the_generations_signs_the_user_out(framework):
    """After end_user_sessions() the ledger restarts empty: generations read
    0 again, which the sessions sealed before the end had; its new epoch
    signs them out, and the kept one too, rather than in."""
    ledger = MemoryLedger()
    app = FRAMEWORKS[framework](ledger)
    (here, _), (there, there_copies) = devices(app, "alice", 2)
    assert here.call("POST", "/everywhere?keep=1") == "ended"
    assert here.me() == "alice"
    ledger._start()  # as after a restart: no records, a new epoch
    assert [there.me(copy) for copy in there_copies] == ["", ""]
    assert here.me() == ""


def test_a_cookie_of_the_previous_mark_reads_as_generation_0(framework, monkeypatch):
    """Cookies sealed before generations (their mark has none) keep their
    session while the user's generation is 0, and end with the rest once it
    moves on."""
    from ravezavod_kit._sessions import ending as _ending

    def previous_encode(mark):
        epoch = _ending.base64.urlsafe_b64encode(mark.epoch).rstrip(b"=")
        return b"%s%s.%s.%d." % (_ending.MARK2, mark.id, epoch, mark.longest)

    app = FRAMEWORKS[framework](MemoryLedger())
    with monkeypatch.context() as patched:
        patched.setattr(_ending.SessionMark, "encode", previous_encode)
        old = Browser(app)
        cookie = old.login("alice")
    assert old.me(cookie) == "alice"
    [(here, _)] = devices(app, "alice", 1)
    assert here.call("POST", "/everywhere?keep=1") == "ended"
    assert old.me(cookie) == ""
    assert here.me() == "alice"


def test_a_redis_ledger_moves_a_generation_only_with_the_replicas_asked_for(redis_server):
    """A lone server acknowledges no replica: the move is refused rather
    than counted done, as a redemption is."""
    from ravezavod_kit import LedgerUnavailable
    from ravezavod_kit.single_use import RedisLedger

    user = b"u" * 32
    alone = RedisLedger(redis_server.client(), replicas=1, replica_timeout=0.05)
    with pytest.raises(LedgerUnavailable, match="replicas"):
        alone.next_generation(user)
    assert RedisLedger(redis_server.client()).next_generation(user) >= 1


@pytest.mark.parametrize("kind", ["redis-async", "postgres"])
def test_the_async_forms_keep_generations(kind, request):
    """On their native async clients (redis.asyncio alone; psycopg's async
    pool), as the async session paths await them: the generation moves,
    reads back, and reads with an entry and the epoch in one call."""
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
            user, entry = b"a" * 32, b"e" * 32
            before = await ledger.ageneration(user)
            moved = await ledger.anext_generation(user)
            assert moved == before + 1
            assert await ledger.ageneration(user) == moved
            epoch = await ledger.aepoch()
            assert await ledger.acontains_and_generation(entry, user, epoch=epoch) == (False, moved)
            await ledger.aadd(entry, int(time.time()) + 60, epoch=epoch)
            assert await ledger.acontains_and_generation(entry, user, epoch=epoch) == (True, moved)
        finally:
            await close()
            ledger.close()

    asyncio.run(run())
