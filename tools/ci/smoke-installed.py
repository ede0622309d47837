"""Smoke check of an installed ravezavod, run by the interpreter of its venv.

    VENV/bin/python tools/ci/smoke-installed.py

The module and the companion must come from that venv's site-packages. Then,
on both backends: a round trip, a token of one purpose refused for another,
and the `ravezavod` command installed beside the interpreter (keygen twice,
encrypt and decrypt through standard input, another key refused with exit
status 1). Used by tools/ci/wheel-test.sh and tools/ci/fresh-root.sh.
"""

import os
import pathlib
import subprocess
import sys
import sysconfig

import ravezavod
import ravezavod_kit
from ravezavod import Backend, Tarnwell

site = os.path.realpath(sysconfig.get_paths()["platlib"])
for module in (ravezavod, ravezavod_kit):
    where = os.path.realpath(module.__file__)
    if not where.startswith(site + os.sep):
        sys.exit(f"{module.__name__} imports from {where}, not from {site}")

for backend in (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305):
    t = Tarnwell(backend, key=0x0123456789ABCDEF0123456789ABCDEF)
    token = t.encrypt(b"zdravo, svete", purpose="login")
    assert t.decrypt_for(token, "login") == b"zdravo, svete", backend
    try:
        t.decrypt_for(token, "admin")
    except ValueError:
        pass
    else:
        sys.exit(f"{backend}: a login token opened for another purpose")
print(f"round trips, wrong purpose refused: {ravezavod.__file__}")

command = pathlib.Path(sys.executable).parent / "ravezavod"
if not os.access(command, os.X_OK):
    sys.exit(f"pip installed no {command}")


def run(*args, text=None, env=None):
    return subprocess.run([command, *args], input=text, capture_output=True, env=env)


keys = [run("keygen").stdout.decode().strip() for _ in range(2)]
if not all(k.isdigit() for k in keys) or keys[0] == keys[1]:
    sys.exit(f"ravezavod keygen printed {keys}, not two different decimal keys")
env = dict(os.environ, SMOKE_KEY=keys[0], SMOKE_OTHER=keys[1])
for name in ("aes-256-gcm", "xchacha20-poly1305"):
    plain = f"hello from {name}".encode()
    minted = run("encrypt", "--key-env", "SMOKE_KEY", "--backend", name, "--purpose", "login", text=plain, env=env)
    opened = run(
        "decrypt", "--key-env", "SMOKE_KEY", "--backend", name, "--purpose", "login", text=minted.stdout, env=env
    )
    if minted.returncode != 0 or opened.returncode != 0 or opened.stdout != plain:
        sys.exit(
            f"ravezavod {name}: encrypt exited {minted.returncode}, decrypt {opened.returncode}"
            f" and gave {opened.stdout!r}: {minted.stderr!r} {opened.stderr!r}"
        )
    refused = run(
        "decrypt", "--key-env", "SMOKE_OTHER", "--backend", name, "--purpose", "login", text=minted.stdout, env=env
    )
    if refused.returncode != 1:
        sys.exit(f"ravezavod {name}: decrypt under another key exited {refused.returncode}, not 1")
print("ravezavod command: keygen, encrypt, decrypt on both backends; another key refused")
