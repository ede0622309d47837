"""Python-level timing of ravezavod against Fernet and a hand-written AES-GCM pipeline.

Each cell is the best (minimum) per-call time over several repeats; the loop
count of a repeat is chosen so that one repeat lasts at least --min-time
seconds. Ratios are against the hand-written AES-GCM pipeline, which does the
same work as a ravezavod token (SHA-256-derived key, purpose context as
associated data, fresh random nonce, padded base64url text, UTF-8 check,
purpose and expiry checks on reading) with the `cryptography` package.

Run with:  python bench/bench_python.py [--repeat 7] [--min-time 0.2]
"""

import argparse
import base64
import hashlib
import os
import platform
import secrets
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

SIZES = [16, 100, 1024, 16384]
_b64encode = base64.urlsafe_b64encode
_b64decode = base64.urlsafe_b64decode


class HandAesGcm:
    """The same token, written directly against `cryptography`'s AESGCM."""

    def __init__(self, key):
        self._aead = AESGCM(hashlib.sha256(key.to_bytes(16, "big") + b"aes256gcm").digest())

    def encrypt(self, data, expires_at=None, purpose="session"):
        data.decode("utf-8")  # refuse what is not UTF-8, as the module does
        raw = purpose.encode("utf-8")
        if not 1 <= len(raw) <= 255 or len(data) > 16384 or expires_at == 0:
            raise ValueError("bad arguments")
        context = b"\x01" + (expires_at or 0).to_bytes(8, "big") + bytes((len(raw),)) + raw
        nonce = os.urandom(12)
        sealed = self._aead.encrypt(nonce, data, context)
        return b".".join((_b64encode(nonce), _b64encode(context), _b64encode(sealed))).decode("ascii")

    def decrypt(self, token, purpose="session"):
        nonce, context, sealed = (_b64decode(part) for part in token.encode("ascii").split(b".", 2))
        if len(nonce) != 12:
            raise ValueError("invalid token")
        data = self._aead.decrypt(nonce, sealed, context)
        if context[0] != 1 or len(context) != 10 + context[9] or context[10:] != purpose.encode("utf-8"):
            raise ValueError("invalid token or purpose")
        expires_at = int.from_bytes(context[1:9], "big")
        if expires_at and int(time.time()) >= expires_at:
            raise ValueError("token has expired")
        data.decode("utf-8")
        return data


def best_per_call(fn, arg, repeat, min_time):
    timer = timeit.Timer(lambda: fn(arg))
    number = 1
    while timer.timeit(number) < min_time:
        number *= 2
    return min(timer.repeat(repeat=repeat, number=number)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7, help="repeats per cell; the minimum is kept")
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per repeat, at least")
    options = parser.parse_args()

    key = secrets.randbits(128)
    contenders = {
        "rz AES-GCM": Tarnwell(Backend.AES256_GCM, key=key),
        "rz XChaCha": Tarnwell(Backend.XCHACHA20_POLY1305, key=key),
        "Fernet": Fernet(Fernet.generate_key()),
        "hand AESGCM": HandAesGcm(key),
    }
    baseline = "hand AESGCM"

    # The hand-written pipeline must be a faithful twin: its tokens and ravezavod's open in each other.
    probe = b"probe \xe2\x9c\x93"
    assert contenders["rz AES-GCM"].decrypt(contenders[baseline].encrypt(probe)) == probe
    assert contenders[baseline].decrypt(contenders["rz AES-GCM"].encrypt(probe)) == probe

    print(f"Python {platform.python_version()} ({platform.machine()}), ravezavod from {ravezavod.__file__}")
    print(f"cryptography {cryptography.__version__}; best of {options.repeat} repeats, "
          f">= {options.min_time} s each; times in microseconds per call")
    print()
    names = list(contenders)
    header = f"{'op':<8}{'size':>7} " + "".join(f"{name:>13}" for name in names)
    header += "".join(f"{name + ' ×':>15}" for name in names if name != baseline)
    print(header)
    print("-" * len(header))
    for op in ("encrypt", "decrypt"):
        for size in SIZES:
            data = b"a" * size
            times = {}
            for name, obj in contenders.items():
                if op == "encrypt":
                    times[name] = best_per_call(obj.encrypt, data, options.repeat, options.min_time)
                else:
                    token = obj.encrypt(data)
                    assert obj.decrypt(token) == data
                    times[name] = best_per_call(obj.decrypt, token, options.repeat, options.min_time)
            row = f"{op:<8}{size:>7} " + "".join(f"{times[name] * 1e6:>13.2f}" for name in names)
            row += "".join(f"{times[name] / times[baseline]:>15.2f}" for name in names if name != baseline)
            print(row, flush=True)
    print()
    print(f"× columns: time relative to '{baseline}' (below 1.00 is faster).")


if __name__ == "__main__":
    main()
