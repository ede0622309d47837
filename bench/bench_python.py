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

Nonce paths: the AES-256-GCM mint at 100 B once per path of the nonce
source (RAVEZAVOD_NONCE_SOURCE=auto, libc, vdso, syscall; the module reads it
once per process, so each path is a worker process of its own), and once
more through a stub whose getrandom only zeroes the buffer (the libc path
with a getrandom of a small shared object compiled here and preloaded; the
worker checks that its mints called it): the same interpreter's mint with a
nonce that costs nothing. Each worker also times Fernet's encrypt at 100 B,
so that every ratio compares times taken in one process. The workers run in
turns, one short burst each per round, and each cell is the median of the
rounds.

Run with:  python bench/bench_python.py [--repeat 9] [--min-time 0.05] [--json PATH] [--nonce-paths-only]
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
import shutil
import statistics
import subprocess
import sys
import tempfile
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


def write_json(path, options, results, paths):
    """results: (op, size, contender, seconds per call) rows; paths: nonce_paths' rows."""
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
        "nonce_paths": [
            {"source": source, "size": NONCE_SIZE, "mint_seconds": mint, "fernet_seconds": fernet}
            for source, mint, fernet in paths
        ],
    }
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1)
        out.write("\n")


NONCE_SOURCES = ["auto", "libc", "vdso", "syscall"]
NONCE_SIZE = 100

# The stub getrandom: zeros, and a count of its calls that the worker reads
# to know its mints went through it.
STUB_SOURCE = r"""
#include <stddef.h>
#include <string.h>
#include <sys/types.h>
unsigned long ravezavod_bench_stub_calls;
ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
    (void)flags;
    memset(buf, 0, len);
    ++ravezavod_bench_stub_calls;
    return (ssize_t)len;
}
"""


def build_stub(folder):
    """The stub getrandom as a shared object in folder, or None without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None
    source = os.path.join(folder, "stub_getrandom.c")
    library = os.path.join(folder, "stub_getrandom.so")
    with open(source, "w", encoding="utf-8") as out:
        out.write(STUB_SOURCE)
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    return library


def nonce_worker(min_time):
    """One path's worker: per round, one burst of the mint and one of Fernet; JSON lines out."""
    key = secrets.randbits(128)
    ours = Tarnwell(Backend.AES256_GCM, key=key)
    fernet = Fernet(Fernet.generate_key())
    data = b"a" * NONCE_SIZE
    if os.environ.get("LD_PRELOAD"):
        import ctypes

        calls = ctypes.c_ulong.in_dll(ctypes.CDLL(None), "ravezavod_bench_stub_calls")
        before = calls.value
        ours.encrypt(data)
        if calls.value == before:
            sys.exit("the stub getrandom was not called: the module took another path")
    cells = {"mint": loop_count(ours.encrypt, data, min_time), "fernet": loop_count(fernet.encrypt, data, min_time)}
    for line in sys.stdin:
        if line.strip() != "go":
            break
        sample = {name: timer.timeit(number) / number for name, (timer, number) in cells.items()}
        print(json.dumps(sample), flush=True)


def nonce_paths(options):
    """Rows (source, mint seconds, Fernet seconds) of the workers, in turns."""
    with tempfile.TemporaryDirectory() as folder:
        stub = build_stub(folder)
        env_of = {source: dict(os.environ, RAVEZAVOD_NONCE_SOURCE=source) for source in NONCE_SOURCES}
        if stub is None:
            print("no C compiler: the stub path is left out")
        else:
            env_of["stub"] = dict(os.environ, RAVEZAVOD_NONCE_SOURCE="libc", LD_PRELOAD=stub)
        argv = [sys.executable, __file__, "--nonce-worker", "--min-time", str(options.min_time)]
        workers = {
            source: subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for source, env in env_of.items()
        }
        samples = {source: [] for source in workers}
        try:
            for _ in range(options.repeat):
                for source, worker in workers.items():
                    worker.stdin.write("go\n")
                    worker.stdin.flush()
                    line = worker.stdout.readline()
                    if not line:
                        sys.exit(f"the {source} worker stopped")
                    samples[source].append(json.loads(line))
        finally:
            for worker in workers.values():
                worker.stdin.close()
                worker.wait()
    rows = []
    for source, values in samples.items():
        mint = statistics.median(v["mint"] for v in values)
        fernet = statistics.median(v["fernet"] for v in values)
        rows.append((source, mint, fernet))
    return rows


def print_nonce_paths(rows):
    stub = dict((source, mint) for source, mint, _ in rows).get("stub")
    print()
    print(f"Nonce paths: AES-256-GCM mint at {NONCE_SIZE} B, one worker process per path (microseconds per call)")
    print()
    print("| source | rz AES-GCM mint | / stub mint | Fernet (same process) | Fernet / mint |")
    print("|---|---:|---:|---:|---:|")
    for source, mint, fernet in rows:
        over_stub = f"{mint / stub:.2f}×" if stub else "n/a"
        print(f"| {source} | {mint * 1e6:.2f} | {over_stub} | {fernet * 1e6:.2f} | {fernet / mint:.2f}× |")


def main():
    if "--nonce-worker" in sys.argv:
        worker = argparse.ArgumentParser()
        worker.add_argument("--nonce-worker", action="store_true")
        worker.add_argument("--min-time", type=float, default=0.05)
        nonce_worker(worker.parse_args().min_time)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=9, help="round-robin repeats per cell; the median is kept")
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per repeat, at least")
    parser.add_argument("--json", metavar="PATH", help="also write the results to PATH as JSON")
    parser.add_argument("--nonce-paths-only", action="store_true", help="only the table of the nonce paths")
    options = parser.parse_args()
    if options.nonce_paths_only:
        print_nonce_paths(nonce_paths(options))
        return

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
    paths = nonce_paths(options)
    print_nonce_paths(paths)
    if options.json:
        write_json(options.json, options, results, paths)
        print(f"Results written to {options.json}")


if __name__ == "__main__":
    main()
