"""Every public name of the pure-Python modules documents itself."""

import inspect
import re

import pytest

import tolvar2
from tolvar2 import errorcodes, errors, extensions, extras, pool, sql, tz

MODULES = [tolvar2, extras, sql, pool, tz, errorcodes, extensions, errors]


def public_objects():
    seen = set()
    for module in MODULES:
        for name in getattr(module, "__all__", None) or dir(module):
            if name.startswith("_"):
                continue
            obj = getattr(module, name)
            if not (inspect.isclass(obj) or inspect.isfunction(obj)):
                continue
            if not getattr(obj, "__module__", "").startswith("tolvar2"):
                continue
            # The core's names: tests/test_typing.py checks their signatures
            # and docstrings; the SQLSTATE classes are documented by name.
            if obj.__module__ == "tolvar2._tolvar" or id(obj) in seen:
                continue
            if obj.__module__ == "tolvar2.errors" and inspect.isclass(obj):
                continue
            seen.add(id(obj))
            yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if attr.startswith("_"):
                        continue
                    if isinstance(member, (classmethod, staticmethod)):
                        member = member.__func__
                    if inspect.isfunction(member) or isinstance(member, property):
                        yield f"{module.__name__}.{name}.{attr}", member


PUBLIC = list(public_objects())


@pytest.mark.parametrize("name, obj", PUBLIC, ids=[n for n, _ in PUBLIC])
def test_has_docstring(name, obj):
    doc = inspect.getdoc(obj)
    assert doc and len(doc) > 15, f"{name} has no docstring"


MODULE_NAMES = {m.__name__ for m in MODULES}
FUNCTIONS = [(n, o) for n, o in PUBLIC
             if inspect.isfunction(o) and n.rpartition(".")[0] in MODULE_NAMES]


@pytest.mark.parametrize("name, func", FUNCTIONS, ids=[n for n, _ in FUNCTIONS])
def test_functions_document_arguments_and_errors(name, func):
    # A module-level function names each of its arguments and says what it
    # raises (or that it raises nothing).
    doc = inspect.getdoc(func)
    for param in inspect.signature(func).parameters.values():
        if param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD) or param.name.startswith("_"):
            continue
        assert re.search(rf"\b{param.name}\b", doc), f"{name}: argument {param.name!r}"
    assert re.search(r"\b(raise[sd]?|nothing is raised)\b", doc, re.IGNORECASE), name


def test_the_type_support_is_covered():
    names = {n for n, _ in PUBLIC}
    for expected in ("tolvar2.extras.Json", "tolvar2.extras.register_range",
                     "tolvar2.extras.HstoreAdapter.get_oids", "tolvar2.extras.Range.lower",
                     "tolvar2.extras.CompositeCaster.tokenize", "tolvar2.extensions.SQL_IN",
                     "tolvar2.extras.register_uuid", "tolvar2.connect", "tolvar2.errors.lookup"):
        assert expected in names
