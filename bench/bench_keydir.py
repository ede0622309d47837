"""The cost of a ring that follows a key directory, and how soon it takes a rotation.

Opening a token through Keyring.from_directory (refresh=None: never checks;
the default 30 s; 0: a stat of the directory and of each key file on every
use) against a fixed Keyring of the same keys, as ratios measured in one
run; then the time from the end of a rotation to the first token a ring
mints under the new primary (refresh 0 and 0.5 s), the cost of one
reload, and how long status() (a metrics scrape) takes while 8 threads
open tokens through a ring of refresh=0 that reloads as they go.

    python bench/bench_keydir.py [--seconds 0.5] [--keys 4]
"""

import argparse
import os
import statistics
import tempfile
import threading
import time
import timeit

from ravezavod_kit import Keyring
from ravezavod_kit.keydir import init_directory, load_directory, rotate_directory


def per_call(function, seconds):
    timer = timeit.Timer(function)
    number, _ = timer.autorange()
    rounds = max(3, int(seconds / max(timer.timeit(number) / number * number, 1e-9)))
    return min(timer.repeat(repeat=min(rounds, 7), number=number)) / number


def pickup(directory, refresh, rounds):
    """Seconds from the end of a rotation to the first token minted under the new primary."""
    times = []
    ring = Keyring.from_directory(directory, refresh=refresh)
    for _ in range(rounds):
        rotate_directory(directory)
        new_primary = load_directory(directory)[0].primary
        done = time.perf_counter()
        while True:
            token = ring.encrypt(b"x")
            try:
                new_primary.decrypt(token)
                break
            except ValueError:
                pass
        times.append(time.perf_counter() - done)
    return times


def scrapes(directory, token, seconds, threads=8):
    """status() times while threads open tokens through a ring that checks
    the directory at every use, and a writer touches a key file now and
    then, so that checks find a change and reload."""
    ring = Keyring.from_directory(directory, refresh=0)
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            ring.decrypt_for(token, "login")

    def touch():
        while not stop.wait(0.005):
            os.utime(os.path.join(directory, "key-1"))

    workers = [threading.Thread(target=busy) for _ in range(threads)] + [threading.Thread(target=touch)]
    for worker in workers:
        worker.start()
    times = []
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            start = time.perf_counter()
            ring.status()
            times.append(time.perf_counter() - start)
            time.sleep(0.01)
    finally:
        stop.set()
        for worker in workers:
            worker.join()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=0.5, help="rough time per measurement")
    parser.add_argument("--keys", type=int, default=4, help="keys in the directory (at least 2)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        directory = os.path.join(root, "keys")
        init_directory(directory)
        for _ in range(args.keys - 2):
            rotate_directory(directory, keep=args.keys)
        fixed = load_directory(directory)[0]
        token = fixed.encrypt(b"user=42", purpose="login")
        rings = {
            "fixed Keyring": fixed,
            "from_directory(refresh=None)": Keyring.from_directory(directory, refresh=None),
            "from_directory() (30 s)": Keyring.from_directory(directory),
            "from_directory(refresh=0)": Keyring.from_directory(directory, refresh=0),
        }
        results = {
            name: per_call(lambda ring=ring: ring.decrypt_for(token, "login"), args.seconds)
            for name, ring in rings.items()
        }
        base = results["fixed Keyring"]
        print(f"opening a token of the primary key, {args.keys} keys in the directory")
        print(f"{'ring':<30} {'us/open':>8} {'ratio':>6}")
        for name, seconds in results.items():
            print(f"{name:<30} {seconds * 1e6:8.2f} {seconds / base:6.2f}")

        ring = Keyring.from_directory(directory, refresh=None)
        reloads = []
        for _ in range(20):
            os.utime(os.path.join(directory, "key-1"))  # a change: the next reload reads every file
            start = time.perf_counter()
            ring.reload()
            reloads.append(time.perf_counter() - start)
        print(f"one reload of {args.keys} key files: median {statistics.median(reloads) * 1e6:.0f} us")
        times = sorted(scrapes(directory, token, max(args.seconds * 4, 1.0)))
        print(
            f"status() while 8 threads open through refresh=0: p50 {statistics.median(times) * 1e3:.2f} ms, "
            f"max {times[-1] * 1e3:.2f} ms over {len(times)} calls"
        )
        for refresh, rounds in ((0, 20), (0.5, 6)):
            times = pickup(directory, refresh, rounds)
            print(
                f"pick-up with refresh={refresh}: median {statistics.median(times) * 1e3:.2f} ms, "
                f"max {max(times) * 1e3:.2f} ms over {rounds} rotations"
            )


if __name__ == "__main__":
    main()
