"""Python-level timing of ravezavod against Fernet and two hand-written pipelines.

Each cell is the median per-call time over several repeats; the loop count
of a repeat is chosen so that one repeat lasts at least --min-time seconds,
and the repeats run round-robin over all contenders of a row, so that a burst
of noise on a shared machine lands in one repeat of many contenders rather
than in every repeat of one. The hand-written pipelines do the same work as a
ravezavod token (SHA-256-derived key, purpose context as associated data,
fresh random nonce, padded base64url text, UTF-8 check, purpose and expiry
checks on reading): "hand AESGCM" with `cryptography`'s AESGCM, "hand XChaCha"
with PyNaCl's crypto_aead_xchacha20poly1305_ietf_* bindings. Each is checked
to be a faithful twin first: its tokens and ravezavod's open in each other.

The speed-up columns divide a peer's time by ravezavod's (above 1.00:
ravezavod is faster): AES-256-GCM against Fernet and the AESGCM pipeline,
XChaCha20-Poly1305 against the PyNaCl pipeline.

Run with:  python bench/bench_python.py [--repeat 9] [--min-time 0.05] [--json PATH]
(pin it for steadier figures: taskset -c 1 python bench/bench_python.py)
--json PATH also writes the results, with the interpreter and the CPU, as
JSON (bench/tools/plot-bench.py draws docs/img/speed.png from it).
"""

import argparse
import base64
import hashlib
import json
import os
import platform
import secrets
import statistics
import sys
import time
import timeit

import ravezavod
from ravezavod import Backend, Tarnwell

try:
    import cryptography
    from cryptography.fernet import Fernet
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # pragma: no cover - the comparison needs it
    sys.exit("bench_python.py needs the `cryptography` package (pip install cryptography)")
try:
    import nacl
    from nacl.bindings import (
        crypto_aead_xchacha20poly1305_ietf_decrypt,
        crypto_aead_xchacha20poly1305_ietf_encrypt,
    )
except ImportError:  # pragma: no cover - the comparison needs it
    sys.exit("bench_python.py needs the `pynacl` package (pip install pynacl)")

SIZES = [16, 100, 1024, 16384]
_b64encode = base64.urlsafe_b64encode
_b64decode = base64.urlsafe_b64decode


def _context(expires_at, purpose):
    raw = purpose.encode("utf-8")
    if not 1 <= len(raw) <= 255 or expires_at == 0:
        raise ValueError("bad arguments")
    return b"\x01" + (expires_at or 0).to_bytes(8, "big") + bytes((len(raw),)) + raw


def _check_context(context, purpose):
    if context[0] != 1 or len(context) != 10 + context[9] or context[10:] != purpose.encode("utf-8"):
        raise ValueError("invalid token or purpose")
    expires_at = int.from_bytes(context[1:9], "big")
    if expires_at and int(time.time()) >= expires_at:
        raise ValueError("token has expired")


class HandAesGcm:
    """The same token, written directly against `cryptography`'s AESGCM."""

    def __init__(self, key):
        self._aead = AESGCM(hashlib.sha256(key.to_bytes(16, "big") + b"aes256gcm").digest())

    def encrypt(self, data, expires_at=None, purpose="session"):
        data.decode("utf-8")  # refuse what is not UTF-8, as the module does
        if len(data) > 16384:
            raise ValueError("bad arguments")
        context = _context(expires_at, purpose)
        nonce = os.urandom(12)
        sealed = self._aead.encrypt(nonce, data, context)
        return b".".join((_b64encode(nonce), _b64encode(context), _b64encode(sealed))).decode("ascii")

    def decrypt(self, token, purpose="session"):
        nonce, context, sealed = (_b64decode(part) for part in token.encode("ascii").split(b".", 2))
        if len(nonce) != 12:
            raise ValueError("invalid token")
        data = self._aead.decrypt(nonce, sealed, context)
        _check_context(context, purpose)
        data.decode("utf-8")
        return data


class HandXChaCha:
    """The same token, written directly against PyNaCl's XChaCha20-Poly1305 bindings."""

    def __init__(self, key):
        self._key = hashlib.sha256(key.to_bytes(16, "big") + b"xchacha20poly1305").digest()

    def encrypt(self, data, expires_at=None, purpose="session"):
        data.decode("utf-8")
        if len(data) > 16384:
            raise ValueError("bad arguments")
        context = _context(expires_at, purpose)
        nonce = os.urandom(24)
        sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(data, context, nonce, self._key)
        return b".".join((_b64encode(nonce), _b64encode(context), _b64encode(sealed))).decode("ascii")

    def decrypt(self, token, purpose="session"):
        nonce, context, sealed = (_b64decode(part) for part in token.encode("ascii").split(b".", 2))
        if len(nonce) != 24:
            raise ValueError("invalid token")
        data = crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, context, nonce, self._key)
        _check_context(context, purpose)
        data.decode("utf-8")
        return data


