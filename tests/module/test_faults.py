"""Faults from outside the module: exhausted memory, no randomness, no clock,
and once-only initialisation re-entered from its own thread.

Each case runs in a fresh interpreter, because each leaves the process in a
state no other test should share: allocator hooks, an LD_PRELOAD library in
front of the C library (fault_shim.c, compiled here), or classes that have
not been created yet.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import ravezavod

from support.tokens import EXPIRED, RANDOMNESS_UNAVAILABLE, preload_library

MODULE_DIR = os.path.dirname(ravezavod.__file__)


def run_python(*sources, preload=None, timeout=120, extra_env=None):
    """Runs the |sources|, one after the other, in a fresh interpreter that
    imports this build of the module (with |extra_env| added to the
    environment); returns the JSON object that the last line of its output
    holds."""
    env = dict(os.environ, **(extra_env or {}))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [MODULE_DIR, env.get("PYTHONPATH")]))
    if preload is not None:
        env["LD_PRELOAD"] = " ".join(filter(None, [preload, env.get("LD_PRELOAD")]))
    done = subprocess.run(
        [sys.executable, "-c", "\n".join(textwrap.dedent(source) for source in sources)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- exhausted memory ------------------------------------------------------------------

# CPython's own test module; interpreters built or packaged without it skip.
needs_testcapi = pytest.mark.skipif(
    subprocess.run([sys.executable, "-c", "import _testcapi"], capture_output=True).returncode != 0,
    reason="this interpreter does not ship _testcapi (needed for set_nomemory)",
)

# Shared by the scripts below: the outcome of a call as JSON.
DESCRIBE = """
import json, sys, _testcapi

unraisable = []
sys.unraisablehook = lambda report: unraisable.append(report.exc_type.__name__)

def describe(error):
    if error is None:
        return None
    cause = error.__cause__
    return {
        "type": f"{type(error).__module__}.{type(error).__qualname__}",
        "message": str(error),
        "exception": isinstance(error, Exception),
        "cause": type(cause).__name__ if cause is not None else None,
        "unraisable": list(unraisable),
    }

def failing_one_allocation(n, call):
    '''Runs call() with the n-th allocation from now failing, and only that one.'''
    unraisable.clear()
    _testcapi.set_nomemory(n, n + 1)
    try:
        result, error = call(), None
    except BaseException as caught:
        result, error = None, caught
    finally:
        _testcapi.remove_mem_hooks()
    return result, describe(error)
