"""What a running ring says of itself: status, token counts, reload warnings, the
Prometheus collector, rotate --min-age and the Django key-directory settings."""

import logging
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from datetime import UTC, datetime, timedelta

import pytest
from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.parser import text_string_to_metric_families

from ravezavod import Tarnwell
from ravezavod_kit import Keyring, KeyStatus, RingStatus, keydir
from ravezavod_kit._keys import directory as _directory
from ravezavod_kit.keydir import init_directory, list_directory, rotate_directory
from ravezavod_kit.prometheus import RingCollector

from support.tokens import AES, XCHACHA

KEYS = [(XCHACHA, 0x11), (AES, 0x22), (XCHACHA, 0x33)]


@pytest.fixture
def keys(tmp_path):
    directory = tmp_path / "keys"
    init_directory(directory)
    return str(directory)


def counts(ring):
    return [(key.minted, key.opened) for key in ring.status().keys]


def write_key(directory, key_id, key, created=None):
    path = os.path.join(directory, f"key-{key_id}")
    with open(path, "w") as f:
        f.write(keydir.key_text("xchacha20-poly1305", created or datetime.now(UTC), key))
    os.chmod(path, 0o600)


def key_of(directory, key_id):
    return int(re.search(r"key = (\d+)", open(os.path.join(directory, f"key-{key_id}")).read()).group(1))


# ---- status and counts


def mint_under(position):
    backend, key = KEYS[position]
    return Tarnwell(backend, key=key).encrypt(b"user=42", purpose="login")


def tampered(token):
    """The token with one character of its tag changed."""
    return token[:-10] + ("A" if token[-10] != "A" else "B") + token[-9:]


# Each case: what is done through a ring of KEYS, and the (minted, opened)
# counts it leaves on each key, in ring order.
USES = {
    "encrypt": (lambda ring: ring.encrypt(b"x"), [(1, 0), (0, 0), (0, 0)]),
    "decrypt_for, first key": (lambda ring: ring.decrypt_for(mint_under(0), "login"), [(0, 1), (0, 0), (0, 0)]),
    "decrypt_for, last key": (lambda ring: ring.decrypt_for(mint_under(2), "login"), [(0, 0), (0, 0), (0, 1)]),
    "rotate of the middle key's token": (lambda ring: ring.rotate(mint_under(1), "login"), [(1, 0), (0, 1), (0, 0)]),
    "tampered": (lambda ring: ring.decrypt_for(tampered(mint_under(2)), "login"), [(0, 0)] * 3),
    "wrong purpose": (lambda ring: ring.decrypt_for(mint_under(2), "other"), [(0, 0)] * 3),
    "expired": (lambda ring: ring.decrypt(Tarnwell(XCHACHA, key=0x11).encrypt(b"x", 1)), [(0, 0)] * 3),
    "malformed": (lambda ring: ring.decrypt("not a token"), [(0, 0)] * 3),
}


@pytest.mark.parametrize("use, expected", USES.values(), ids=USES)
def test_each_use_counts_against_the_key_that_did_it(use, expected):
    ring = Keyring([(Tarnwell(backend, key=key), backend) for backend, key in KEYS])
    try:
        use(ring)
    except ValueError:
        pass  # a refusal counts nothing
    assert counts(ring) == expected


def test_a_fixed_ring_status():
    before = datetime.now(UTC)
    ring = Keyring([Tarnwell(backend, key=key) for backend, key in KEYS])
    status = ring.status()
    assert isinstance(status, RingStatus) and status.fault is None
    assert [(key.id, key.fingerprint, key.role) for key in status.keys] == [
        (None, None, "primary"),
        (None, None, "secondary"),
        (None, None, "secondary"),
    ]
    assert before <= status.loaded_at <= datetime.now(UTC)
    assert all(isinstance(key, KeyStatus) and key.since >= before for key in status.keys)
    with pytest.raises(AttributeError):
        status.fault = "x"  # frozen


def test_a_directory_ring_status_follows_rotations_and_keeps_counts(keys):
    ring = Keyring.from_directory(keys, refresh=None)
    listed = {info.id: info for info in list_directory(keys)}
    status = ring.status()
    assert [(key.id, key.role, key.fingerprint) for key in status.keys] == [
        (1, "primary", listed[1].fingerprint),
        (2, "staged", listed[2].fingerprint),
    ]
    old = [ring.encrypt(b"old") for _ in range(3)]
    rotate_directory(keys)
    assert ring.reload()
    after = ring.status()
    assert after.loaded_at > status.loaded_at
    for token in old:
        ring.decrypt(token)
    ring.encrypt(b"new")
    # key-1 is a secondary now, with the tokens it minted as primary and
    # those it opened since; key-2 kept its place in the counts too.
    assert [(key.id, key.role, key.minted, key.opened) for key in ring.status().keys] == [
        (2, "primary", 1, 0),
        (3, "staged", 0, 0),
        (1, "secondary", 3, 3),
    ]
    assert ring.status().keys[2].since == status.keys[0].since
    # Retired: its counts go with it.
    rotate_directory(keys, keep=1)
    ring.reload()
    assert [(key.id, key.role, key.minted) for key in ring.status().keys] == [(3, "primary", 0), (4, "staged", 0)]


