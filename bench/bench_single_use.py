"""What the single-use ledger costs: redemptions per second and the session lookup.

Run from the repository root with the module, redis-py, psycopg and
Django installed, Debian's redis-server on PATH and Debian's postgresql
installed (each is started here on 127.0.0.1, on a free port, with a data
directory of its own, and ended afterwards):

    build/venv/bin/python bench/bench_single_use.py [--count 3000] [--json PATH]

One thread, one run, each row measured over the same number of fresh
tokens, next to a plain Keyring.decrypt_for of the same tokens:

- redeem: SingleUse.redeem (open, then the ledger's atomic add) per ledger:
  MemoryLedger; SQLiteLedger durable (synchronous=FULL, an fsync per
  redemption) and not (synchronous=NORMAL); RedisLedger with no persistence,
  and with appendonly yes + appendfsync always (Redis fsyncs each write);
  PostgresLedger through from_url with synchronous_commit on (the default:
  a WAL flush per redemption) and off (for the ledger's role alone); and
  Django's DatabaseLedger on PostgreSQL and on a SQLite file.
- lookup: what each request with a session costs a ledger-backed session,
  one contains() of an entry that is not there (the common case).
- request: a Flask test-client GET that opens and re-seals a session,
  without a ledger and with each ledger (the lookup inside a whole request),
  in rounds taken in turn, the median of the rounds kept.

The figures are for reading, not judging: on a shared two-core machine they
move by tens of percent from run to run; the ratios within one run are the
result.
"""

import argparse
import json
import os
import pathlib
import platform
import secrets
import shutil
import statistics
import sys
import tempfile
import time
from datetime import timedelta

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring
from ravezavod_kit.single_use import MemoryLedger, PostgresLedger, RedisLedger, SingleUse, SQLiteLedger, entry_for

# Redis is started as the ledger tests start it: the one copy of that lives
# in tests/support (the tests travel with the sdist, bench/ does not).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))
from local_postgres import Cluster, PostgresError
from local_redis import RedisServer, RedisServerError

PURPOSE = "reset-password"
ROUNDS = 7


def per_op(fn, items):
    started = time.perf_counter()
    for item in items:
        fn(item)
    return (time.perf_counter() - started) / len(items)


def flask_client(ring, ledger):
    import flask

    from ravezavod_kit.flask import TokenSessionInterface

    app = flask.Flask(__name__)
    app.permanent_session_lifetime = timedelta(hours=1)
    app.session_interface = TokenSessionInterface(ring, ledger=ledger)

    @app.get("/login")
    def login():
        flask.session["user"] = "alice"
        flask.session.permanent = True
        return "ok"

    @app.get("/")
    def home():
        flask.session["visits"] = flask.session.get("visits", 0) + 1
        return flask.session.get("user", "")

    client = app.test_client()
    client.get("/login")
    return client


