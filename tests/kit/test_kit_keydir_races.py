"""Key directories changed while a ring reads them, and faults that are put
right without any change a look at the directory sees: the ring never
takes half of two directories, and never stays on a fault that is gone."""

import errno
import logging
import os
from datetime import UTC, datetime

import pytest

from ravezavod_kit import Keyring
from ravezavod_kit._keys import directory as _directory
from ravezavod_kit.keydir import init_directory, key_text

from support.keydirs import directory_texts, k8s_publish


def point(link, target):
    """Points link at target in one step, as `ln -sfn` of a release does."""
    os.symlink(target, link + ".new")
    os.rename(link + ".new", link)


def fingerprints(ring):
    return tuple(key.fingerprint for key in ring.status().keys)


def write_key(directory, name, key):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(key_text("xchacha20-poly1305", datetime.now(UTC), key))
    os.chmod(path, 0o600)


def test_a_directory_swapped_while_it_is_read_is_taken_whole(tmp_path, monkeypatch):
    # The configured path is a link to one of two versions with the same
    # names and other keys, re-pointed in one step each time: a read that
    # took key-1 from one and key-2 from the other would mint under a key
    # no server has staged.
    keys, versions = str(tmp_path / "keys"), [str(tmp_path / "v1"), str(tmp_path / "v2")]
    for directory, base in zip(versions, (0x100, 0x200), strict=True):
        os.mkdir(directory, 0o700)
        for key_id in (1, 2):
            write_key(directory, f"key-{key_id}", base + key_id)
    point(keys, versions[0])
    ring = Keyring.from_directory(keys, refresh=None)
    point(keys, versions[1])
    whole = fingerprints(Keyring.from_directory(keys))
    real, swapped = _directory._read_file, []

    def read(name, *rest):
        # The other version just while key-2 is read: the link names the
        # same directory before and after the read.
        if os.path.basename(name) != "key-2" or swapped:
            return real(name, *rest)
        swapped.append(True)
        point(keys, versions[0])
        try:
            return real(name, *rest)
        finally:
            point(keys, versions[1])

    monkeypatch.setattr(_directory, "_read_file", read)
    assert ring.reload() and swapped
    assert fingerprints(ring) == whole


@pytest.fixture
def keys(tmp_path):
    parent = tmp_path / "parent"
    parent.mkdir(mode=0o755)
    directory = parent / "keys"
    init_directory(directory)
    return str(directory)


def plain(keys, tmp_path):
    return keys


def kubernetes(keys, tmp_path):
    mount = str(tmp_path / "mount")
    os.mkdir(mount)
    k8s_publish(mount, 1, directory_texts(keys))
    return mount


# Each fault: made while a new key (key-3) lands, and put right by what no
# look at the directory's files sees. Returns the fault's words and the mend.


def parent_made_group_writable(path, monkeypatch):
    parent = os.path.dirname(path)
    os.chmod(parent, 0o775)
    write_key(path, "key-3", 0x33)
    return "mode 0775", lambda: os.chmod(parent, 0o755)


def data_target_made_group_writable(path, monkeypatch):
    target = os.path.join(path, os.readlink(os.path.join(path, "..data")))
    os.chmod(target, 0o775)
    write_key(target, "key-3", 0x33)
    os.symlink(os.path.join("..data", "key-3"), os.path.join(path, "key-3"))
    return "mode 0775", lambda: os.chmod(target, 0o755)


def out_of_descriptors(path, monkeypatch):
    write_key(path, "key-3", 0x33)
    real = _directory._read_file

    def read(*args):
        monkeypatch.setattr(_directory, "_read_file", real)  # once: descriptors are free again
        raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))

    monkeypatch.setattr(_directory, "_read_file", read)
    return os.strerror(errno.EMFILE), lambda: None


FAULTS = {
    "parent group-writable": (plain, parent_made_group_writable),
    "..data's target group-writable": (kubernetes, data_target_made_group_writable),
    "out of descriptors": (plain, out_of_descriptors),
}


@pytest.mark.parametrize("layout, fault", FAULTS.values(), ids=FAULTS)
def test_a_fault_put_right_is_seen_at_the_next_check(keys, tmp_path, monkeypatch, caplog, layout, fault):
    path = layout(keys, tmp_path)
    ring = Keyring.from_directory(path, refresh=0, allow_other_readers=True)
    before = fingerprints(ring)
    words, mend = fault(path, monkeypatch)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        status = ring.status()
        assert status.fault is not None and words in status.fault, status.fault
        assert tuple(key.fingerprint for key in status.keys) == before  # the last good set
        mend()
        status = ring.status()
    assert status.fault is None and status.keys[1].id == 3, status
    assert "loads again" in caplog.records[-1].getMessage()
