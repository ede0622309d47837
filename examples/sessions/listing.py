"""The "your sessions" page the example apps share: a signed-in user's
sessions (user_sessions() of each integration), each with an "end" button
that posts its id to /sessions/end, but for the one of this device."""

from __future__ import annotations

from html import escape
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ravezavod_kit.flask import ListedSession  # the same class in each integration


def sessions_page(listed: list[ListedSession]) -> str:
    rows = []
    for one in listed:
        seen = "" if one.last_seen is None else f", last seen {one.last_seen:%Y-%m-%d %H:%M:%S} UTC"
        end = (
            ' <span class="current">(this device)</span>'
            if one.current
            else ' <form method="post" action="/sessions/end" style="display:inline">'
            f'<input type="hidden" name="id" value="{escape(one.id)}">'
            '<button class="end" type="submit">End</button></form>'
        )
        rows.append(f'<li class="session">signed in {one.signed_in:%Y-%m-%d %H:%M:%S} UTC{seen}{end}</li>')
    return f'<h1>Your sessions</h1><ul id="session-list">{"".join(rows)}</ul><p><a href="/">back</a></p>'


SESSIONS_LINK = '<p><a id="sessions" href="/sessions">Your sessions</a></p>'
