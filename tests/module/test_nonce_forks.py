"""Nonces never repeat across forks of a process that mints from many threads.

Each case runs in a fresh interpreter with RAVEZAVOD_NONCE_SOURCE forcing
one path (the source is chosen once per process): threads mint while the
main thread calls os.fork() again and again, and while a multiprocessing
pool with the fork start method mints in its workers; every token's nonce
(its first segment) from the parent, the children and the workers is
gathered and none may appear twice.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from support.tokens import KEY, scaled

SCRIPT = textwrap.dedent(
    """
    import json, multiprocessing, os, sys, threading
    from ravezavod import Backend, Tarnwell

    t = Tarnwell(Backend.AES256_GCM, key=KEY)
    nonces = []
    lock = threading.Lock()
    stop = threading.Event()

    def nonce():
        return t.encrypt(b"x").split(".", 1)[0]

    def minter():
        mine = []
        while not stop.is_set() and len(mine) < MINTS:
            mine.append(nonce())
        with lock:
            nonces.extend(mine)

    def batch(_):
        return [nonce() for _ in range(300)]

    nonces.extend(nonce() for _ in range(100))  # the main thread's state is warm
    threads = [threading.Thread(target=minter) for _ in range(4)]
    for th in threads:
        th.start()

    children = []
    for _ in range(FORKS):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            # Only the forking thread: qemu-user, which runs this suite on
            # other architectures, cannot start a thread in a child of a
            # threaded process (the core's tests do that natively).
            out = batch(0) + batch(0)
            with os.fdopen(w, "w") as f:
                json.dump(out, f)
            os._exit(0)
        os.close(w)
        children.append((pid, r))
    for pid, r in children:
        with os.fdopen(r) as f:
            nonces.extend(json.load(f))
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status

    with multiprocessing.get_context("fork").Pool(4) as pool:
        for got in pool.map(batch, range(WORKER_BATCHES)):
            nonces.extend(got)

    stop.set()
    for th in threads:
        th.join()
    json.dump(nonces, sys.stdout)
    """
)

# Fewer under emulation (see scaled), where each fork copies the emulator.
FORKS = scaled(24)
WORKER_BATCHES = scaled(16)
MINTS = scaled(20000)  # at most, per minting thread


@pytest.mark.parametrize("source", ["auto", "libc", "vdso", "syscall"])
def test_forks_and_fork_pool_never_repeat_a_nonce(source: str) -> None:
    env = dict(os.environ, RAVEZAVOD_NONCE_SOURCE=source)
    code = f"KEY = {KEY}\nFORKS = {FORKS}\nWORKER_BATCHES = {WORKER_BATCHES}\nMINTS = {MINTS}\n{SCRIPT}"
    done = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", code],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    nonces = json.loads(done.stdout)
    # 100 warm-up, 600 per forked child, 300 per worker batch, and the threads'.
    assert len(nonces) > 100 + FORKS * 600 + WORKER_BATCHES * 300
    assert all(len(n) == 16 for n in nonces)  # 96 bits in base64url
    assert len(set(nonces)) == len(nonces)
