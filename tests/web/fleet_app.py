"""A tiny WSGI app for the key fleet test: /mint gives a token, /open?token= opens one.

Its ring follows the key directory KEY_DIR, checked every KEY_REFRESH seconds.
"""

import os
from urllib.parse import parse_qs

from ravezavod_kit import Keyring, TokenError

ring = Keyring.from_directory(os.environ["KEY_DIR"], refresh=float(os.environ.get("KEY_REFRESH", "0.2")))


def app(environ, start_response):
    path = environ["PATH_INFO"]
    if path == "/mint":
        status, body = "200 OK", ring.encrypt(b"fleet", purpose="fleet")
    elif path == "/open":
        token = parse_qs(environ.get("QUERY_STRING", "")).get("token", [""])[0]
        try:
            status, body = "200 OK", ring.decrypt_for(token, "fleet").decode()
        except TokenError as error:
            status, body = "403 Forbidden", str(error)
    else:
        status, body = "404 Not Found", "no such page"
    start_response(status, [("Content-Type", "text/plain")])
    return [body.encode()]
