"""A WSGI app of single-use tokens on a MemoryLedger made when the module is
imported: by gunicorn's master with --preload, by each worker without, for
test_session_servers.py. Every answer ends with the worker's PID.

POST /mint answers a token; POST /redeem?token=...&hold=SECONDS waits
that long, then answers "accepted", "used" (AlreadyUsed) or "reset"
(LedgerReset).
"""

import os
import time
from urllib.parse import parse_qs

from ravezavod import Backend, Tarnwell
from ravezavod_kit.single_use import AlreadyUsed, LedgerReset, MemoryLedger, SingleUse

tokens = SingleUse(
    Tarnwell(Backend.XCHACHA20_POLY1305, key_env="RAVEZAVOD_SESSION_KEY"), MemoryLedger(), purpose="invite"
)


def app(environ, start_response):
    path = environ["PATH_INFO"]
    if path == "/mint":
        answer = tokens.mint(b"guest", expires_in=60)
    elif path == "/redeem":
        query = parse_qs(environ["QUERY_STRING"])
        time.sleep(float(query.get("hold", ["0"])[0]))
        token = query["token"][0]
        try:
            tokens.redeem(token)
            answer = "accepted"
        except AlreadyUsed:
            answer = "used"
        except LedgerReset:
            answer = "reset"
    else:
        answer = "up"
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [f"{answer} {os.getpid()}".encode()]