"""


@needs_testcapi
def test_result_the_interpreter_cannot_create_is_an_internal_fault():
    # The calls allocate nothing from the interpreter before their result, so
    # failing the first few allocations one at a time reaches the result.
    outcomes = run_python(
        DESCRIBE,
        """
        from ravezavod import Backend, Tarnwell
        t = Tarnwell(Backend.XCHACHA20_POLY1305, key=1)
        token = t.encrypt(b"hello")
        calls = {
            "encrypt": (lambda: t.encrypt(b"hello"), lambda r: t.decrypt(r) == b"hello"),
            "decrypt": (lambda: t.decrypt(token), lambda r: r == b"hello"),
            "repr": (lambda: repr(Backend.AES256_GCM), lambda r: r == "Backend.AES256_GCM"),
        }
        outcomes = {}
        for name, (call, check) in calls.items():
            seen = outcomes[name] = []
            for n in range(8):
                result, error = failing_one_allocation(n, call)
                seen.append(error if error is not None else check(result))
        print(json.dumps(outcomes))
    """,
    )
    panic = {
        "type": "pyo3_runtime.PanicException",
        "message": "PyObject pointer is null",
        "exception": False,
        "cause": None,
        "unraisable": ["MemoryError"],
    }
    for name, seen in outcomes.items():
        assert panic in seen, (name, seen)
        # Every other attempt either succeeded correctly or hit an allocation
        # of the interpreter's own call machinery.
        assert all(o is True or o == panic or (o and o["type"] == "builtins.MemoryError") for o in seen), (name, seen)


@needs_testcapi
def test_class_creation_failures_are_wrapped_with_their_cause():
    # Each attempt is a fork of a process that has loaded the module but not
    # run its exec function, so the classes do not exist yet; the n-th
    # allocation of exec fails. After the failure the same child runs exec
    # again without the fault, which must work: a failed creation is not kept.
    outcomes = run_python(
        DESCRIBE,
        """
        import importlib.util, os

        found = importlib.util.find_spec("ravezavod")
        module = importlib.util.module_from_spec(found)

        def attempt(n):
            _, error = failing_one_allocation(n, lambda: found.loader.exec_module(module))
            again = importlib.util.module_from_spec(found)
            found.loader.exec_module(again)
            t = again.Tarnwell(again.Backend.AES256_GCM, key=7)
            works = (t.decrypt(t.encrypt(b"x")) == b"x" and again.__all__ == ["Tarnwell", "Backend"]
                     and again.Backend.AES256_GCM is again.Backend.AES256_GCM
                     and int(again.Backend.XCHACHA20_POLY1305) == 1)
            return {"error": error, "works_after": works}

        outcomes, successes, n = [], 0, 0
        while successes < 20 and n < 5000:
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                try:
                    data = json.dumps(attempt(n)).encode()
                except BaseException as error:
                    data = json.dumps({"child": repr(error)}).encode()
                os.write(write_end, data)
                os._exit(0)
            os.close(write_end)
            with os.fdopen(read_end, "rb") as pipe:
                data = pipe.read()
            os.waitpid(pid, 0)
            outcome = json.loads(data)
            outcomes.append(outcome)
            successes = successes + 1 if outcome.get("error", 1) is None else 0
            n += 1
        print(json.dumps(outcomes))
    """,
        timeout=600,
    )
    assert all("child" not in o for o in outcomes), [o for o in outcomes if "child" in o][:3]
    assert all(o["works_after"] for o in outcomes)
    errors = [o["error"] for o in outcomes if o["error"] is not None]
    wrapped = {(e["type"], e["message"], e["cause"]) for e in errors if e["type"] == "builtins.RuntimeError"}
    assert wrapped == {
        ("builtins.RuntimeError", f"An error occurred while initializing `Backend.{attribute}`", "MemoryError")
        for attribute in ("AES256_GCM", "XCHACHA20_POLY1305", "__dict__")
    }
    # The rest: the class objects themselves or the module's attributes could
    # not be made (MemoryError as is), or the name could not join __all__.
    # PyType_FromSpec may also fail without setting any exception when it
    # cannot copy the type's name (CPython gh-151126, up to 3.15); the module
    # then reports the missing exception.
    others = {
        (e["type"], e["message"] if e["type"] != "builtins.MemoryError" else "")
        for e in errors
        if e["type"] != "builtins.RuntimeError"
    }
    assert others <= {
        ("builtins.MemoryError", ""),
        ("pyo3_runtime.PanicException", "could not append __name__ to __all__"),
        ("builtins.SystemError", "attempted to fetch exception but none was set"),
    }, others
    assert ("pyo3_runtime.PanicException", "could not append __name__ to __all__") in others


# ---- the fault library -------------------------------------------------------------------


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    """fault_shim.c compiled into a shared library for LD_PRELOAD.

    RAVEZAVOD_TEST_FAULT_SHIM names one built beforehand instead, where the
    tests run on a machine without a compiler for it (the arm64 chroot, which
    runs what a cross compiler built)."""
    required = os.environ.get("CI") == "true"
    return preload_library(tmp_path_factory, "fault_shim.c", "RAVEZAVOD_TEST_FAULT_SHIM", required)


# Script prologue: arm(mode) switches the fault library's fault on ("" off).
ARM = """
import ctypes, json
from ravezavod import Backend, Tarnwell

_arm = ctypes.CDLL(None).fault_shim_arm
_arm.argtypes = [ctypes.c_char_p]

def arm(mode):
    assert _arm(mode.encode()) == 0, mode

def outcome(call):
    try:
        return {"result": call()}
    except Exception as error:
        return {"error": [type(error).__name__, str(error)]}
