#!/usr/bin/env python3
"""Runs the Go reader (examples/go, built by `make go-reader`) over every
interop vector of tests/vectors/tokens.json, one process per case.

- valid: the token and a newline on standard input; exit 0 and exactly the
  plaintext's bytes on standard output, nothing on standard error.
- invalid: exit 1, nothing on standard output, exactly the message and a
  newline on standard error. The 2 cases whose purpose holds a NUL are
  skipped: a command line cannot carry one.
- mint_refusals are not run: they are refusals of minting, and this
  program only reads.
- key_texts: each text as the key variable. A refused one exits 2 with
  "the value of key_env is invalid"; an accepted one opens a token of its
  key when the vectors have one, and otherwise gets past the key and is
  refused for the token ("the data has been modified"). Then each key of the
  valid cases written as "+KEY" and "000KEY" opens a token of that key.
- usage and input: bad command lines exit 2; a token without the newline
  opens; a text over the size limit is "invalid token", endless input
  (/dev/zero) too, and promptly: the reader stops reading once the answer
  is known.
- exit statuses: 2 for bad usage and for a key variable that is unset,
  holds no key or has a name no variable can have ("=" in it); 1 for a
  refused token.

Standard library only. Exit status 0 when every case passed.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
READER = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "ravezavod-read"
VECTORS = json.loads((ROOT / "tests" / "vectors" / "tokens.json").read_text(encoding="utf-8"))
KEY_VAR = "RAVEZAVOD_READ_KEY"
KEY_REFUSED = b"the value of key_env is invalid\n"

counts: dict[str, list[int]] = {}  # group -> [passed, failed, skipped]
failures: list[str] = []


def run(args: list[str], stdin: bytes, key: str | None) -> tuple[int, bytes, bytes]:
    env = {k: v for k, v in os.environ.items() if k != KEY_VAR}
    if key is not None:
        env[KEY_VAR] = key
    p = subprocess.run([str(READER), *args], input=stdin, env=env, capture_output=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def run_endless(args: list[str], key: str) -> tuple[int, bytes, bytes]:
    """The reader on /dev/zero: an input that never ends must not keep it running."""
    env = {k: v for k, v in os.environ.items() if k != KEY_VAR} | {KEY_VAR: key}
    with open("/dev/zero", "rb") as zeros:
        p = subprocess.Popen([str(READER), *args], stdin=zeros, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        out, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return -1, b"", b"still reading after 10 s"
    return p.returncode, out, err


def opening(backend: str, purpose: str | None) -> list[str]:
    args = ["--backend", backend, "--key-env", KEY_VAR]
    return args if purpose is None else [*args, "--purpose", purpose]


def check(group: str, name: str, got: tuple, want: tuple) -> None:
    tally = counts.setdefault(group, [0, 0, 0])
    if got == want:
        tally[0] += 1
    else:
        tally[1] += 1
        failures.append(
            f"{group}: {name}: got {got[0]}, {got[1][:80]!r}, {got[2][:200]!r}; "
            f"want {want[0]}, {want[1][:80]!r}, {want[2][:200]!r}"
        )


def skip(group: str) -> None:
    counts.setdefault(group, [0, 0, 0])[2] += 1


def token_in(case: dict) -> bytes:
    return case["token"].encode() + b"\n"


for case in VECTORS["valid"]:
    got = run(opening(case["backend"], case["purpose"]), token_in(case), case["key"])
    check("valid", case["name"], got, (0, case["plaintext"].encode(), b""))

for case in VECTORS["invalid"]:
    if "\0" in case["purpose"]:
        skip("invalid")
        continue
    got = run(opening(case["backend"], case["purpose"]), token_in(case), case["key"])
    check("invalid", case["name"], got, (1, b"", case["error"].encode() + b"\n"))

# One valid case per key, to open under the other ways of writing that key.
by_key = {case["key"]: case for case in reversed(VECTORS["valid"])}
modified = (1, b"", b"the data has been modified\n")
for item in VECTORS["key_texts"]:
    text, key = item["text"], item["key"]
    case = by_key.get(key, VECTORS["valid"][0])
    got = run(opening(case["backend"], case["purpose"]), token_in(case), text)
    if key is None:
        want = (2, b"", KEY_REFUSED)
    elif key in by_key:
        want = (0, case["plaintext"].encode(), b"")
    else:
        want = modified
    check("key_texts", repr(text), got, want)
for key, case in by_key.items():
    for text in ("+" + key, "000" + key):
        got = run(opening(case["backend"], case["purpose"]), token_in(case), text)
        check("key_texts", repr(text), got, (0, case["plaintext"].encode(), b""))

golden = VECTORS["valid"][0]
golden_args = opening(golden["backend"], golden["purpose"])
check("key_texts", "variable unset", run(golden_args, token_in(golden), None), (2, b"", KEY_REFUSED))
# No variable's name holds "=": with KEY_VAR set to "X=KEY", the name
# "KEY_VAR=X" must not find the key.
tricky_args = [KEY_VAR + "=X" if arg == KEY_VAR else arg for arg in golden_args]
check("key_texts", "a name with =", run(tricky_args, token_in(golden), "X=" + golden["key"]), (2, b"", KEY_REFUSED))
check(
    "input",
    "token without the newline",
    run(golden_args, golden["token"].encode(), golden["key"]),
    (0, golden["plaintext"].encode(), b""),
)
check("input", "a megabyte of input", run(golden_args, b"A." * (1 << 19), golden["key"]), (1, b"", b"invalid token\n"))
check("input", "endless input (/dev/zero)", run_endless(golden_args, golden["key"]), (1, b"", b"invalid token\n"))
# 32768 bytes are looked at (their base64 is what fails), one more is not.
check(
    "input",
    "32768 bytes and a newline",
    run(golden_args, b"A." * 16384 + b"\n", golden["key"]),
    (1, b"", b"base64 is invalid\n"),
)
check(
    "input",
    "32769 bytes and a newline",
    run(golden_args, b"A." * 16384 + b"A\n", golden["key"]),
    (1, b"", b"invalid token\n"),
)
check(
    "input",
    "token with CR LF",
    run(golden_args, golden["token"].encode() + b"\r\n", golden["key"]),
    (1, b"", b"base64 is invalid\n"),
)
for name, args in [
    ("no options", []),
    ("no --key-env", ["--backend", "aes-256-gcm"]),
    ("no --backend", ["--key-env", KEY_VAR]),
    ("unknown backend", ["--backend", "aes-128-gcm", "--key-env", KEY_VAR]),
    ("unknown option", [*golden_args, "--expires-in", "5"]),
    ("stray argument", [*golden_args, golden["token"]]),
    ("--purpose twice", [*golden_args, "--purpose", "login"]),
]:
    code, out, err = run(args, token_in(golden), golden["key"])
    check("usage", name, (code, out, err.startswith(b"ravezavod-read: ") and b"\nusage: " in err), (2, b"", True))

for group, (passed, failed, skipped) in counts.items():
    extra = f", {skipped} skipped (a NUL in the purpose)" if skipped else ""
    print(f"{group:10} {passed} passed, {failed} failed{extra}")
print(f"{'mint':10} {len(VECTORS['mint_refusals'])} refusals of minting not run: a reader mints nothing")
for line in failures:
    print("FAIL", line, file=sys.stderr)
sys.exit(1 if failures else 0)
