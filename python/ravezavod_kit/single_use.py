"""Tokens that open once: a ledger of redeemed tokens, shared by every server.

    from ravezavod_kit.single_use import SingleUse, SQLiteLedger

    resets = SingleUse(ring, SQLiteLedger("/var/lib/app/ledger.db"), purpose="reset-password")
    token = resets.mint(b"user=42", expires_in=3600)
    resets.redeem(token)    # b'user=42'
    resets.redeem(token)    # raises AlreadyUsed

A ledger is a set of entries, each kept until a given time and forgotten
after it. An entry is a SHA-256 digest of a domain label, the purpose and the
token's nonce: neither the token nor its data is ever stored, and an entry
says nothing about either. Every single-use token expires, so the set stays
bounded: an entry lives as long as its token can open, plus a leeway for
clocks that disagree between servers.

Ledgers:
- SQLiteLedger(path): one file shared by the processes of one machine (WAL,
  a busy timeout, expired entries pruned as it goes).
- RedisLedger(client): a fleet's Redis; one script per redemption (one
  round trip), and Redis itself drops each entry when its token expires.
- MemoryLedger(): one process, for tests.

Fencing: each ledger keeps an epoch, 16 random bytes made when it has none.
A ledger that loses its records (a Redis restarted without persistence,
flushed or evicting keys; a SQLite file deleted or replaced) loses its epoch
with them, or changes it on seeing the loss, and a new one is made. A token
carries the epoch it was minted under, in a small header sealed in front of
the caller's data, and redemption checks it against the live one in the
same step as the entry: a token of an older epoch raises LedgerReset, since
the ledger can no longer tell whether it was used.

Failing closed: when a ledger cannot answer, redeem and peek raise
LedgerUnavailable (a RuntimeError, not a TokenError) and the token is not
accepted.
"""

from ._errors import AlreadyUsed, LedgerReset, LedgerUnavailable
from ._ledgers import DEFAULT_LEEWAY as DEFAULT_LEEWAY
from ._ledgers import EPOCH_LEN as EPOCH_LEN
from ._ledgers import LONGEST_WAIT as LONGEST_WAIT
from ._ledgers import MAX_EXPIRES_AT as MAX_EXPIRES_AT
from ._ledgers import MAX_SESSION_RECORD as MAX_SESSION_RECORD
from ._ledgers import PG_SCHEMA as PG_SCHEMA
from ._ledgers import PG_TABLE as PG_TABLE
from ._ledgers import (
    Ledger,
    MemoryLedger,
    NotedSession,
    PostgresLedger,
    RedisLedger,
    SingleUse,
    SQLiteLedger,
    entry_for,
)
from ._ledgers import _seal as _seal

__all__ = [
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
]
