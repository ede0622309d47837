#!/usr/bin/env python3
"""Draws the speed picture of the docs from bench/bench_python.py's JSON.

    python bench/bench_python.py --json build-bench/bench_python.json
    python bench/tools/plot-bench.py build-bench/bench_python.json [-o docs/img/speed.png]

(`make bench` writes that JSON.) Two panels, encrypt and decrypt: time per
call against data size on log-log axes, one line per contender (ravezavod's
two backends, Fernet, and the hand-written AES-GCM and XChaCha20-Poly1305
pipelines), with the interpreter, the CPU and the peers' versions in the
caption. Needs matplotlib (`make docs` installs it with the docs' packages).

Commit a picture only from a full run on a quiet machine: the figures of a
short or busy run are noise.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

# bench_python.py's contender names, in drawing order, with their labels and styles.
CONTENDERS = {
    "rz AES-GCM": ("ravezavod AES-256-GCM", "tab:blue", "-", "o"),
    "rz XChaCha": ("ravezavod XChaCha20-Poly1305", "tab:orange", "-", "s"),
    "Fernet": ("Fernet (cryptography)", "tab:gray", "--", "^"),
    "hand AESGCM": ("hand-written AES-GCM (cryptography)", "tab:green", ":", "v"),
    "hand XChaCha": ("hand-written XChaCha20-Poly1305 (PyNaCl)", "tab:red", ":", "D"),
}
OPS = ("encrypt", "decrypt")


class BadInput(Exception):
    """The JSON is not what bench_python.py --json writes."""


def load(path: Path) -> dict:
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except OSError as error:
        raise BadInput(f"cannot read {path}: {error.strerror}") from None
    except json.JSONDecodeError as error:
        raise BadInput(f"{path} is not JSON: {error}") from None
    if not isinstance(document, dict):
        raise BadInput(f"{path}: not the output of bench_python.py --json")
    for field in ("python", "cpu", "results"):
        if field not in document:
            raise BadInput(f"{path}: no {field!r} field (not the output of bench_python.py --json?)")
    return document


def series(document: dict) -> dict[tuple[str, str], list[tuple[int, float]]]:
    """(op, contender) -> [(size, seconds)], sorted by size; every op and contender present."""
    found: dict[tuple[str, str], list[tuple[int, float]]] = {}
    for row in document["results"]:
        try:
            key = (row["op"], row["contender"])
            point = (int(row["size"]), float(row["seconds"]))
        except (KeyError, TypeError, ValueError):
            raise BadInput(f"a result row without op, contender, size and seconds: {row!r}") from None
        if point[0] <= 0 or point[1] <= 0:
            raise BadInput(f"a size or time that is not positive: {row!r}")
        found.setdefault(key, []).append(point)
    missing = [f"{op}/{name}" for op in OPS for name in CONTENDERS if (op, name) not in found]
    if missing:
        raise BadInput("no results for " + ", ".join(missing) + " (a partial run?)")
    return {key: sorted(points) for key, points in found.items()}


def caption(document: dict) -> str:
    peers = []
    if "cryptography" in document:
        peers.append(f"cryptography {document['cryptography']}")
    if "pynacl" in document:
        peers.append(f"PyNaCl {document['pynacl']}")
    implementation = document.get("implementation", "Python")
    machine = f" ({document['machine']})" if document.get("machine") else ""
    text = f"{implementation} {document['python']} on {document['cpu']}{machine}"
    if peers:
        text += "; " + ", ".join(peers)
    if "repeat" in document:
        text += f"; median of {document['repeat']} round-robin repeats"
    return text


def size_label(size: int) -> str:
    return f"{size // 1024} KiB" if size >= 1024 and size % 1024 == 0 else f"{size} B"


def draw(document: dict, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    data = series(document)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.8), sharey=True, layout="constrained")
    for ax, op in zip(axes, OPS, strict=True):
        for name, (label, colour, style, marker) in CONTENDERS.items():
            sizes, seconds = zip(*data[op, name], strict=True)
            ax.plot(sizes, [s * 1e6 for s in seconds], style, color=colour, marker=marker, label=label)
        sizes = sorted({size for size, _ in data[op, "rz AES-GCM"]})
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.minorticks_off()
        ax.set_xticks(sizes, [size_label(s) for s in sizes])
        ax.set_title(op)
        ax.set_xlabel("data size")
        ax.grid(True, which="major", alpha=0.3)
    axes[0].set_ylabel("µs per call (lower is faster)")
    axes[0].legend(fontsize="small")
    fig.suptitle("Time per call from Python, by data size")
    fig.text(0.5, -0.02, caption(document), ha="center", va="top", fontsize="small")
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=110, bbox_inches="tight", metadata={"Software": None})
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results", type=Path, help="the JSON of bench/bench_python.py --json")
    parser.add_argument(
        "-o",
        "--output",
        type=Path,
        default=Path("docs/img/speed.png"),
        help="the picture to write (default: docs/img/speed.png)",
    )
    options = parser.parse_args(argv)
    try:
        document = load(options.results)
        series(document)  # refuses a partial run before anything is written
    except BadInput as error:
        print(f"plot-bench.py: {error}", file=sys.stderr)
        return 1
    draw(document, options.output)
    print(f"wrote {options.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
