"""How the interpreter finds and builds the module: the two exported hooks,
their slot tables, and the exec function that fills each new module object.

The hooks are reached through ctypes: the shared object is opened again by
path (the dynamic loader hands back the already loaded copy, so the static
tables are the ones the import used) and the interpreter's C API is called
through a private handle like ctypes.pythonapi, so that the signatures set
here stay out of other tests' way.
"""

import ctypes
import importlib
import importlib.machinery
import sys
import sysconfig

import pytest

import ravezavod

pytestmark = pytest.mark.skipif(sys.implementation.name != "cpython", reason="the hooks are CPython's C API")

HAS_EXPORT_HOOK = sys.version_info >= (3, 15)
needs_export_hook = pytest.mark.skipif(not HAS_EXPORT_HOOK, reason="PyModExport_ravezavod exists from CPython 3.15 on")
needs_legacy_only = pytest.mark.skipif(
    HAS_EXPORT_HOOK, reason="from CPython 3.15 on the import goes through PyModExport_ravezavod"
)

# Slot ids and flags of the interpreter's headers.
PY_MOD_EXEC, PY_MOD_GIL, PY_MOD_NAME, PY_MOD_DOC, PY_MOD_ABI = 85, 87, 100, 101, 109
PY_SLOT_SUBSLOTS = 92
LEGACY_MOD_EXEC, LEGACY_MOD_GIL = 2, 4
SLOT_STATIC, SLOT_INTPTR = 2, 4
GIL_NOT_USED = 1
ABI_GIL, ABI_FREETHREADED = 2, 4


class PySlot(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint16),
        ("flags", ctypes.c_uint16),
        ("reserved", ctypes.c_uint32),
        ("value", ctypes.c_uint64),
    ]


class PyABIInfo(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_uint8),
        ("minor", ctypes.c_uint8),
        ("flags", ctypes.c_uint16),
        ("build_version", ctypes.c_uint32),
        ("abi_version", ctypes.c_uint32),
    ]


class PyModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class PyModuleDef(ctypes.Structure):
    _fields_ = [
        # PyModuleDef_Base: an object header, m_init, m_index, m_copy.
        ("ob_base", ctypes.c_byte * object.__basicsize__),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.c_void_p),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


def _read_until_zero(address, struct, key):
    records = []
    size = ctypes.sizeof(struct)
    while True:
        record = struct.from_address(address + size * len(records))
        records.append(record)
        if getattr(record, key) == 0:
            return records


@pytest.fixture(scope="module")
def hooks():
    library = ctypes.PyDLL(ravezavod.__file__)
    library.PyInit_ravezavod.restype = ctypes.c_void_p
    library.PyInit_ravezavod.argtypes = []
    if HAS_EXPORT_HOOK:
        library.PyModExport_ravezavod.restype = ctypes.c_void_p
        library.PyModExport_ravezavod.argtypes = []
    return library


api = ctypes.PyDLL(None)
api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
api.PyModule_ExecDef.restype = ctypes.c_int
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]


def module_from_legacy_hook(hooks, prepare=None):
    """Builds a module the way a PyInit-based import does: create it from the
    PyModuleDef that PyInit_ravezavod returns, then run its exec slots.
    |prepare| may change the bare module before exec."""
    definition = hooks.PyInit_ravezavod()
    module_spec = importlib.machinery.ModuleSpec("ravezavod", None, origin=ravezavod.__file__)
    module = api.PyModule_FromDefAndSpec2(definition, module_spec, sys.api_version)
    if prepare is not None:
        prepare(module)
    api.PyModule_ExecDef(module, definition)
    return module, definition


@needs_export_hook
def test_import_uses_the_export_hook(hooks):
    # A module built from a slot table has no PyModuleDef; its token is the
    # table that PyModExport_ravezavod returned.
    assert api.PyModule_GetDef(ravezavod) is None
    api.PyModule_GetToken.restype = ctypes.c_int
    api.PyModule_GetToken.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_void_p)]
    token = ctypes.c_void_p()
    assert api.PyModule_GetToken(ravezavod, ctypes.byref(token)) == 0
    assert token.value == hooks.PyModExport_ravezavod()


@needs_legacy_only
def test_import_uses_the_legacy_hook(hooks):
    assert api.PyModule_GetDef(ravezavod) == hooks.PyInit_ravezavod()