def test_status_tells_the_fault_while_it_lasts(keys, caplog):
    ring = Keyring.from_directory(keys, refresh=None)
    loaded = ring.status().loaded_at
    with open(os.path.join(keys, "key-3"), "w") as f:
        f.write("backend = xchacha20-poly1305\n")
    os.chmod(os.path.join(keys, "key-3"), 0o600)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        assert not ring.reload()
    status = ring.status()
    assert status.fault is not None and "key-3" in status.fault and "no 'created = ...' line" in status.fault
    assert status.loaded_at == loaded and [key.id for key in status.keys] == [1, 2]
    write_key(keys, 3, 0x99)
    assert ring.reload()
    status = ring.status()
    assert status.fault is None and status.loaded_at > loaded and [key.id for key in status.keys] == [2, 3, 1]


def test_status_does_not_wait_for_a_reload(keys, monkeypatch):
    # A scrape while a reload reads a slow disk answers with the set in use.
    ring = Keyring.from_directory(keys, refresh=0)
    rotate_directory(keys)
    reading, go_on = threading.Event(), threading.Event()
    real = _directory._read_file

    def slow(*args):
        reading.set()
        go_on.wait(10)
        return real(*args)

    monkeypatch.setattr(_directory, "_read_file", slow)
    reload = threading.Thread(target=ring.reload)
    reload.start()
    answered = []
    try:
        assert reading.wait(10)
        scrape = threading.Thread(target=lambda: answered.append(ring.status()), daemon=True)
        scrape.start()
        scrape.join(2)
        waited = scrape.is_alive()
    finally:
        go_on.set()
        reload.join(10)
    assert not waited, "status() waited for the reload"
    assert [key.id for key in answered[0].keys] == [1, 2] and answered[0].fault is None
    assert [key.id for key in ring.status().keys] == [2, 3, 1]


