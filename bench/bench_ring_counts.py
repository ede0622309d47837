"""What counting tokens per key, and refusals per reason, costs a Keyring.

A ring counts every token it mints and opens against the key that did it,
and every token it refuses under the reason (Keyring.status). This
compares, in one run, the ring as it is against the same ring with the
counting taken out (a subclass whose _mint, _open and _first_opening are
the ring's own without their counting): minting, opening under the first
key and under the third, and refusing a token of a key the ring lacks, an
expired one and text that is no token, through a fixed ring and through a
key directory's ring (default refresh). The two are measured in turns,
round after round; each keeps its best round (ratio), and the median of
the rounds' own ratios is given beside it (median); only ratios mean
anything. The clock is the thread's CPU time by default, so that time the
machine gave to other work counts for neither; --clock wall takes wall time.

    python bench/bench_ring_counts.py [--rounds 15] [--number 20000] [--clock cpu|wall]
"""

import argparse
import os
import statistics
import tempfile
import time
import timeit
from collections.abc import Callable

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring
from ravezavod_kit._errors import INVALID_TOKEN, TAMPERED, TamperedToken, refuse, typed
from ravezavod_kit._keys.ring import Members, _no_key_note, _nonce_length, _token_nonce_length
from ravezavod_kit._token import NONCE_BACKENDS
from ravezavod_kit.keydir import DirectoryKeyring, init_directory, rotate_directory


class Uncounting:
    """The ring's _mint, _open and _first_opening as they are, less the counting."""

    __slots__ = ()

    def _mint(self, data, expires_at, purpose):
        return self._current()[0].tarnwell.encrypt(data, expires_at, purpose)

    def _open(self, members: Members, token: str, attempt: Callable[[Tarnwell], bytes]) -> tuple[bytes, int]:
        try:
            return self._first_opening(members, token, attempt)
        except ValueError as error:
            refusal = typed(error)
            if isinstance(refusal, TamperedToken):
                refusal.add_note(_no_key_note(len(members)))
            if refusal is error:
                raise
        raise refusal

    @staticmethod
    def _first_opening(members: Members, token: str, attempt: Callable[[Tarnwell], bytes]) -> tuple[bytes, int]:
        token_nonce = None
        tampered = False
        for index, member in enumerate(members):
            try:
                return attempt(member.tarnwell), index
            except ValueError as error:
                message = str(error)
                if message == TAMPERED:
                    tampered = True
                    continue
                if message != INVALID_TOKEN:
                    raise
                if token_nonce is None:
                    token_nonce = _token_nonce_length(token)
                if token_nonce not in NONCE_BACKENDS:
                    raise
                if token_nonce == _nonce_length(member):
                    raise
        raise refuse(TAMPERED if tampered else INVALID_TOKEN)


class UncountedRing(Uncounting, Keyring):
    __slots__ = ()


class UncountedDirectoryRing(Uncounting, DirectoryKeyring):
    __slots__ = ()


CLOCKS = {"cpu": time.thread_time, "wall": time.perf_counter}


def best_pair(counted, uncounted, args):
    """Seconds per call of each, the best of the rounds taken in turns, and
    the median of the rounds' own ratios: each round times both back to
    back, under the same load, so that median holds on a busy machine."""
    best = [float("inf"), float("inf")]
    ratios = []
    for _ in range(args.rounds):
        pair = [
            timeit.timeit(function, timer=CLOCKS[args.clock], number=args.number) for function in (counted, uncounted)
        ]
        best = [min(b, seconds / args.number) for b, seconds in zip(best, pair, strict=True)]
        ratios.append(pair[0] / pair[1])
    return best[0], best[1], statistics.median(ratios)


def refused(ring, token):
    def call():
        try:
            ring.decrypt_for(token, "login")
        except ValueError:
            pass

    return call


def measured(counted, uncounted, tokens, args):
    def calls(ring):
        return {
            "encrypt": lambda: ring.encrypt(b"user=42", purpose="login"),
            "decrypt_for, first key": lambda: ring.decrypt_for(tokens["first"], "login"),
            "decrypt_for, third key": lambda: ring.decrypt_for(tokens["third"], "login"),
            "refused, another key": refused(ring, tokens["stranger"]),
            "refused, expired": refused(ring, tokens["expired"]),
            "refused, malformed": refused(ring, "not a token"),
        }

    return {call: best_pair(function, calls(uncounted)[call], args) for call, function in calls(counted).items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="rounds of each, taken in turns")
    parser.add_argument("--number", type=int, default=20000, help="calls per round")
    parser.add_argument("--clock", choices=CLOCKS, default="cpu", help="the thread's CPU time, or wall time")
    args = parser.parse_args()
    backend = Backend.XCHACHA20_POLY1305
    pairs = [(Tarnwell(backend, key=key), backend) for key in (0x11, 0x22, 0x33)]
    with tempfile.TemporaryDirectory() as root:
        directory = os.path.join(root, "keys")
        init_directory(directory)
        rotate_directory(directory)  # three keys: primary, staged, secondary
        rings = {
            "fixed": (Keyring(pairs), UncountedRing(pairs)),
            "directory": (DirectoryKeyring(directory), UncountedDirectoryRing(directory)),
        }
        print(f"best of {args.rounds} rounds of {args.number} calls ({args.clock} time), in turns")
        print(f"{'ring':<10} {'call':<24} {'uncounted us':>12} {'counted us':>10} {'ratio':>6} {'median':>6}")
        for name, (counted, uncounted) in rings.items():
            tokens = {
                "first": counted.encrypt(b"user=42", purpose="login"),
                "third": list(counted)[2].encrypt(b"user=42", purpose="login"),
                "stranger": Tarnwell(backend, key=0x44).encrypt(b"user=42", purpose="login"),
                "expired": counted.primary.encrypt(b"user=42", 1, "login"),
            }
            for call, (with_counts, without, median) in measured(counted, uncounted, tokens, args).items():
                ratio = with_counts / without
                print(
                    f"{name:<10} {call:<24} {without * 1e6:12.3f} {with_counts * 1e6:10.3f} {ratio:6.3f} {median:6.3f}"
                )


if __name__ == "__main__":
    main()
