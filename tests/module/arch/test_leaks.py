"""Nothing is retained across calls: references, argument objects and memory stay flat."""

import base64
import ctypes
import gc
import hashlib
import os
import resource
import sys
import tracemalloc

import pytest

from ravezavod import Backend, Tarnwell

from support.tokens import AES, KEY, XCHACHA, scaled

ENV_NAME = f"RAVEZAVOD_LEAK_KEY_{os.getpid()}"


def _b64(data):
    return base64.urlsafe_b64encode(data).decode("ascii")


def _authentic_oddities(backend):
    """Tokens that only another minter holding the key can write; None without `cryptography`."""
    try:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    except ImportError:
        return None
    if backend is not AES:
        return None
    derived = hashlib.sha256(KEY.to_bytes(16, "big") + b"aes256gcm").digest()

    def mint(plaintext, ctx):
        nonce = os.urandom(12)
        return ".".join([_b64(nonce), _b64(ctx), _b64(AESGCM(derived).encrypt(nonce, plaintext, ctx))])

    good_ctx = b"\x01" + bytes(8) + b"\x07session"
    return {
        "not utf-8": mint(b"\xff" * 16384, good_ctx),
        "bad context": mint(b"x" * 16384, b"\x02" + good_ctx[1:]),
    }


def _operations():
    """(name, callable, args, kwargs, expected exception or None) for every entry point."""
    big = b"x" * 16384
    ops = []

    def add(name, fn, *args, raises=None, **kwargs):
        ops.append((name, fn, args, kwargs, raises))

    for label, backend in (("aes", AES), ("xchacha", XCHACHA)):
        tw = Tarnwell(backend, key=KEY)
        token = tw.encrypt(big, None, "p")
        nonce, ctx, sealed = token.split(".")
        flipped = base64.urlsafe_b64decode(sealed)
        flipped = flipped[:-1] + bytes([flipped[-1] ^ 1])
        other_backend = XCHACHA if backend is AES else AES
        add(f"{label} encrypt", tw.encrypt, big, 2**40, "purpose")
        add(f"{label} encrypt default", tw.encrypt, b"short")
        add(f"{label} decrypt_for", tw.decrypt_for, token, "p")
        add(f"{label} wrong purpose", tw.decrypt, token, raises=ValueError)
        add(f"{label} expired", tw.decrypt, tw.encrypt(big, 1), raises=ValueError)
        add(f"{label} tampered", tw.decrypt_for, f"{nonce}.{ctx}.{_b64(flipped)}", "p", raises=ValueError)
        add(f"{label} other key", tw.decrypt, Tarnwell(backend, key=KEY + 1).encrypt(big), raises=ValueError)
        add(f"{label} other backend", tw.decrypt, Tarnwell(other_backend, key=KEY).encrypt(big), raises=ValueError)
        add(f"{label} bad base64 last", tw.decrypt, f"{nonce}.{ctx}.{sealed[:-4]}!!!!", raises=ValueError)
        add(f"{label} bad base64 middle", tw.decrypt, f"{_b64(bytes(24000))}.!.{sealed}", raises=ValueError)
        add(f"{label} oversized", tw.decrypt, "A" * 40000, raises=ValueError)
        add(f"{label} too long", tw.encrypt, big + b"x", raises=ValueError)
        add(f"{label} not utf-8", tw.encrypt, big[:-1] + b"\xff", raises=ValueError)
        add(f"{label} zero expiry", tw.encrypt, big, 0, raises=ValueError)
        add(f"{label} empty purpose", tw.encrypt, big, None, "", raises=ValueError)
        add(f"{label} long purpose", tw.encrypt, big, None, "p" * 256, raises=ValueError)
        add(f"{label} data type", tw.encrypt, "text", raises=TypeError)
        add(f"{label} expiry range", tw.encrypt, big, -1, raises=OverflowError)
        add(f"{label} expiry type", tw.encrypt, big, 1.5, raises=TypeError)
        add(f"{label} purpose surrogate", tw.encrypt, big, None, "a\udc80", raises=UnicodeEncodeError)
        add(f"{label} token type", tw.decrypt, None, raises=TypeError)
        add(f"{label} token surrogate", tw.decrypt, "a\udc80", raises=UnicodeEncodeError)
        add(f"{label} purpose type", tw.decrypt_for, token, 5, raises=TypeError)
        add(f"{label} missing", tw.decrypt_for, token, raises=TypeError)
        add(f"{label} surplus", tw.decrypt, token, "x", raises=TypeError)
        add(f"{label} unknown keyword", tw.encrypt, big, bogus=1, raises=TypeError)
        add(f"{label} duplicate", tw.decrypt_for, token, token=token, raises=TypeError)
        for kind, odd in (_authentic_oddities(backend) or {}).items():
            add(f"{label} {kind}", tw.decrypt, odd, raises=ValueError)

    add("new aes", Tarnwell, AES, key=KEY)
    add("new xchacha", Tarnwell, XCHACHA, 2**128 - 1)
    add("new from env", Tarnwell, XCHACHA, key_env=ENV_NAME)
    add("new missing key", Tarnwell, AES, raises=ValueError)
    add("new conflicting", Tarnwell, AES, 1, ENV_NAME, raises=ValueError)
    add("new bad env", Tarnwell, AES, key_env=ENV_NAME + "_UNSET", raises=ValueError)
    add("new key too big", Tarnwell, AES, 2**128, raises=OverflowError)
    add("new key negative", Tarnwell, AES, -(2**200), raises=(ValueError, OverflowError))
    add("new key type", Tarnwell, AES, "1", raises=TypeError)
    add("new backend type", Tarnwell, "AES256_GCM", 1, raises=TypeError)
    add("new key_env surrogate", Tarnwell, AES, key_env="\udc80", raises=UnicodeEncodeError)
    add("new unknown keyword", Tarnwell, AES, keys=1, raises=TypeError)
    add("backend repr", repr, AES)
    add("backend int", int, XCHACHA)
    add("backend eq int", XCHACHA.__eq__, 1)
    add("backend eq str", AES.__eq__, "AES256_GCM")
    add("backend eq huge", AES.__eq__, 2**100)
    add("backend ordering", AES.__lt__, XCHACHA)
    add("backend hash", hash, AES, raises=TypeError)
    add("backend new", Backend, raises=TypeError)
    return ops


