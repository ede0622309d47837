"""Idle and absolute timeouts of the Flask, Django and Starlette sessions.

The apps are test_kit_session_logout's (POST /login?user=NAME signs in,
GET /me counts visits, so it seals a new cookie, GET /who only reads), given
the timeouts; the clock the timeouts read is a fake that the tests move, so
no test waits for one. Tokens still expire by the real clock, an hour on.
"""

import time

import pytest
from test_kit_session_logout import FRAMEWORKS, Browser, django_key_fixture, framework_fixture  # noqa: F401

from ravezavod_kit._sessions import sealer
from ravezavod_kit.single_use import MemoryLedger

IDLE = 100
ABSOLUTE = 1000


class Clock:
    def __init__(self):
        self.start = self.now = float(int(time.time()))

    def __call__(self):
        return self.now

    def at(self, seconds):
        self.now = self.start + seconds


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(sealer, "clock", fake)
    return fake


@pytest.fixture(params=["none", "memory"])
def ledger(request):
    return None if request.param == "none" else MemoryLedger()


def app(framework, ledger, **timeouts):
    return FRAMEWORKS[framework](ledger, **timeouts)


class Who(Browser):
    """A browser that also says whether the last response set a cookie."""

    def who(self, cookie=...):
        body, value = self.app.call("GET", "/who", self.cookie if cookie is ... else cookie)
        self.set = value is not None
        if value is not None and cookie is ...:
            self.cookie = value or None
        return body


def test_an_idle_session_signs_out_and_an_active_one_does_not(framework, ledger, clock):
    browser = Who(app(framework, ledger, idle_timeout=IDLE))
    first = browser.login("alice")
    clock.at(60)
    assert browser.who() == "alice"  # past half the window: sealed again
    assert browser.set
    clock.at(150)
    assert browser.who() == "alice"  # 90 s after it was last seen
    assert browser.who(first) == ""  # the copy sealed at 0 has been idle 150 s
    clock.at(150 + IDLE)
    assert browser.who() == ""


def test_sealed_again_at_most_once_per_half_window(framework, clock):
    browser = Who(app(framework, None, idle_timeout=IDLE))
    browser.login("alice")
    setting = []
    for moment in (10, 30, 49, 50, 60, 99, 100, 149):
        clock.at(moment)
        assert browser.who() == "alice"
        setting.append(browser.set)
    assert setting == [False, False, False, True, False, False, True, False]


def test_the_absolute_limit_ends_an_active_session(framework, ledger, clock):
    browser = Who(app(framework, ledger, idle_timeout=IDLE, absolute_timeout=ABSOLUTE))
    browser.login("alice")
    for moment in range(40, ABSOLUTE, 40):
        clock.at(moment)
        assert browser.me() == "alice"  # a change on every visit: sealed every time
    clock.at(ABSOLUTE - 1)
    assert browser.who() == "alice"
    clock.at(ABSOLUTE)
    assert browser.who() == ""


def test_the_absolute_limit_counts_from_the_sign_in(framework, clock):
    """A session that began before its user signed in is counted from the
    sign-in; changes after it never move the count."""
    browser = Who(app(framework, None, absolute_timeout=ABSOLUTE))
    assert browser.me() == ""  # an anonymous session, begun at 0
    clock.at(500)
    assert browser.call("POST", "/set?user=alice") == "ok"
    clock.at(ABSOLUTE + 499)
    assert browser.me() == "alice"
    assert browser.me() == "alice"
    clock.at(ABSOLUTE + 500)
    assert browser.who() == ""


@pytest.mark.parametrize("framework_name", ["flask", "starlette"])
def test_a_key_rotation_keeps_the_sign_in_time(framework_name, clock):
    """A cookie of an older key of the ring is sealed again under the first
    key with the sign-in time it had."""
    import test_kit_session_logout as apps

    from ravezavod import Backend, Tarnwell
    from ravezavod_kit import Keyring

    old = Tarnwell(Backend.XCHACHA20_POLY1305, key=0x1111)
    original = apps.ring
    try:
        apps.ring = lambda: old
        cookie = Who(app(framework_name, None, absolute_timeout=ABSOLUTE)).login("alice")
        apps.ring = lambda: Keyring([original(), old])
        browser = Who(app(framework_name, None, absolute_timeout=ABSOLUTE))
        browser.cookie = cookie
        clock.at(ABSOLUTE - 1)
        assert browser.who() == "alice"
        assert browser.set and browser.cookie != cookie  # sealed again under the first key
        clock.at(ABSOLUTE)
        assert browser.who() == ""
    finally:
        apps.ring = original


def test_a_cookie_without_times_signs_out_once_timeouts_are_set(framework, ledger, clock):
    """Its sign-in time is unknown: counted from its first request, every
    copy sent again would start the count afresh. The other way round a
    session reads on once its timeouts are unset."""
    before = Who(app(framework, ledger)).login("alice")
    assert Who(app(framework, ledger, idle_timeout=IDLE)).who(before) == ""
    after = Who(app(framework, ledger, absolute_timeout=ABSOLUTE)).login("alice")
    clock.at(ABSOLUTE + 1)
    assert Who(app(framework, ledger)).who(after) == "alice"


def test_concurrent_requests_only_shorten_the_idle_window(framework, clock):
    """Two requests carry the same cookie and each seals it again; the one
    made at 55 reaches the browser after the one made at 60, so the browser
    keeps the earlier last-seen time: the idle window counts from it."""
    browser = Who(app(framework, None, idle_timeout=IDLE))
    cookie = browser.login("alice")
    clock.at(60)
    later = browser.app.call("GET", "/who", cookie)[1]
    clock.at(55)
    earlier = browser.app.call("GET", "/who", cookie)[1]
    assert later and earlier
    # The browser keeps |earlier|, the cookie of the response that arrived last.
    clock.at(55 + IDLE - 1)
    assert browser.who(earlier) == "alice"
    clock.at(55 + IDLE)
    assert browser.who(earlier) == ""
    assert browser.who(later) == "alice"  # the other response's cookie would have lasted longer


@pytest.mark.parametrize("setting", [0, -1, float("nan"), float("inf"), True, "60", 2**64])
def test_timeouts_that_are_not_seconds_are_refused(framework, setting):
    from django.core.exceptions import ImproperlyConfigured

    for name in ("idle_timeout", "absolute_timeout"):
        with pytest.raises((ValueError, ImproperlyConfigured), match="positive number of seconds"):
            app(framework, None, **{name: setting}).call("GET", "/who", "x.y.z")


def test_the_times_add_a_few_dozen_bytes_and_a_session_too_large_is_refused(framework, clock):
    from ravezavod_kit import SessionTooLarge

    plain = Who(app(framework, MemoryLedger())).login("alice")
    timed = Who(app(framework, MemoryLedger(), idle_timeout=IDLE, absolute_timeout=ABSOLUTE)).login("alice")
    assert 0 < len(timed) - len(plain) <= 40
    with pytest.raises(SessionTooLarge):
        app(framework, MemoryLedger(), idle_timeout=IDLE).call("POST", "/set?user=" + "a" * 4000, None)
