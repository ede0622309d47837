"""The app bench_sessions.py runs under gunicorn: examples/sessions/flask_app.py,
its routes unchanged, with ravezavod's session configured from the environment.

    gunicorn "bench.sessions_app:make_app()"

RAVEZAVOD_SESSION_KEY: the key (decimal), as for the example. BENCH_LEDGER:
none (empty or unset), "memory", "sqlite:PATH" (durable), "sqlite-normal:PATH"
(durable=False), "redis:URL", "postgres:URL" or "django-sqlite:PATH" (the
Django DatabaseLedger on a SQLite file already migrated). BENCH_TIMEOUTS:
"IDLE,ABSOLUTE" in seconds, passed as idle_timeout= and absolute_timeout=
to TokenSessionInterface; a build whose interface does not take them
refuses to start (bench_sessions.py asks timeout_options() first).
"""

from __future__ import annotations

import inspect
import os
from datetime import timedelta
from typing import Any

TIMEOUT_OPTIONS = ("idle_timeout", "absolute_timeout")


def timeout_options(idle: float, absolute: float, ledger: Any = None) -> dict[str, Any] | None:
    """The keyword arguments that turn both timeouts on, or None when this
    build's TokenSessionInterface does not take them. Seconds are given as a
    number, or as a timedelta where the interface refuses a number (checked
    by making one, with |ledger|); any other refusal is raised."""
    from ravezavod import Backend, Tarnwell
    from ravezavod_kit.flask import TokenSessionInterface

    parameters = inspect.signature(TokenSessionInterface.__init__).parameters
    if not all(name in parameters for name in TIMEOUT_OPTIONS):
        return None
    key = Tarnwell(Backend.XCHACHA20_POLY1305, key=1)
    for kind in (float, lambda s: timedelta(seconds=s)):
        options = {"idle_timeout": kind(idle), "absolute_timeout": kind(absolute)}
        try:
            TokenSessionInterface(key, ledger=ledger, **options)
        except TypeError:
            continue
        return options
    raise TypeError("TokenSessionInterface refuses idle_timeout and absolute_timeout as seconds and as timedeltas")


def make_ledger(choice: str) -> Any:
    from ravezavod_kit import single_use

    kind, _, where = choice.partition(":")
    if kind == "memory":
        return single_use.MemoryLedger()
    if kind == "sqlite":
        return single_use.SQLiteLedger(where)
    if kind == "sqlite-normal":
        return single_use.SQLiteLedger(where, durable=False)
    if kind == "redis":
        return single_use.RedisLedger.from_url(where)
    if kind == "postgres":
        return single_use.PostgresLedger.from_url(where)
    if kind == "django-sqlite":
        configure_django(where)
        from ravezavod_kit.django import DatabaseLedger

        return DatabaseLedger()
    raise ValueError(f"BENCH_LEDGER is {choice!r}: not a ledger this app knows")


def configure_django(path: str) -> None:
    """Django set up with the ledger's app and one SQLite database, |path|."""
    import django
    from django.conf import settings

    settings.configure(
        INSTALLED_APPS=["ravezavod_kit.django_ledger"],
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": path}},
        USE_TZ=True,
    )
    django.setup()


def make_app() -> Any:
    from examples.sessions.flask_app import app

    ledger_spec = os.environ.get("BENCH_LEDGER", "")
    timeouts = os.environ.get("BENCH_TIMEOUTS", "")
    if not ledger_spec and not timeouts:
        return app  # the example as it is
    from ravezavod import Backend, Tarnwell
    from ravezavod_kit.flask import TokenSessionInterface

    options: dict[str, Any] = {"ledger": make_ledger(ledger_spec) if ledger_spec else None}
    if timeouts:
        idle, absolute = (float(s) for s in timeouts.split(","))
        found = timeout_options(idle, absolute, options["ledger"])
        if found is None:
            raise RuntimeError("this build's TokenSessionInterface takes no idle_timeout and absolute_timeout")
        options.update(found)
    app.session_interface = TokenSessionInterface(
        Tarnwell(Backend.XCHACHA20_POLY1305, key_env="RAVEZAVOD_SESSION_KEY"), **options
    )
    return app