def _run(op):
    name, fn, args, kwargs, raises = op
    if raises is None:
        return fn(*args, **kwargs)
    try:
        fn(*args, **kwargs)
    except raises:
        return None
    raise AssertionError(f"{name}: expected {raises}")


@pytest.fixture
def operations(monkeypatch):
    monkeypatch.setenv(ENV_NAME, str(KEY))
    return _operations()


@pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of CPython (sys.gettotalrefcount)"
)
def test_total_reference_count_is_flat(operations):
    calls = 200
    growth = {}
    for op in operations:
        for _ in range(10):
            _run(op)
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(calls):
            _run(op)
        gc.collect()
        growth[op[0]] = sys.gettotalrefcount() - before
    leaking = {name: delta for name, delta in growth.items() if delta >= calls // 2}
    assert leaking == {}


def test_arguments_and_results_are_not_retained(operations):
    for op in operations:
        name, fn, args, kwargs, _ = op
        watched = [fn, *args, *kwargs.values()]
        result = _run(op)
        before = [sys.getrefcount(obj) for obj in watched]
        for _ in range(50):
            result = _run(op)
        after = [sys.getrefcount(obj) for obj in watched]
        assert after == before, name
        if isinstance(result, Tarnwell) or (isinstance(result, (bytes, str)) and len(result) > 16):
            # A fresh token, plaintext or object: the caller's name is its only
            # reference, like a local object made here (3.14+ may borrow either).
            alone = object()
            assert sys.getrefcount(result) == sys.getrefcount(alone), name
        del result


class _Text(str):
    pass


def test_text_arguments_leave_no_utf8_copy_on_the_callers_str(monkeypatch):
    # The interpreter caches a str's UTF-8 form on the str once asked for it
    # in place, which sys.getsizeof counts; ASCII text is its own UTF-8.
    tw = Tarnwell(AES, key=KEY)
    token = tw.encrypt(b"x", None, "p")
    wide = "\U0001f600" * 2_000_000
    cyrillic = "\u043a\u043b\u044e\u0447" * 500_000
    sub_ascii, sub_cyrillic = _Text("A" * 40_000), _Text("\u0436" * 100_000)
    watched = [wide, cyrillic, sub_ascii, sub_cyrillic]
    monkeypatch.setenv(ENV_NAME, str(KEY))
    cases = [
        # (name, call, expected outcome)
        ("token over the size gate", lambda: tw.decrypt(wide), "invalid token"),
        ("token over the size gate in bytes only", lambda: tw.decrypt("\u00e9" * 20_000), "invalid token"),
        ("short token", lambda: tw.decrypt("\u043a." * 3), "base64 is invalid"),
        (
            "purpose of decrypt_for",
            lambda: tw.decrypt_for(token, cyrillic),
            "token was not minted for the expected purpose",
        ),
        ("purpose of encrypt", lambda: tw.encrypt(b"x", None, cyrillic), "purpose exceeds the 255-byte limit"),
        ("key_env", lambda: Tarnwell(AES, key_env=cyrillic), "the value of key_env is invalid"),
        ("keyword name", lambda: tw.decrypt(**{cyrillic: "x"}), TypeError),
        ("str subclass, ASCII", lambda: tw.decrypt(sub_ascii), "invalid token"),
        (
            "str subclass, not ASCII",
            lambda: tw.decrypt_for(token, sub_cyrillic),
            "token was not minted for the expected purpose",
        ),
    ]
    for name, call, expected in cases:
        before = [sys.getsizeof(text) for text in watched]
        with pytest.raises(ValueError if isinstance(expected, str) else expected) as info:
            call()
        if isinstance(expected, str):
            assert info.value.args == (expected,), name
        assert [sys.getsizeof(text) for text in watched] == before, name

    # Text that is not ASCII still goes through whole, and its copy goes away.
    purpose = "\u043a\u043b\u044e\u0447"
    size = sys.getsizeof(purpose)
    assert tw.decrypt_for(tw.encrypt(b"data", None, purpose), purpose) == b"data"
    assert sys.getsizeof(purpose) == size

    # Too long to open, the token is refused without being encoded at all.
    tracemalloc.start()
    try:
        with pytest.raises(ValueError):
            tw.decrypt(wide)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < len(wide), peak


def test_backend_objects_are_not_retained_by_instances():
    before = sys.getrefcount(AES), sys.getrefcount(XCHACHA)
    kept = [Tarnwell(AES, key=i) for i in range(500)] + [Tarnwell(XCHACHA, key=i) for i in range(500)]
    assert (sys.getrefcount(AES), sys.getrefcount(XCHACHA)) == before
    del kept


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _malloc_in_use():
    """Bytes the C library's malloc has handed out and not got back (glibc 2.33+), else None."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.skipif(_malloc_in_use() is None, reason="needs glibc's mallinfo2 to read the C heap")
def test_heap_in_use_is_flat_per_operation(operations):
    """Every operation, one at a time: neither the C/C++ heap nor the interpreter's grows."""
    calls = scaled(1000)
    # Everything alive now (the test session's own objects) is left out of
    # the collections below, which then scan only what the operations made.
    gc.collect()
    gc.freeze()
    tracemalloc.start()
    try:
        growth = {}
        for op in operations:
            for _ in range(50):
                _run(op)
            gc.collect()
            c_before, py_before = _malloc_in_use(), tracemalloc.get_traced_memory()[0]
            for _ in range(calls):
                _run(op)
            gc.collect()
            c_grew = _malloc_in_use() - c_before
            py_grew = tracemalloc.get_traced_memory()[0] - py_before
            # Anything retained per call, even a small buffer, adds up to calls * 16 bytes.
            if c_grew >= calls * 16 or py_grew >= calls * 16:
                growth[op[0]] = (c_grew, py_grew)
    finally:
        tracemalloc.stop()
        gc.unfreeze()
    assert growth == {}


def _resident_bytes():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        # Peak rather than current, which still cannot grow while usage stays flat.
        scale = 1 if sys.platform == "darwin" else 1024
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * scale


def test_resident_memory_stays_flat(operations):
    def sweep(rounds):
        for _ in range(rounds):
            for op in operations:
                _run(op)
        gc.collect()

    sweep(scaled(300))  # allocator pools and caches settle
    before = _resident_bytes()
    sweep(scaled(3000))
    growth = _resident_bytes() - before
    assert growth < 8 * 1024 * 1024, f"resident memory grew by {growth} bytes"
