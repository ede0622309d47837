"""A first tour of ravezavod: mint tokens, read them back, and see what gets refused.

Run with:  python examples/quickstart.py
"""

import os
import secrets
import time

from ravezavod import Backend, Tarnwell


def show(label, value):
    print(f"  {label:<34} {value}")


def refusal(label, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except (ValueError, TypeError, OverflowError) as exc:
        notes = "".join(f"  [{note}]" for note in getattr(exc, "__notes__", []))
        show(label, f"{type(exc).__name__}: {exc}{notes}")
    else:
        raise SystemExit(f"expected {label!r} to be refused")


def main():
    # A key is a random 128-bit integer. Keep it secret, and give the same key
    # and backend to every process that must read the same tokens.
    key = secrets.randbits(128)

    for backend in (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305):
        print(f"{backend!r}")
        tarnwell = Tarnwell(backend, key=key)

        token = tarnwell.encrypt(b"hello, world")
        show("token (purpose 'session')", token)
        show("decrypt(token)", tarnwell.decrypt(token))

        login = tarnwell.encrypt("caf\u00e9 \u2615".encode(), purpose="login")
        show("decrypt_for(token, 'login')", tarnwell.decrypt_for(login, "login").decode())

        in_an_hour = int(time.time()) + 3600
        expiring = tarnwell.encrypt(b"short-lived", expires_at=in_an_hour, purpose="reset")
        show("with expires_at in an hour", tarnwell.decrypt_for(expiring, "reset"))
        print()

    # The key can also come from the environment, written in decimal.
    os.environ["QUICKSTART_TOKEN_KEY"] = str(key)
    from_env = Tarnwell(Backend.XCHACHA20_POLY1305, key_env="QUICKSTART_TOKEN_KEY")
    direct = Tarnwell(Backend.XCHACHA20_POLY1305, key=key)
    print("Key taken from $QUICKSTART_TOKEN_KEY")
    show("reads a token of the direct key", from_env.decrypt(direct.encrypt(b"same key, same tokens")))
    print()

    aes = Tarnwell(Backend.AES256_GCM, key=key)
    token = aes.encrypt(b"hello", purpose="login")
    print("Refusals")
    refusal("wrong purpose", aes.decrypt, token)
    refusal("expired", aes.decrypt, aes.encrypt(b"old", expires_at=int(time.time()) - 1))
    refusal("other backend", direct.decrypt, token)
    refusal("other key", Tarnwell(Backend.AES256_GCM, key=key ^ 1).decrypt_for, token, "login")
    refusal("changed text", aes.decrypt_for, token[:-3] + ("AAA" if token[-3:] != "AAA" else "BBB"), "login")
    refusal("not a token", aes.decrypt, "hello")
    refusal("zero expiry", aes.encrypt, b"x", expires_at=0)
    refusal("data that is not UTF-8", aes.encrypt, b"caf\xe9")
    refusal("data as str", aes.encrypt, "hello")
    refusal("no key", Tarnwell, Backend.AES256_GCM)
    refusal("two keys", Tarnwell, Backend.AES256_GCM, key=key, key_env="QUICKSTART_TOKEN_KEY")


if __name__ == "__main__":
    main()