@pytest.fixture
def eager_switching():
    """Threads that take turns as often as the interpreter lets them: a
    count that reads and then writes would lose some of its updates."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_counts_are_exact_across_threads(keys, eager_switching):
    ring = Keyring.from_directory(keys, refresh=0)  # a check of the directory on every use
    token = ring.encrypt(b"x")
    stranger = Tarnwell(XCHACHA, key=0x99).encrypt(b"x")
    threads, rounds = 4, 1500
    start = threading.Barrier(threads)

    def work():
        start.wait()
        for _ in range(rounds):
            ring.decrypt(ring.encrypt(b"y"))
            ring.decrypt(token)
            with pytest.raises(ValueError):
                ring.decrypt(stranger)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert counts(ring)[0] == (1 + threads * rounds, 2 * threads * rounds)
    assert ring.status().refused.unauthenticated == threads * rounds


def test_a_directory_ring_keeps_its_refusal_counts_across_reloads(keys):
    before = datetime.now(UTC)
    ring = Keyring.from_directory(keys, refresh=None)
    stranger = Tarnwell(XCHACHA, key=0x99).encrypt(b"x")
    for token in (stranger, stranger, "not a token"):
        with pytest.raises(ValueError):
            ring.decrypt(token)
    rotate_directory(keys)
    assert ring.reload()
    refused = ring.status().refused
    assert (refused.unauthenticated, refused.malformed, refused.expired) == (2, 1, 0)
    assert before <= refused.since <= ring.status().loaded_at


# ---- warnings of a reload


def restore_an_old_copy(keys):
    old = keys + ".old"
    shutil.copytree(keys, old)
    rotate_directory(keys)
    yield
    shutil.rmtree(keys)
    shutil.copytree(old, keys)


def replace_a_key(keys):
    yield
    # A key of full width: the test looks for its decimal text in the
    # warning, where a short one (0x1234 is "4660") can appear by chance in a
    # fingerprint's hex digits or a temporary path.
    write_key(keys, 1, 0x5E1F0A7C93D24B68A1C077E39F02BD45)


def copy_a_key_to_a_new_id(keys):
    yield
    shutil.copy2(os.path.join(keys, "key-2"), os.path.join(keys, "key-3"))


def rotate(keys):
    yield
    rotate_directory(keys)


# Each: a change of the directory (what comes before the yield happens before
# the ring loads it), and the warning that names it (None: no warning).
CHANGES = {
    "an old copy restored": (restore_an_old_copy, r"the highest key id went back from 3 to 2"),
    "an id's key replaced": (replace_a_key, r"key-1 now holds another key \(fingerprint \w{12}, was \w{12}\)"),
    "one key under two ids": (copy_a_key_to_a_new_id, r"key-2, key-3 hold one key \(fingerprint \w{12}\)"),
    "a rotation": (rotate, None),
}


@pytest.mark.parametrize("change, warning", CHANGES.values(), ids=CHANGES)
def test_a_reload_warns_of_a_directory_no_rotation_makes(keys, caplog, change, warning):
    steps = change(keys)
    next(steps)
    ring = Keyring.from_directory(keys, refresh=None)
    next(steps, None)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        assert ring.reload()
    messages = [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING]
    if warning is None:
        assert messages == []
    else:
        assert len(messages) == 1, messages
        assert messages[0].startswith(f"{keys}: ") and re.search(warning, messages[0]), messages
        assert "\n" not in messages[0]
        assert str(key_of(keys, 1)) not in messages[0]


def test_a_key_under_two_ids_warns_at_load_too(keys, caplog):
    shutil.copy2(os.path.join(keys, "key-1"), os.path.join(keys, "key-5"))
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        Keyring.from_directory(keys)
    assert [record.getMessage().partition(" (")[0] for record in caplog.records] == [
        f"{keys}: key-1, key-5 hold one key"
    ]


# ---- Prometheus


def scrape(registry):
    samples = {}
    for family in text_string_to_metric_families(generate_latest(registry).decode()):
        for sample in family.samples:
            labels = tuple(sorted(sample.labels.items()))
            samples[sample.name, labels] = sample.value
    return samples


def key_labels(ring, key_id, role, fingerprint=""):
    return (("fingerprint", fingerprint), ("key_id", key_id), ("ring", ring), ("role", role))


def test_the_collector_exports_counts_load_time_and_fault(keys):
    ring = Keyring.from_directory(keys, refresh=None)
    fixed = Keyring([Tarnwell(XCHACHA, key=0x11), Tarnwell(AES, key=0x22)])
    registry = CollectorRegistry()
    registry.register(RingCollector({"sessions": ring, "links": fixed}))
    for _ in range(3):
        ring.decrypt(ring.encrypt(b"x"))
    fixed.encrypt(b"y")
    fingerprints = {info.id: info.fingerprint for info in list_directory(keys)}

    samples = scrape(registry)
    primary = key_labels("sessions", "1", "primary", fingerprints[1])
    staged = key_labels("sessions", "2", "staged", fingerprints[2])
    assert samples["ravezavod_ring_tokens_minted_total", primary] == 3
    assert samples["ravezavod_ring_tokens_opened_total", primary] == 3
    assert samples["ravezavod_ring_tokens_minted_total", staged] == 0
    assert samples["ravezavod_ring_tokens_minted_total", key_labels("links", "#0", "primary")] == 1
    assert samples["ravezavod_ring_tokens_opened_total", key_labels("links", "#1", "secondary")] == 0
    assert samples["ravezavod_ring_tokens_minted_created", primary] == ring.status().keys[0].since.timestamp()
    assert samples["ravezavod_ring_loaded_at_seconds", (("ring", "sessions"),)] == ring.status().loaded_at.timestamp()
    assert samples["ravezavod_ring_keys", (("ring", "links"),)] == 2
    assert samples["ravezavod_ring_fault", (("ring", "sessions"),)] == 0
    # Every reason has its series before any refusal.
    for name in ("sessions", "links"):
        for reason in ("malformed", "unauthenticated", "expired", "wrong_purpose", "invalid_payload"):
            assert samples["ravezavod_ring_tokens_refused_total", (("reason", reason), ("ring", name))] == 0
    with pytest.raises(ValueError):
        ring.decrypt(fixed.encrypt(b"z"))  # another ring's key: none of this ring's authenticates it
    with pytest.raises(ValueError):
        fixed.decrypt_for(fixed.encrypt(b"z", purpose="a"), "b")
    samples = scrape(registry)
    assert samples["ravezavod_ring_tokens_refused_total", (("reason", "unauthenticated"), ("ring", "sessions"))] == 1
    assert samples["ravezavod_ring_tokens_refused_total", (("reason", "wrong_purpose"), ("ring", "links"))] == 1
    assert samples["ravezavod_ring_tokens_refused_total", (("reason", "unauthenticated"), ("ring", "links"))] == 0
    assert (
        samples["ravezavod_ring_tokens_refused_created", (("reason", "expired"), ("ring", "links"))]
        == fixed.status().refused.since.timestamp()
    )

    # A rotation moves key-1 to the secondaries with its counts; a refused
    # reload raises the fault.
    rotate_directory(keys)
    ring.reload()
    samples = scrape(registry)
    assert samples["ravezavod_ring_tokens_minted_total", key_labels("sessions", "1", "secondary", fingerprints[1])] == 3
    assert ("ravezavod_ring_tokens_minted_total", primary) not in samples
    os.chmod(os.path.join(keys, "key-3"), 0o644)
    ring.reload()
    samples = scrape(registry)
    assert samples["ravezavod_ring_fault", (("ring", "sessions"),)] == 1
    assert samples["ravezavod_ring_fault", (("ring", "links"),)] == 0


def test_a_single_ring_is_the_default_and_registering_reads_nothing():
    class Watched(Keyring):
        __slots__ = ()
        reads = 0

        def status(self):
            Watched.reads += 1
            return super().status()

    ring = Watched([Tarnwell(XCHACHA, key=0x11)])
    registry = CollectorRegistry(auto_describe=True)
    registry.register(RingCollector(ring))
    assert Watched.reads == 0
    assert scrape(registry)["ravezavod_ring_keys", (("ring", "default"),)] == 1 and Watched.reads == 1


@pytest.mark.parametrize(
    "rings, error",
    [({}, ValueError), ({"": Keyring([Tarnwell(XCHACHA, key=1)])}, TypeError), ({"a": "ring"}, TypeError)],
    ids=["none", "empty name", "not a ring"],
)
def test_the_collector_refuses_what_is_not_a_ring(rings, error):
    with pytest.raises(error):
        RingCollector(rings)


# ---- keys rotate --min-age


def cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "ravezavod_kit", *map(str, args)], capture_output=True, timeout=60, text=True
    )


# Each: how long ago the staged key was made, --min-age, and whether the
# rotation is refused (with the age the refusal tells, in seconds: at least
# the one written, more by however long the command took to start).
AGES = {
    "younger": (timedelta(minutes=10), "3600", r"made (\d+) seconds ago", 600),
    "old enough": (timedelta(hours=2), "3600", None, None),
    "dated ahead of the clock": (-timedelta(minutes=5), "60", r"dated (\d+) seconds ahead", 300),
    "no minimum": (timedelta(0), "0", None, None),
}


@pytest.mark.parametrize("age, min_age, refused, seconds", AGES.values(), ids=AGES)
def test_rotate_min_age_refuses_a_staged_key_too_young(keys, age, min_age, refused, seconds):
    write_key(keys, 2, 0x2222, datetime.now(UTC).replace(microsecond=0) - age)
    before = {info.id: info for info in list_directory(keys)}
    done = cli("keys", "rotate", keys, "--min-age", min_age)
    if refused is None:
        assert done.returncode == 0, done.stderr
        assert [info.state for info in list_directory(keys)] == ["secondary", "primary", "staged"]
        return
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1
    told = re.match(rf"ravezavod: {re.escape(str(keys))}/key-2: the staged key was {refused}", done.stderr)
    assert told, done.stderr
    assert abs(int(told.group(1)) - seconds) <= 60, done.stderr
    assert f"minimum age of {min_age} seconds" in done.stderr
    assert {info.id: info for info in list_directory(keys)} == before


@pytest.mark.parametrize("value", ["-1", "nan", "soon"])
def test_rotate_min_age_must_be_seconds(keys, value):
    done = cli("keys", "rotate", keys, "--min-age", value)
    assert done.returncode == 2 and "argument --min-age" in done.stderr
    assert [info.id for info in list_directory(keys)] == [1, 2]


def test_a_single_key_has_nothing_staged_to_be_too_young(tmp_path):
    directory = tmp_path / "one"
    directory.mkdir(mode=0o700)
    write_key(directory, 1, 0x1)
    rotate_directory(directory, min_age=3600)
    assert [info.state for info in list_directory(directory)] == ["primary", "staged"]


# ---- Django: the key directory's refresh and the system check


@pytest.fixture
def django_keys(keys):
    from django.test import override_settings

    from ravezavod_kit import django as kit_django

    kit_django._directory_rings.clear()
    with override_settings(SESSION_ENGINE="ravezavod_kit.django", RAVEZAVOD_KEY_DIR=keys):
        yield keys
    kit_django._directory_rings.clear()


def django_ring():
    from ravezavod_kit import django as kit_django

    return kit_django._configured_keyring()


# Each: RAVEZAVOD_KEY_DIR_REFRESH (absent: the default), and whether a
# rotation is taken after 0, 9, 29 and 31 seconds.
REFRESHES = {
    "default": ({}, [False, False, False, True]),
    "every request": ({"RAVEZAVOD_KEY_DIR_REFRESH": 0}, [True, True, True, True]),
    "every 5 s": ({"RAVEZAVOD_KEY_DIR_REFRESH": 5}, [False, True, True, True]),
    "never": ({"RAVEZAVOD_KEY_DIR_REFRESH": None}, [False, False, False, False]),
}


@pytest.mark.parametrize("setting, taken", REFRESHES.values(), ids=REFRESHES)
def test_django_key_dir_refresh(django_keys, monkeypatch, setting, taken):
    from django.test import override_settings

    now = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    with override_settings(**setting):
        assert django_ring().status().keys[0].id == 1
        rotate_directory(django_keys)
        seen = []
        for elapsed in (0, 9, 29, 31):
            now[0] = 1000.0 + elapsed
            seen.append(django_ring().status().keys[0].id == 2)
    assert seen == taken


@pytest.mark.parametrize("value", ["30", -1, True, float("inf"), [30]])
def test_django_key_dir_refresh_must_be_seconds(django_keys, value):
    from django.core.exceptions import ImproperlyConfigured
    from django.test import override_settings

    with override_settings(RAVEZAVOD_KEY_DIR_REFRESH=value):
        with pytest.raises(ImproperlyConfigured, match=r"RAVEZAVOD_KEY_DIR_REFRESH is .*; it must be the seconds"):
            django_ring()


def missing(keys):
    shutil.rmtree(keys)


def refused_reload(keys):
    django_ring()  # loaded, then the directory breaks
    os.chmod(os.path.join(keys, "key-1"), 0o644)


def nothing(keys):
    pass


# Each: what happens to the directory before the check, the settings, and
# the check's messages (id and a part of the text).
CHECKS = {
    "loads": (nothing, {}, []),
    "no directory": (missing, {}, [("ravezavod_kit.E001", "RAVEZAVOD_KEY_DIR: .*: no such directory")]),
    "a refused reload": (
        refused_reload,
        {"RAVEZAVOD_KEY_DIR_REFRESH": 0},
        [("ravezavod_kit.W001", "key-1: every user of the machine may read")],
    ),
    "a bad refresh": (nothing, {"RAVEZAVOD_KEY_DIR_REFRESH": "soon"}, [("ravezavod_kit.E001", "REFRESH is 'soon'")]),
    "no key directory": (nothing, {"RAVEZAVOD_KEY_DIR": None}, []),
}


@pytest.mark.parametrize("change, setting, expected", CHECKS.values(), ids=CHECKS)
def test_django_system_check_loads_the_key_directory(django_keys, change, setting, expected):
    from django.core import checks
    from django.test import override_settings

    from ravezavod_kit.django import check_key_directory

    with override_settings(**setting):
        change(django_keys)
        found = [
            (message.id, message.msg) for message in checks.run_checks() if message.id.startswith("ravezavod_kit.")
        ]
    assert check_key_directory in checks.registry.registry.get_checks()
    assert [message_id for message_id, _ in found] == [message_id for message_id, _ in expected]
    for (_, text), (_, pattern) in zip(found, expected, strict=True):
        assert re.search(pattern, text), text


SETTINGS = """
SECRET_KEY = "only for the check"
INSTALLED_APPS = ["ravezavod_kit.django.KeyDirectoryCheck"]
SESSION_ENGINE = "ravezavod_kit.django"
RAVEZAVOD_KEY_DIR = {key_dir!r}
"""


@pytest.mark.parametrize("exists", [True, False], ids=["loads", "missing"])
def test_manage_check_runs_the_key_directory_check(tmp_path, keys, exists):
    """In a project of its own, the app in INSTALLED_APPS brings the check to
    every `manage.py check` (and runserver, migrate) before any session."""
    (tmp_path / "check_settings.py").write_text(SETTINGS.format(key_dir=keys if exists else keys + "-gone"))
    env = dict(os.environ, DJANGO_SETTINGS_MODULE="check_settings")
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), *sys.path])
    done = subprocess.run(
        [sys.executable, "-m", "django", "check"], capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path
    )
    if exists:
        assert done.returncode == 0 and "no issues" in done.stdout, done.stderr
    else:
        assert done.returncode == 1, done.stderr
        assert "ravezavod_kit.E001" in done.stderr and "no such directory" in done.stderr, done.stderr
