"""Formats that outlive a process, held to fixed values (tests/vectors/kit-formats.json).

A ledger entry is shared by every server and kept across deploys: if its
bytes changed, the entries of tokens already redeemed would no longer be
found and those tokens would be accepted a second time. A key fingerprint
is compared across machines by operators. Each value is built here from the
layout the docs give, with hashlib alone, and the kit must give the same.
"""

import hashlib
import json
import pathlib
from datetime import UTC, datetime

import pytest
import redis

from ravezavod_kit import Keyring
from ravezavod_kit.keydir import key_text, list_directory
from ravezavod_kit.single_use import RedisLedger, entry_for

VECTORS = json.loads(
    (pathlib.Path(__file__).resolve().parents[2] / "tests" / "vectors" / "kit-formats.json").read_text(encoding="utf-8")
)
ENTRIES = VECTORS["ledger_entry"]
REDIS_KEYS = VECTORS["redis_key"]
FINGERPRINTS = VECTORS["key_fingerprint"]


def case_id(case):
    return case["case"]


@pytest.mark.parametrize("case", ENTRIES, ids=case_id)
def test_a_ledger_entry_is_its_layout(case):
    # The domain label with its zero byte, then kind, purpose (UTF-8) and
    # identifier, each after its length in two bytes, big-endian.
    hashed = b"ravezavod-kit ledger v1\0"
    for part in (case["kind"].encode("utf-8"), case["purpose"].encode("utf-8"), bytes.fromhex(case["identifier"])):
        hashed += len(part).to_bytes(2, "big") + part
    assert hashed.hex() == case["hashed"]
    assert hashlib.sha256(hashed).hexdigest() == case["entry"]
    assert entry_for(case["kind"], case["purpose"], bytes.fromhex(case["identifier"])).hex() == case["entry"]


@pytest.mark.parametrize("case", REDIS_KEYS, ids=case_id)
def test_a_redis_key_is_the_prefix_and_the_entry_in_hex(case):
    assert case["prefix"] + case["entry"] == case["key"]
    # A client that is never connected: key() only names the key.
    ledger = RedisLedger(redis.Redis(host="127.0.0.1", port=1), prefix=case["prefix"])
    assert ledger.key(bytes.fromhex(case["entry"])) == case["key"]


@pytest.mark.parametrize("case", FINGERPRINTS, ids=case_id)
def test_a_key_fingerprint_is_its_layout(tmp_path, case):
    key = int(case["key"])
    digest = hashlib.blake2b(
        case["backend"].encode("ascii") + b"\0" + key.to_bytes(16, "big"), digest_size=6, person=b"ravezavod-keyfp"
    )
    assert digest.hexdigest() == case["fingerprint"]
    # As a key directory lists it and a ring's status tells it.
    directory = tmp_path / "keys"
    directory.mkdir(mode=0o700)
    path = directory / "key-1"
    path.write_text(key_text(case["backend"], datetime.now(UTC), key))
    path.chmod(0o600)
    assert [info.fingerprint for info in list_directory(directory)] == [case["fingerprint"]]
    assert [status.fingerprint for status in Keyring.from_directory(directory).status().keys] == [case["fingerprint"]]
