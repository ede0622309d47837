"""One Tarnwell object shared by many threads at once."""

import sys
import threading

import pytest

from ravezavod import Tarnwell

from support.tokens import KEY

THREADS = 8
ROUNDS = 300


@pytest.fixture
def busy_switching():
    """Switch threads as often as the interpreter allows, to interleave calls."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_many_threads_seal_and_open_with_one_object(backend, busy_switching):
    shared = Tarnwell(backend, key=KEY)
    # Tokens minted up front, opened by every thread while others mint new ones.
    prepared = [
        (f"pre-{i}".encode() * (i + 1), shared.encrypt(f"pre-{i}".encode() * (i + 1), purpose=f"p{i}"))
        for i in range(16)
    ]
    start = threading.Barrier(THREADS)
    failures = []
    minted = [[] for _ in range(THREADS)]

    def work(worker):
        try:
            start.wait()
            for round_ in range(ROUNDS):
                data = f"{worker}:{round_}:".encode() * (1 + round_ % 40)
                purpose = f"w{worker}"
                token = shared.encrypt(data, None if round_ % 3 else 4102444800, purpose)
                minted[worker].append((data, token))
                if shared.decrypt_for(token, purpose) != data:
                    failures.append(("own token", worker, round_))
                try:
                    shared.decrypt(token)
                    failures.append(("wrong purpose accepted", worker, round_))
                except ValueError as exc:
                    if exc.args != ("token was not minted for the expected purpose",):
                        failures.append(("wrong message", worker, round_, exc.args))
                i = (worker + round_) % len(prepared)
                plain, pre = prepared[i]
                if shared.decrypt_for(pre, f"p{i}") != plain:
                    failures.append(("prepared token", worker, round_))
        except BaseException as exc:  # report anything, including a crash in the module
            failures.append(("exception", worker, repr(exc)))

    threads = [threading.Thread(target=work, args=(w,)) for w in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert failures == []
    # Tokens minted on one thread open on another, and every nonce is distinct.
    all_tokens = [item for per_worker in minted for item in per_worker]
    assert len(all_tokens) == THREADS * ROUNDS
    assert len({token.split(".")[0] for _, token in all_tokens}) == len(all_tokens)
    for worker, per_worker in enumerate(minted):
        for data, token in per_worker[::25]:
            assert shared.decrypt_for(token, f"w{worker}") == data


def test_objects_built_concurrently_agree(backend, busy_switching):
    start = threading.Barrier(THREADS)
    built = [None] * THREADS

    def work(worker):
        start.wait()
        built[worker] = [Tarnwell(backend, key=KEY + (r % 2)) for r in range(50)]

    threads = [threading.Thread(target=work, args=(w,)) for w in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    reference = [Tarnwell(backend, key=KEY), Tarnwell(backend, key=KEY + 1)]
    for per_worker in built:
        for r, tw in enumerate(per_worker[:4]):
            assert reference[r % 2].decrypt(tw.encrypt(b"agree")) == b"agree"
