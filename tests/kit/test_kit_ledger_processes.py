"""A MemoryLedger across a fork: each process keeps its own records, so the
child of a fork starts with none, under a new epoch, and refuses what the
parent minted or sealed rather than accepting what the parent redeemed or
ended. (tests/web/test_session_servers.py runs the same under gunicorn's
workers.)"""

import os
import select
import signal
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit._sessions.ending import SessionEnds
from ravezavod_kit.single_use import MemoryLedger, SingleUse

from support.ledger_fixtures import outcome

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0
CHILD_TIMEOUT = 10


def in_child(work):
    """work() run in a forked child; returns the str it gave. A child that
    raises, exits otherwise or takes over CHILD_TIMEOUT seconds fails the test."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 1
        try:
            os.close(read)
            os.write(write, work().encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    out = b""
    deadline = time.monotonic() + CHILD_TIMEOUT
    try:
        while (left := deadline - time.monotonic()) > 0 and select.select([read], [], [], left)[0]:
            chunk = os.read(read, 65536)
            if not chunk:
                break
            out += chunk
        else:
            os.kill(pid, signal.SIGKILL)
            pytest.fail(f"the child did not finish within {CHILD_TIMEOUT} s")
    finally:
        os.close(read)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, out
    return out.decode()


def test_tokens_minted_before_a_fork_open_once_and_only_in_the_parent():
    ledger = MemoryLedger()
    resets = SingleUse(Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), ledger, purpose="reset")
    tokens = [resets.mint(b"%d" % i, expires_in=60) for i in range(8)]
    resets.redeem(tokens[0])  # redeemed before the fork

    def child():
        seen = [outcome(lambda token=token: resets.redeem(token)) for token in tokens]
        # The child's own tokens open there, once.
        own = resets.mint(b"child", expires_in=60)
        seen += [outcome(lambda: resets.redeem(own)), outcome(lambda: resets.redeem(own))]
        return " ".join(seen)

    assert in_child(child).split() == ["reset"] * len(tokens) + ["accepted", "used"]
    # The parent's records and epoch are as they were.
    assert [outcome(lambda token=token: resets.redeem(token)) for token in tokens] == ["used"] + ["accepted"] * 7


def test_a_session_made_before_a_fork_reads_as_ended_in_the_child():
    """The child cannot see a logout the parent records after the fork:
    a session of the parent's reads as ended there from the start, and
    the child's own sessions live."""
    ends = SessionEnds(MemoryLedger(), "session")
    mark = ends.new_mark()

    def child():
        own = ends.new_mark()
        return f"{ends.ended(mark)} {ends.ended(own)}"

    assert in_child(child) == "True False"
    assert not ends.ended(mark)
