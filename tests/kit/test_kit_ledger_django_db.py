"""DatabaseLedger on Django's own database (SQLite and PostgreSQL): a
redemption inside transaction.atomic() commits or rolls back with the
block, and a table that loses its rows takes the epoch with them.

The behaviour every ledger shares runs over DatabaseLedger through the
ledger fixture (test_kit_single_use.py and its neighbours).
"""

import collections
import threading
import time

import pytest

pytest.importorskip("django")

from django.db import connections, transaction

from ravezavod import Backend, Tarnwell
from ravezavod_kit import LedgerUnavailable
from ravezavod_kit._sessions.ending import SessionEnds
from ravezavod_kit.django import DatabaseLedger
from ravezavod_kit.single_use import SingleUse

from support.ledger_fixtures import need_postgres, outcome

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0
VENDORS = ["sqlite", "postgresql"]


@pytest.fixture(params=VENDORS)
def alias(request, django_database):
    if request.param == "postgresql":
        need_postgres()
    return django_database(request.param)


def single_use(ledger):
    return SingleUse(Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), ledger, purpose="invite", leeway=0)


class Undone(Exception):
    pass


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_a_redemption_joins_transaction_atomic(alias, end):
    su = single_use(DatabaseLedger(alias))
    token = su.mint(b"team=3", expires_in=60)
    accepted = []
    with connections[alias].cursor() as cursor:
        cursor.execute("DROP TABLE IF EXISTS invited")
        cursor.execute("CREATE TABLE invited (team int)")
    try:
        with transaction.atomic(using=alias):
            with connections[alias].cursor() as cursor:
                cursor.execute("INSERT INTO invited VALUES (3)")
            accepted.append(su.redeem(token))
            if end == "rollback":
                raise Undone
    except Undone:
        pass
    assert accepted == [b"team=3"]
    with connections[alias].cursor() as cursor:
        cursor.execute("SELECT count(*) FROM invited")
        invited = cursor.fetchone()[0]
    if end == "commit":
        assert invited == 1
        assert outcome(lambda: su.redeem(token)) == "used"
    else:
        # Neither the work nor the redemption happened: the link still works, once.
        assert invited == 0
        assert su.redeem(token) == b"team=3"
        assert outcome(lambda: su.redeem(token)) == "used"


def test_a_second_transaction_waits_for_the_first(django_database):
    """Two transactions redeem one token on PostgreSQL: the second waits for
    the first's commit and is then refused."""
    need_postgres()
    alias = django_database("postgresql")
    su = single_use(DatabaseLedger(alias))
    token = su.mint(b"team=4", expires_in=60)
    seen = []

    def second():
        try:
            with transaction.atomic(using=alias):
                seen.append(outcome(lambda: su.redeem(token)))
        finally:
            connections[alias].close()

    with transaction.atomic(using=alias):
        assert su.redeem(token) == b"team=4"
        racer = threading.Thread(target=second)
        racer.start()
        time.sleep(0.3)
        assert racer.is_alive() and seen == []
    racer.join(5)
    assert seen == ["used"]


@pytest.mark.parametrize("loss", ["DELETE FROM ravezavod_django_ledger", "DROP TABLE ravezavod_django_ledger"])
def test_a_lost_table_opens_no_token_or_session_again(alias, loss):
    ledger = DatabaseLedger(alias)
    su, ends = single_use(ledger), SessionEnds(ledger, "sessions")
    tokens = [su.mint(b"team=%d" % i, expires_in=300) for i in range(4)]
    for token in tokens:
        su.redeem(token)
    mark = ends.new_mark()
    ends.end(mark, 300)
    with connections[alias].cursor() as cursor:
        cursor.execute(loss)
    if loss.startswith("DROP"):
        # The table is migrate's to make: until then, nothing is accepted.
        with pytest.raises(LedgerUnavailable):
            su.redeem(tokens[0])
        with connections[alias].cursor() as cursor:
            cursor.execute("DELETE FROM django_migrations WHERE app = 'ravezavod_ledger'")
        from django.core.management import call_command

        call_command("migrate", "ravezavod_ledger", database=alias, verbosity=0)
    assert collections.Counter(outcome(lambda t=t: su.redeem(t)) for t in tokens) == {"reset": 4}
    assert ends.ended(mark)
    fresh = su.mint(b"team=9", expires_in=60)
    assert su.redeem(fresh) == b"team=9"
    assert outcome(lambda: su.redeem(fresh)) == "used"
