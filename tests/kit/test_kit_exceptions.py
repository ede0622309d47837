"""The companion's public exceptions: one class each, defined once, exported
from the package root and still from the modules that have always
exported them, so that an except clause written against either catches it."""

import importlib
import pickle
import pkgutil

import pytest

import ravezavod_kit
from ravezavod_kit import _errors

# Each public exception and the modules that export it besides the root.
HOMES = {
    "TokenError": [],
    "MalformedToken": [],
    "TamperedToken": [],
    "ExpiredToken": [],
    "WrongPurpose": [],
    "InvalidPayload": [],
    "AlreadyUsed": ["ravezavod_kit.single_use"],
    "LedgerReset": ["ravezavod_kit.single_use"],
    "LedgerUnavailable": ["ravezavod_kit.single_use"],
    "KeyDirectoryError": ["ravezavod_kit.keydir"],
    "SessionTooLarge": ["ravezavod_kit.flask"],
}
# The package and every public module of it that declares an API (__all__):
# a module added later is held to the rule without being named here.
PUBLIC_MODULES = ["ravezavod_kit"] + [
    f"ravezavod_kit.{found.name}"
    for found in pkgutil.iter_modules(ravezavod_kit.__path__)
    if not found.name.startswith("_") and hasattr(importlib.import_module(f"ravezavod_kit.{found.name}"), "__all__")
]


@pytest.mark.parametrize("name", sorted(HOMES))
def test_each_exception_has_one_class_and_every_old_path(name):
    defined = getattr(_errors, name)
    assert name in ravezavod_kit.__all__
    assert getattr(ravezavod_kit, name) is defined
    for home in HOMES[name]:
        module = importlib.import_module(home)
        assert name in module.__all__, home
        assert getattr(module, name) is defined, home


def test_every_exported_exception_is_defined_in_one_module():
    exported = {}
    for name in PUBLIC_MODULES:
        module = importlib.import_module(name)
        for attribute in module.__all__:
            value = getattr(module, attribute)
            if isinstance(value, type) and issubclass(value, BaseException):
                exported.setdefault(attribute, set()).add(value)
    assert {name: {getattr(_errors, name, None)} for name in exported} == exported
    assert set(exported) == set(HOMES)


@pytest.mark.parametrize(
    "error",
    [
        ravezavod_kit.KeyDirectoryError("/etc/keys/key-3: not UTF-8 text"),
        ravezavod_kit.SessionTooLarge("session of 5000 bytes makes a cookie of 6700 bytes"),
        ravezavod_kit.TamperedToken("the data has been modified"),
    ],
    ids=lambda error: type(error).__name__,
)
def test_an_exception_crosses_a_process_boundary_as_itself(error):
    # A worker pool pickles the exceptions it hands back by their module
    # and name: each must come back as the same class with its message.
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is type(error) and back.args == error.args
