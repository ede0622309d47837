#!/usr/bin/env python3
"""Runs the benchmarks of two checkouts in turn, A B A B ..., and compares them.

Each checkout must have been through `make bench` (its build-bench/ and its
build/venv with the module installed). Every round runs, pinned to one CPU,
ravezavod_floor of A, then of B, then bench/bench_python.py of A, then of B,
so that a slow stretch of a shared machine falls on both builds alike. The
tables printed are medians over the rounds:

  - whole tokens: each token / parts ratio of ravezavod_floor (and each open
    / parts in one loop), A and B;
  - Python: microseconds per call of the module, A and B, and B / A.

    bench/tools/bench-ab.py --a /work/before --b . [--rounds 3] [--keep DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys

FLOOR_ARGS = ["10", "9"]  # ms per repeat, repeats


def run(cmd, cwd):
    return subprocess.run(
        ["taskset", "-c", os.environ.get("BENCH_CPU", "1"), *cmd], cwd=cwd, check=True, capture_output=True, text=True
    ).stdout


def table_after(text, title):
    """The header and rows of the markdown table that starts with, or under,
    the first line that starts with |title|."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    rows = []
    for line in lines[start if title.startswith("|") else start + 1 :]:
        if line.startswith("|---"):
            continue
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip("|").split("|")])
        elif rows:
            break
    return rows[0], rows[1:]


def floor_program(tree):
    """The floor harness of |tree|: ravezavod_floor, or tarnwell_floor in a checkout from before the rename."""
    for name in ("ravezavod_floor", "tarnwell_floor"):
        path = os.path.join(tree, "build-bench/bench", name)
        if os.path.exists(path):
            return path
    return os.path.join(tree, "build-bench/bench/ravezavod_floor")


def floor_ratios(text):
    """{(backend, size, column): ratio} of the whole-token table."""
    head, rows = table_after(text, "### Whole tokens")
    out = {}
    for row in rows:
        for k, name in enumerate(head):
            if name == "ratio":
                out[(row[0], row[1], head[k - 1])] = float(row[k])
            elif name == "/ loop":  # the ratio to opening's parts in one loop, after the plain one
                out[(row[0], row[1], f"{head[k - 2]} / loop")] = float(row[k])
    return out


def python_times(text):
    """{(op, size, column): microseconds} of the module's own columns."""
    head, rows = table_after(text, "| op |")
    out = {}
    for row in rows:
        for k, name in enumerate(head):
            if name.startswith("rz "):
                out[(row[0], row[1], name)] = float(row[k])
    return out


def medians(samples):
    return {key: statistics.median(s[key] for s in samples) for key in samples[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--a", required=True, help="checkout A (the baseline)")
    parser.add_argument("--b", required=True, help="checkout B")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", help="folder to keep every raw output in")
    args = parser.parse_args()
    trees = {"A": os.path.abspath(args.a), "B": os.path.abspath(args.b)}
    floors = {"A": [], "B": []}
    pythons = {"A": [], "B": []}
    for r in range(args.rounds):
        for what, store in (("floor", floors), ("python", pythons)):
            for name, tree in trees.items():
                if what == "floor":
                    out = run([floor_program(tree), *FLOOR_ARGS], tree)
                    store[name].append(floor_ratios(out))
                else:
                    out = run([os.path.join(tree, "build/venv/bin/python"), "bench/bench_python.py"], tree)
                    store[name].append(python_times(out))
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    with open(os.path.join(args.keep, f"{what}-{name}-{r}.txt"), "w", encoding="utf-8") as f:
                        f.write(out)
                print(f"round {r + 1}/{args.rounds}: {what} {name} done", file=sys.stderr)

    fa, fb = medians(floors["A"]), medians(floors["B"])
    print(
        f"### ravezavod_floor, whole token / sum of parts "
        f"(medians of {args.rounds} rounds; A = {args.a}, B = {args.b})\n"
    )
    columns = sorted({key[2] for key in fa}, key=lambda c: list(k[2] for k in fa).index(c))
    print("| backend | size | " + " | ".join(f"{c} A | {c} B" for c in columns) + " |")
    print("|---|---|" + "---:|---:|" * len(columns))
    for backend, size in dict.fromkeys((k[0], k[1]) for k in fa):
        cells = " | ".join(f"{fa[(backend, size, c)]:.2f} | {fb[(backend, size, c)]:.2f}" for c in columns)
        print(f"| {backend} | {size} | {cells} |")
    print(f"\nLargest ratio: A {max(fa.values()):.2f}, B {max(fb.values()):.2f}")

    pa, pb = medians(pythons["A"]), medians(pythons["B"])
    print(f"\n### bench_python.py, the module's microseconds per call (medians of {args.rounds} rounds)\n")
    print("| op | size | backend | A | B | B / A |")
    print("|---|---:|---|---:|---:|---:|")
    for key in pa:
        print(f"| {key[0]} | {key[1]} | {key[2][3:]} | {pa[key]:.2f} | {pb[key]:.2f} | {pb[key] / pa[key]:.2f} |")


if __name__ == "__main__":
    main()
