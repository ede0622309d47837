"""The single-use ledgers, as the rest of the companion imports them: the
public module single_use and the framework sessions take these names from
here, whichever module of the folder defines them."""

from .base import (
    DEFAULT_LEEWAY,
    EPOCH_LEN,
    LONGEST_WAIT,
    MAX_EXPIRES_AT,
    PG_SCHEMA,
    PG_TABLE,
    Ledger,
    MemoryLedger,
    PostgresLedger,
    RedisLedger,
    SingleUse,
    SQLiteLedger,
    _check_entry,
    _check_epoch,
    _check_pruning,
    _in_thread,
    _on_asyncio,
    _seal,
    _ttl_ms,
    entry_for,
)

__all__ = [
    "DEFAULT_LEEWAY",
    "EPOCH_LEN",
    "LONGEST_WAIT",
    "MAX_EXPIRES_AT",
    "PG_SCHEMA",
    "PG_TABLE",
    "Ledger",
    "MemoryLedger",
    "PostgresLedger",
    "RedisLedger",
    "SQLiteLedger",
    "SingleUse",
    "_check_entry",
    "_check_epoch",
    "_check_pruning",
    "_in_thread",
    "_on_asyncio",
    "_seal",
    "_ttl_ms",
    "entry_for",
]
