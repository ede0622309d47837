"""The fixtures every Python suite may ask for by name: the backends and the
environment's key variables (support/fixtures.py), a real redis-server
(support/ledger_fixtures.py) and replicated ones (support/replication_fixtures.py).
None of them imports the module before a test asks: tests/lint runs where no
module has been built."""

pytest_plugins = ("support.fixtures", "support.ledger_fixtures", "support.replication_fixtures")
