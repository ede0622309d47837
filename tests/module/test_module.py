"""What the module itself exposes."""

import ravezavod

DOC_TAIL = (
    "Encrypt UTF-8 bytes with Tarnwell and an explicit Backend. Version 3.0\n"
    "retains 2.x token compatibility; use expires_at=None for no expiry."
)


def test_public_surface_is_two_classes():
    assert ravezavod.__all__ == ["Tarnwell", "Backend"]
    public = {name for name in vars(ravezavod) if not name.startswith("_")}
    assert public == {"Tarnwell", "Backend"}


def test_star_import_binds_exactly_the_two_classes():
    namespace = {}
    exec("from ravezavod import *", namespace)
    namespace.pop("__builtins__")
    assert namespace == {"Tarnwell": ravezavod.Tarnwell, "Backend": ravezavod.Backend}


def test_module_docstring():
    first, blank, rest = ravezavod.__doc__.split("\n", 2)
    assert "AES-256-GCM" in first and "XChaCha20-Poly1305" in first
    assert blank == ""
    assert rest == DOC_TAIL
