"""Every name a public module of the companion exported before its modules
went into folders (_keys, _ledgers, _sessions) still imports from it: its
__all__, and the names outside __all__ that the docs, docstrings and
tests import from it."""

import importlib

import pytest

# module: (its __all__ as it was, other names imported from it)
EXPORTED = {
    "ravezavod_kit": (
        [
            "AlreadyUsed",
            "ExpiredToken",
            "InvalidPayload",
            "KeyDirectoryError",
            "Keyring",
            "KeyStatus",
            "LedgerReset",
            "LedgerUnavailable",
            "MalformedToken",
            "RefusalCounts",
            "RingStatus",
            "SessionTooLarge",
            "TamperedToken",
            "TokenError",
            "UnverifiedTokenInfo",
            "WrongPurpose",
            "generate_key",
            "inspect",
        ],
        ["__version__"],
    ),
    "ravezavod_kit.single_use": (
        [
            "AlreadyUsed",
            "Ledger",
            "LedgerReset",
            "LedgerUnavailable",
            "MemoryLedger",
            "NotedSession",
            "PostgresLedger",
            "RedisLedger",
            "SQLiteLedger",
            "SingleUse",
            "entry_for",
        ],
        [
            "DEFAULT_LEEWAY",
            "EPOCH_LEN",
            "LONGEST_WAIT",
            "MAX_EXPIRES_AT",
            "MAX_SESSION_RECORD",
            "PG_SCHEMA",
            "PG_TABLE",
            "_seal",
        ],
    ),
    "ravezavod_kit.keydir": (
        [
            "DEFAULT_KEEP",
            "KeyDirectoryError",
            "KeyInfo",
            "init_directory",
            "list_directory",
            "load_directory",
            "read_key_file",
            "rotate_directory",
        ],
        [
            "DirectoryKeyring",
            "Keyring",
            "LOCK_NAME",
            "LOCK_POLL",
            "LOCK_WAIT",
            "MAX_ID",
            "STATES",
            "TEMP_PREFIX",
            "key_text",
        ],
    ),
    "ravezavod_kit.flask": (
        [
            "ListedSession",
            "SessionTooLarge",
            "TokenSession",
            "TokenSessionInterface",
            "end_session",
            "end_user_sessions",
            "seal_remember_cookies",
            "user_sessions",
        ],
        [],
    ),
    "ravezavod_kit.django": (
        [
            "DatabaseLedger",
            "KeyDirectoryCheck",
            "ListedSession",
            "SessionStore",
            "aend_session",
            "aend_user_sessions",
            "auser_sessions",
            "check_key_directory",
            "end_session",
            "end_user_sessions",
            "user_sessions",
        ],
        [],
    ),
    "ravezavod_kit.starlette": (
        ["ListedSession", "Session", "TokenSessionMiddleware", "end_session", "end_user_sessions", "user_sessions"],
        [],
    ),
    "ravezavod_kit.prometheus": (["RingCollector"], []),
    "ravezavod_kit.cli": ([], ["main"]),
}

CASES = [
    (module, name, listed)
    for module, (listed_names, others) in EXPORTED.items()
    for names, listed in ((listed_names, True), (others, False))
    for name in names
]


@pytest.mark.parametrize(("module", "name", "listed"), CASES, ids=[f"{m}.{n}" for m, n, _ in CASES])
def test_a_name_a_public_module_exported_still_imports_from_it(module, name, listed):
    namespace: dict[str, object] = {}
    exec(f"from {module} import {name}", namespace)  # the form a program writes
    assert namespace[name] is getattr(importlib.import_module(module), name)
    if listed:
        assert name in importlib.import_module(module).__all__


@pytest.mark.parametrize("module", sorted(EXPORTED))
def test_a_public_module_s_all_is_what_it_was(module):
    # Nothing added to a public module's __all__ by the move either: the
    # folders' own names stay out of the public ones.
    assert sorted(getattr(importlib.import_module(module), "__all__", [])) == sorted(EXPORTED[module][0])
