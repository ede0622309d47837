"""DatabaseLedger's table. Its rows are written by DatabaseLedger's own
statements, never through the ORM: the model is here for migrate to make
the table and its index."""

from typing import Any

from django.db import models

# The table's name, which ravezavod_kit.django's statements name too.
TABLE = "ravezavod_django_ledger"


class LedgerEntry(models.Model):
    """An entry (a digest, 1 to 64 bytes) kept until expires_at (Unix
    seconds). The row whose entry is empty holds the ledger's epoch."""

    # Annotated as Any: without Django's type checker plugin the fields'
    # value types cannot be inferred, and the rows are never read through
    # the ORM.
    entry: Any = models.BinaryField(primary_key=True, max_length=64)
    expires_at: Any = models.BigIntegerField(db_index=True)
    epoch: Any = models.BinaryField(max_length=16, null=True)

    class Meta:
        db_table = TABLE
