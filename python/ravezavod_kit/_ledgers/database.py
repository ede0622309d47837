"""What the database ledgers share: PostgresLedger and the Django ledger
(ravezavod_kit.django.DatabaseLedger), each pruning its own table.
"""

from __future__ import annotations


def _check_pruning(prune_interval: float, prune_batch: int) -> None:
    """The pruning settings of a database ledger: seconds between two
    prunes, and the entries one prune deletes at most."""
    if not prune_interval >= 0:
        raise ValueError("prune_interval must be a number of seconds, 0 or more")
    if type(prune_batch) is not int or prune_batch < 1:
        raise ValueError(f"prune_batch must be an int, 1 or more, not {prune_batch!r}")