@needs_export_hook
def test_export_slot_table(hooks):
    slots = _read_until_zero(hooks.PyModExport_ravezavod(), PySlot, "id")
    assert [(s.id, s.flags, s.reserved) for s in slots] == [
        (PY_MOD_EXEC, 0, 0),
        (PY_MOD_ABI, SLOT_STATIC, 0),
        (PY_MOD_GIL, SLOT_INTPTR, 0),
        (PY_MOD_NAME, SLOT_STATIC, 0),
        (PY_MOD_DOC, SLOT_STATIC, 0),
        (0, 0, 0),
    ]
    exec_slot, abi_slot, gil_slot, name_slot, doc_slot, end = slots
    assert exec_slot.value != 0
    assert gil_slot.value == GIL_NOT_USED
    assert end.value == 0
    assert ctypes.string_at(name_slot.value) == b"ravezavod"
    assert ctypes.string_at(doc_slot.value) == ravezavod.__doc__.encode()

    abi = PyABIInfo.from_address(abi_slot.value)
    gil_flag = ABI_FREETHREADED if sysconfig.get_config_var("Py_GIL_DISABLED") else ABI_GIL
    assert (abi.major, abi.minor, abi.flags, abi.build_version, abi.abi_version) == (1, 0, gil_flag, 0, 0)


def test_legacy_definition(hooks):
    definition = PyModuleDef.from_address(hooks.PyInit_ravezavod())
    assert definition.m_name == b"ravezavod"
    assert definition.m_doc == ravezavod.__doc__.encode()
    assert definition.m_size == 0
    assert not any([definition.m_methods, definition.m_traverse, definition.m_clear, definition.m_free])

    slots = [(s.slot, s.value or 0) for s in _read_until_zero(definition.m_slots, PyModuleDefSlot, "slot")]
    if HAS_EXPORT_HOOK:
        # One entry that embeds the export hook's table, so both hooks agree.
        assert slots == [(PY_SLOT_SUBSLOTS, hooks.PyModExport_ravezavod()), (0, 0)]
    else:
        expected = [LEGACY_MOD_EXEC] + ([LEGACY_MOD_GIL] if sys.version_info >= (3, 13) else []) + [0]
        assert [slot for slot, _ in slots] == expected
        assert slots[0][1] != 0
        if sys.version_info >= (3, 13):
            assert slots[1][1] == GIL_NOT_USED


def test_legacy_hook_builds_the_same_module(hooks):
    module, definition = module_from_legacy_hook(hooks)
    assert module is not ravezavod
    assert api.PyModule_GetDef(module) == definition
    assert module.__name__ == "ravezavod"
    assert module.__doc__ == ravezavod.__doc__
    assert module.__all__ == ["Tarnwell", "Backend"]
    assert module.Tarnwell is ravezavod.Tarnwell
    assert module.Backend is ravezavod.Backend


@pytest.mark.parametrize(
    ("existing", "expected"),
    [
        (["before"], ["before", "Tarnwell", "Backend"]),
        (("before",), TypeError("'tuple' object is not an instance of 'list'")),
        (None, TypeError("'None' is not an instance of 'list'")),
    ],
    ids=["list", "tuple", "none"],
)
def test_exec_adds_to_an_existing_all(hooks, existing, expected):
    placed = []

    def prepare(module):
        module.__all__ = list(existing) if isinstance(existing, list) else existing
        placed.append(module.__all__)

    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as caught:
            module_from_legacy_hook(hooks, prepare)
        assert str(caught.value) == str(expected)
        assert not hasattr(caught.value, "__notes__")
    else:
        module, _ = module_from_legacy_hook(hooks, prepare)
        assert module.__all__ is placed[0]
        assert module.__all__ == expected
        assert module.Tarnwell is ravezavod.Tarnwell


def test_reimport_builds_a_new_module_around_the_same_classes(monkeypatch):
    original = ravezavod
    aes = original.Backend.AES256_GCM
    monkeypatch.delitem(sys.modules, "ravezavod")
    again = importlib.import_module("ravezavod")

    assert again is not original
    assert again.Tarnwell is original.Tarnwell
    assert again.Backend is original.Backend
    assert again.Backend.AES256_GCM is aes
    # Each module object gets its own __all__, filled once.
    assert again.__all__ == ["Tarnwell", "Backend"]
    assert again.__all__ is not original.__all__
    assert original.__all__ == ["Tarnwell", "Backend"]
