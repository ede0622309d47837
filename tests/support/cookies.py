"""Reading a response's Set-Cookie headers by hand, as tests that replay old
cookies must (a test client's cookie jar would keep only the newest)."""

import re

# An Expires attribute in the past: Werkzeug and Starlette delete a cookie
# with the epoch's first second.
_EPOCH_EXPIRES = re.compile(r"\bexpires=[^;]*\b1970\b", re.IGNORECASE)


def set_cookie_value(headers, name):
    """The value |headers| (Set-Cookie header values) give the cookie |name|:
    "" when they delete it, None when they leave it alone. Only the
    attributes tell a deletion: a token's text may hold "1970" anywhere."""
    value = None
    for header in headers:
        pair, _, attributes = header.partition(";")
        key, _, found = pair.partition("=")
        if key.strip() != name:
            continue
        lowered = [attribute.strip().lower() for attribute in attributes.split(";")]
        deleted = "max-age=0" in lowered or bool(_EPOCH_EXPIRES.search(attributes))
        value = "" if deleted else found.strip().strip('"')
    return value