"""


@pytest.mark.parametrize(
    ("mode", "refused"),
    [
        ("getrandom-eio", True),
        ("getrandom-zero", True),
        # Without getrandom (ENOSYS) the core reads /dev/urandom instead, which
        # works here; then each way that device can fail.
        ("getrandom-enosys", False),
        ("urandom-open", True),
        ("urandom-read", True),
        ("urandom-eof", True),
    ],
)
def test_no_randomness_no_token(shim, backend, mode, refused):
    result = run_python(
        ARM,
        f"""
        t = Tarnwell({backend!r}, key=1)
        # The first request of the process chooses between getrandom and the
        # device, so the fault is in place before it.
        arm({mode!r})
        faulty = [outcome(lambda: t.decrypt_for(t.encrypt(b"secret", None, "p"), "p").decode())
                  for _ in range(2)]
        arm("")
        token = t.encrypt(b"secret", None, "p")
        print(json.dumps({{"faulty": faulty, "recovered": t.decrypt_for(token, "p").decode()}}))
    """,
        preload=shim,
        # The fault library stands in for the C library's getrandom: the
        # nonces must come through it, not from the vDSO that an older glibc
        # leaves to the core, nor from the raw system call.
        extra_env={"RAVEZAVOD_NONCE_SOURCE": "libc"},
    )
    if refused:
        assert result["faulty"] == [{"error": ["ValueError", RANDOMNESS_UNAVAILABLE]}] * 2
    else:
        assert result["faulty"] == [{"result": "secret"}] * 2
    # The source is tried afresh on the next call, and works again.
    assert result["recovered"] == "secret"


@pytest.mark.parametrize("mode", ["clock-fail", "clock-1969"])
def test_unreadable_or_early_clock_fails_closed_on_expiry(shim, backend, mode):
    # Without a usable clock the time is taken as the latest possible one:
    # a token that carries an expiry is refused as expired, however far off
    # its expiry, and a token without one still opens.
    result = run_python(
        ARM,
        f"""
        t = Tarnwell({backend!r}, key=1)
        tokens = {{
            "no expiry": t.encrypt(b"kept", None, "p"),
            "expires in 2100": t.encrypt(b"kept", 4102444800, "p"),
            "expires at 2**64 - 1": t.encrypt(b"kept", 2**64 - 1, "p"),
        }}
        arm({mode!r})
        faulty = {{name: outcome(lambda: t.decrypt_for(token, "p").decode()) for name, token in tokens.items()}}
        arm("")
        working = {{name: outcome(lambda: t.decrypt_for(token, "p").decode()) for name, token in tokens.items()}}
        print(json.dumps({{"faulty": faulty, "working": working}}))
    """,
        preload=shim,
    )
    expired = {"error": ["ValueError", EXPIRED]}
    assert result["faulty"] == {
        "no expiry": {"result": "kept"},
        "expires in 2100": expired,
        "expires at 2**64 - 1": expired,
    }
    assert result["working"] == {name: {"result": "kept"} for name in result["working"]}


# ---- re-entered initialisation -------------------------------------------------------------


# From 3.12 on the collector runs only between bytecodes (CPython gh-97922),
# so no Python code can run while the module creates a class; the guard's
# refusal of a re-entry is then covered by tests/tsan/module_shared_state.cpp.
@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="the collector runs inside allocations only before CPython 3.12"
)
def test_initialisation_reentered_from_its_own_thread_raises():
    # A garbage-collector callback runs Python code in the middle of creating
    # the Backend class (every allocation of a tracked object collects). The
    # callback constructs a Tarnwell, which asks for Backend: the same thread
    # is asking for what it is creating. That must fail, not wait for itself.
    result = run_python(
        """
        import gc, json, sys

        seen = []

        def collecting(phase, info):
            module = sys.modules.get("ravezavod")
            if phase != "start" or module is None or not hasattr(module, "Tarnwell"):
                return
            try:
                module.Tarnwell(None, key=1)
            except Exception as error:
                seen.append([type(error).__name__, str(error)])

        gc.callbacks.append(collecting)
        gc.set_threshold(1)
        import ravezavod
        gc.set_threshold(700)
        gc.callbacks.remove(collecting)

        t = ravezavod.Tarnwell(ravezavod.Backend.AES256_GCM, key=1)
        print(json.dumps({"seen": seen, "works": t.decrypt(t.encrypt(b"x")) == b"x"}))
    """,
        timeout=60,
    )
    reentered = ["RuntimeError", "reentrant call during once-only initialization"]
    # Once Backend exists, the callback's call gets as far as the argument.
    after = ["TypeError", "'None' is not an instance of 'Backend'"]
    assert reentered in result["seen"], result["seen"]
    assert all(entry in (reentered, after) for entry in result["seen"]), result["seen"]
    assert result["works"]
