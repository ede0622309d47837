"""The single-use ledgers, as the rest of the companion imports them: the
public module single_use and the framework sessions take these names from
here, whichever module of the folder defines them."""

from .base import (
    DEFAULT_LEEWAY,
    EPOCH_LEN,
    MAX_EXPIRES_AT,
    MAX_SESSION_RECORD,
    Ledger,
    NotedSession,
    _check_entry,
    _check_epoch,
    _check_noted,
    _in_thread,
    _on_asyncio,
    _ttl_ms,
    entry_for,
)
from .database import _check_pruning
from .memory import MemoryLedger
from .once import SingleUse, _seal
from .postgres import PG_SCHEMA, PG_TABLE, PostgresLedger
from .redis import LONGEST_WAIT, RedisLedger
from .sqlite import SQLiteLedger

__all__ = [
    "DEFAULT_LEEWAY",
    "EPOCH_LEN",
    "LONGEST_WAIT",
    "MAX_EXPIRES_AT",
    "MAX_SESSION_RECORD",
    "PG_SCHEMA",
    "PG_TABLE",
    "Ledger",
    "MemoryLedger",
    "NotedSession",
    "PostgresLedger",
    "RedisLedger",
    "SQLiteLedger",
    "SingleUse",
    "_check_entry",
    "_check_epoch",
    "_check_noted",
    "_check_pruning",
    "_in_thread",
    "_on_asyncio",
    "_seal",
    "_ttl_ms",
    "entry_for",
]
