#!/usr/bin/env python3
"""Compares two google-benchmark JSON results, benchmark by benchmark.

    build-rel/bench/ravezavod_bench --benchmark_out=base.json --benchmark_out_format=json
    ... change something, rebuild ...
    build-rel/bench/ravezavod_bench --benchmark_out=new.json --benchmark_out_format=json
    bench/tools/compare-bench.py base.json new.json [--fail-above 10]

Prints the CPU time of each benchmark present in both files and the change in
percent. With --fail-above P it exits 1 when any benchmark got slower by more
than P percent (noise on a shared machine easily reaches 5-10 %).
"""

import argparse
import json
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
            continue
        out[b["name"]] = (float(b["cpu_time"]), b.get("time_unit", "ns"))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("baseline")
    parser.add_argument("contender")
    parser.add_argument("--fail-above", type=float, default=None, metavar="PERCENT")
    args = parser.parse_args()

    base, new = load(args.baseline), load(args.contender)
    common = [name for name in base if name in new]
    if not common:
        sys.exit("no benchmark appears in both files")
    width = max(len(name) for name in common)
    worst = float("-inf")
    print(f"{'benchmark':<{width}}  {'baseline':>12}  {'contender':>12}  {'change':>8}")
    for name in common:
        (b, unit), (n, _) = base[name], new[name]
        change = (n - b) / b * 100.0 if b else 0.0
        worst = max(worst, change)
        print(f"{name:<{width}}  {b:>10.1f}{unit:>2}  {n:>10.1f}{unit:>2}  {change:>+7.1f}%")
    for name in sorted(set(base) ^ set(new)):
        print(f"(only in {'baseline' if name in base else 'contender'}: {name})")
    if args.fail_above is not None and worst > args.fail_above:
        print(f"slowest change {worst:+.1f}% exceeds {args.fail_above}%")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
