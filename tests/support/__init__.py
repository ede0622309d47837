"""What the Python test suites share: the module's facts (tokens.py), an
independent token writer (oracle.py), the fixtures that tests/conftest.py
registers (fixtures.py, ledger_fixtures.py, replication_fixtures.py), Redis
started by hand (local_redis.py) and the C libraries the tests preload
(fault_shim.c, clock_shim.c).

Imported as the package `support`: pyproject.toml puts tests/ on the path.
"""