def django_databases(cluster, work):
    """DatabaseLedgers on PostgreSQL (the cluster's database "postgres",
    synchronous_commit on) and on a SQLite file, migrated."""
    try:
        import django
        from django.conf import settings
        from django.core.management import call_command
    except ImportError:
        print("(no django here: its rows are left out)", file=sys.stderr)
        return {}
    from ravezavod_kit.django import DatabaseLedger

    settings.configure(
        INSTALLED_APPS=["ravezavod_kit.django_ledger"],
        DATABASES={
            "default": {"ENGINE": "django.db.backends.sqlite3", "NAME": os.path.join(work, "django.db")},
            "pg": {
                "ENGINE": "django.db.backends.postgresql",
                "NAME": "postgres",
                "USER": "postgres",
                "HOST": "127.0.0.1",
                "PORT": str(cluster.port),
            },
        },
        USE_TZ=True,
    )
    django.setup()
    for alias in ("default", "pg"):
        call_command("migrate", database=alias, verbosity=0)
    return {"django (postgresql)": DatabaseLedger("pg"), "django (sqlite)": DatabaseLedger("default")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=3000, help="tokens (and lookups, requests) per row")
    parser.add_argument("--json", metavar="PATH", help="also write the results to PATH as JSON")
    args = parser.parse_args()
    if shutil.which("redis-server") is None:
        sys.exit("no redis-server on PATH (apt-get install redis-server)")

    ring = Keyring([Tarnwell(Backend.XCHACHA20_POLY1305, key=secrets.randbits(128))])
    work = tempfile.mkdtemp(prefix="bench-single-use-")
    servers = {}
    try:
        for name, persistent in (("redis", False), ("redis-aof", True)):
            servers[name] = RedisServer(os.path.join(work, name), persistent)
            try:
                servers[name].start()
            except RedisServerError as e:
                sys.exit(str(e))
        try:
            cluster = Cluster().init().start()  # in a folder of its own, which the postgres user may enter
        except PostgresError as e:
            sys.exit(str(e))
        servers["postgres"] = cluster
        with cluster.connect() as c:
            c.execute("CREATE ROLE nosync LOGIN SUPERUSER")
            c.execute("ALTER ROLE nosync SET synchronous_commit = off")
            c.execute("CREATE DATABASE nosync OWNER nosync")
        django_ledgers = django_databases(cluster, work)
        ledgers = {
            "memory": MemoryLedger(),
            "sqlite durable": SQLiteLedger(os.path.join(work, "durable.db")),
            "sqlite normal": SQLiteLedger(os.path.join(work, "normal.db"), durable=False),
            "redis (no persistence)": RedisLedger(servers["redis"].client()),
            "redis (appendfsync always)": RedisLedger(servers["redis-aof"].client()),
            "postgres (synchronous_commit on)": PostgresLedger.from_url(cluster.url()),
            "postgres (synchronous_commit off)": PostgresLedger.from_url(
                f"postgresql://nosync@127.0.0.1:{cluster.port}/nosync"
            ),
            **django_ledgers,
        }
        rows = []
        expires_at = int(time.time()) + 3600

        def fresh_tokens():
            return [ring.encrypt(b"user=%d" % i, expires_at, PURPOSE) for i in range(args.count)]

        tokens = fresh_tokens()
        decrypt = per_op(lambda t: ring.decrypt_for(t, PURPOSE), tokens)
        rows.append(("redeem", "Keyring.decrypt_for (no ledger)", decrypt))
        for name, ledger in ledgers.items():
            su = SingleUse(ring, ledger, purpose=PURPOSE)
            su.redeem(fresh_tokens()[0])  # the connection and the table exist before timing
            rows.append(("redeem", name, per_op(su.redeem, fresh_tokens())))
        absent = [entry_for("session", "flask-session", secrets.token_bytes(16)) for _ in range(args.count)]
        for name, ledger in ledgers.items():
            rows.append(("lookup", name, per_op(ledger.contains, absent)))
        try:
            import flask  # noqa: F401
        except ImportError:
            print("(no flask here: the request rows are left out)", file=sys.stderr)
        else:
            # Round-robin over the configurations, the median of the rounds
            # kept: a slow stretch of a shared machine falls on all of them.
            clients = [(name, flask_client(ring, ledger)) for name, ledger in [("no ledger", None), *ledgers.items()]]
            rounds = {name: [] for name, _ in clients}
            for _ in range(ROUNDS):
                for name, client in clients:
                    rounds[name].append(per_op(lambda _: client.get("/"), range(max(args.count // ROUNDS, 1))))  # noqa: B023  called within this iteration
            for name, _ in clients:
                rows.append(("request", name, statistics.median(rounds[name])))
    finally:
        for name, server in servers.items():
            if name == "postgres":
                server.destroy()
                continue
            server.close_clients()
            server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(
        f"# {platform.python_implementation()} {platform.python_version()}, {platform.machine()}, "
        f"{args.count} per row, one thread, one run"
    )
    base = {"redeem": decrypt}
    for kind in ("redeem", "lookup", "request"):
        selected = [r for r in rows if r[0] == kind]
        if not selected:
            continue
        print()
        print(f"| {kind} | per second | µs each | × {'decrypt' if kind == 'redeem' else 'first row'} |")
        print("|---|---:|---:|---:|")
        first = base.get(kind, selected[0][2])
        for _, name, seconds in selected:
            print(f"| {name} | {1 / seconds:,.0f} | {seconds * 1e6:,.1f} | {seconds / first:.1f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"kind": k, "name": n, "seconds": s} for k, n, s in rows], f, indent=1)


if __name__ == "__main__":
    main()