def loop_count(fn, arg, min_time):
    timer = timeit.Timer(lambda: fn(arg))
    number = 1
    while timer.timeit(number) < min_time:
        number *= 2
    return timer, number


def median_per_call(cells, repeat):
    """cells: name -> (timer, number). Round-robin repeats; the median per call of each."""
    samples = {name: [] for name in cells}
    for _ in range(repeat):
        for name, (timer, number) in cells.items():
            samples[name].append(timer.timeit(number) / number)
    return {name: statistics.median(values) for name, values in samples.items()}


# (ravezavod contender, peer) pairs whose ratio is printed.
RATIOS = [
    ("rz AES-GCM", "Fernet"),
    ("rz AES-GCM", "hand AESGCM"),
    ("rz XChaCha", "hand XChaCha"),
]


def cpu_model():
    """The CPU's model name as the kernel reports it, else what platform knows."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                name, _, value = line.partition(":")
                if name.strip() in ("model name", "Model"):
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def write_json(path, options, results):
    """results: (op, size, contender, seconds per call) rows."""
    document = {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "machine": platform.machine(),
        "cpu": cpu_model(),
        "cryptography": cryptography.__version__,
        "pynacl": nacl.__version__,
        "repeat": options.repeat,
        "min_time": options.min_time,
        "unit": "seconds per call (median of the repeats)",
        "results": [
            {"op": op, "size": size, "contender": name, "seconds": seconds} for op, size, name, seconds in results
        ],
    }
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1)
        out.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=9, help="round-robin repeats per cell; the median is kept")
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per repeat, at least")
    parser.add_argument("--json", metavar="PATH", help="also write the results to PATH as JSON")
    options = parser.parse_args()

    key = secrets.randbits(128)
    contenders = {
        "rz AES-GCM": Tarnwell(Backend.AES256_GCM, key=key),
        "rz XChaCha": Tarnwell(Backend.XCHACHA20_POLY1305, key=key),
        "Fernet": Fernet(Fernet.generate_key()),
        "hand AESGCM": HandAesGcm(key),
        "hand XChaCha": HandXChaCha(key),
    }

    # The hand-written pipelines must be faithful twins: their tokens and ravezavod's open in each other.
    probe = b"probe \xe2\x9c\x93"
    for ours, twin in (("rz AES-GCM", "hand AESGCM"), ("rz XChaCha", "hand XChaCha")):
        assert contenders[ours].decrypt(contenders[twin].encrypt(probe)) == probe
        assert contenders[twin].decrypt(contenders[ours].encrypt(probe)) == probe

    print(f"Python {platform.python_version()} ({platform.machine()}), ravezavod from {ravezavod.__file__}")
    print(
        f"cryptography {cryptography.__version__}, PyNaCl {nacl.__version__}; median of {options.repeat} "
        f"round-robin repeats, >= {options.min_time} s each; microseconds per call"
    )
    print()
    names = list(contenders)
    ratio_names = [f"{peer} / {ours.removeprefix('rz ')}" for ours, peer in RATIOS]
    print("| op | size | " + " | ".join(names) + " | " + " | ".join(ratio_names) + " |")
    print("|---|---:|" + "---:|" * (len(names) + len(ratio_names)))
    results = []
    for op in ("encrypt", "decrypt"):
        for size in SIZES:
            data = b"a" * size
            cells = {}
            for name, obj in contenders.items():
                if op == "encrypt":
                    cells[name] = loop_count(obj.encrypt, data, options.min_time)
                else:
                    token = obj.encrypt(data)
                    assert obj.decrypt(token) == data
                    cells[name] = loop_count(obj.decrypt, token, options.min_time)
            times = median_per_call(cells, options.repeat)
            results.extend((op, size, name, times[name]) for name in names)
            row = f"| {op} | {size} | " + " | ".join(f"{times[name] * 1e6:.2f}" for name in names)
            row += " | " + " | ".join(f"{times[peer] / times[ours]:.2f}×" for ours, peer in RATIOS) + " |"
            print(row, flush=True)
    print()
    print("Ratio columns: the peer's time divided by ravezavod's (above 1.00: ravezavod is faster).")
    if options.json:
        write_json(options.json, options, results)
        print(f"Results written to {options.json}")


if __name__ == "__main__":
    main()
