"""What the Redis ledger's epoch check costs Redis: the fenced script against
the same calls without the check.

Run from the repository root with the module and redis-py installed and
Debian's redis-server on PATH (started here on 127.0.0.1, on a free port,
without persistence, noeviction, and ended by its PID):

    build/venv/bin/python bench/bench_ledger_fence.py [--count 2000] [--rounds 7]

Each row runs RedisLedger.add (a fresh entry each time) or
RedisLedger.contains (an entry that is not there: what each request with a
session asks) through the ledger's own Python code, once with its script
and once with a script that does the same write or lookup and nothing
else. Redis's time is INFO commandstats' usec_per_call of EVALSHA (the
script's whole run, the commands it calls included), reset before each
round; the client's is calls per second of one thread. The variants take
turns over the rounds and the median of each is kept, so a slow stretch
of the shared machine falls on all of them.

The target is the ratio fenced / unfenced of Redis's time, from this one
run: at most TARGET. The absolute figures move by tens of percent from run
to run here; the ratios are the result.
"""

import argparse
import os
import pathlib
import platform
import secrets
import shutil
import statistics
import sys
import tempfile
import time

from ravezavod_kit.single_use import RedisLedger, entry_for

# Redis is started as the ledger tests start it (tests/support/local_redis.py).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))
from local_redis import RedisServer, RedisServerError

TARGET = 1.3

# The ledger's calls without the epoch check: the same keys and arguments,
# the same write or lookup, and a reply of the same shape (the fresh epoch
# the call carries stands in for the live one).
UNFENCED = r"""
local mode = ARGV[1]
if mode == 'add' then
  return {'ok', ARGV[2], redis.call('SET', KEYS[2], ARGV[4], 'NX', 'GET', 'PX', ARGV[5])}
elseif mode == 'contains' then
  return {'ok', ARGV[2], redis.call('EXISTS', KEYS[2])}
end
return {'ok', ARGV[2]}
"""


def run_round(client, ledger, call, count):
    """(Redis µs per script run, the client's calls per second) of |count| calls."""
    expires_at = int(time.time()) + 3600
    entries = [entry_for("token", "bench", secrets.token_bytes(24)) for _ in range(count)]
    client.config_resetstat()
    started = time.perf_counter()
    if call == "add":
        for entry in entries:
            ledger.add(entry, expires_at)
    else:
        for entry in entries:
            ledger.contains(entry)
    elapsed = time.perf_counter() - started
    stats = client.info("commandstats").get("cmdstat_evalsha")
    if stats is None:
        sys.exit("no EVALSHA in INFO commandstats: the ledger did not run its script")
    return float(stats["usec_per_call"]), count / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=2000, help="calls per round")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per row (the median is kept)")
    args = parser.parse_args()
    if shutil.which("redis-server") is None:
        sys.exit("no redis-server on PATH (apt-get install redis-server)")

    work = tempfile.mkdtemp(prefix="bench-ledger-fence-")
    server = RedisServer(os.path.join(work, "redis"))
    try:
        try:
            server.start()
        except RedisServerError as e:
            sys.exit(str(e))
        client = server.client()
        fenced = RedisLedger(client)
        unfenced = RedisLedger(client)
        unfenced._script = client.register_script(UNFENCED)
        # The epoch record is made, and checked once in a later second than
        # the server's start: what every call after that finds.
        time.sleep(1.1)
        fenced.epoch()
        unfenced.epoch()
        variants = [("fenced", fenced), ("unfenced", unfenced)]
        results = {(call, name): [] for call in ("add", "contains") for name, _ in variants}
        for _ in range(args.rounds):
            for call in ("add", "contains"):
                for name, ledger in variants:
                    results[call, name].append(run_round(client, ledger, call, args.count))
        server_version = client.info("server")["redis_version"]
    finally:
        server.close_clients()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(
        f"# redis-server {server_version}, {platform.python_implementation()} {platform.python_version()}, "
        f"{args.count} calls per round, median of {args.rounds} rounds, one thread, one run"
    )
    print()
    print("| call | Redis µs, fenced | Redis µs, unfenced | × | calls/s, fenced | calls/s, unfenced |")
    print("|---|---:|---:|---:|---:|---:|")
    worst = 0.0
    for call in ("add", "contains"):
        fenced_us = statistics.median(r[0] for r in results[call, "fenced"])
        unfenced_us = statistics.median(r[0] for r in results[call, "unfenced"])
        fenced_rate = statistics.median(r[1] for r in results[call, "fenced"])
        unfenced_rate = statistics.median(r[1] for r in results[call, "unfenced"])
        ratio = fenced_us / unfenced_us
        worst = max(worst, ratio)
        print(
            f"| `{call}` | {fenced_us:.1f} | {unfenced_us:.1f} | {ratio:.2f} "
            f"| {fenced_rate:,.0f} | {unfenced_rate:,.0f} |"
        )
    print()
    verdict = "within" if worst <= TARGET else "over"
    print(f"fenced / unfenced Redis time at most {worst:.2f}: {verdict} the target of {TARGET}")


if __name__ == "__main__":
    main()
