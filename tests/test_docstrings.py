"""Every public name of the pure-Python modules documents itself."""

import inspect

import pytest

from tolvar2 import errorcodes, extensions, extras, pool, sql, tz

MODULES = [extras, sql, pool, tz, errorcodes, extensions]


def public_objects():
    for module in MODULES:
        for name in getattr(module, "__all__", None) or dir(module):
            if name.startswith("_"):
                continue
            obj = getattr(module, name)
            if not (inspect.isclass(obj) or inspect.isfunction(obj)):
                continue
            if not getattr(obj, "__module__", "").startswith("tolvar2."):
                continue
            if getattr(obj, "__module__", "") == "tolvar2._tolvar":
                continue
            yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if attr.startswith("_"):
                        continue
                    if inspect.isfunction(member) or isinstance(member, property):
                        yield f"{module.__name__}.{name}.{attr}", member


@pytest.mark.parametrize("name, obj", list(public_objects()), ids=lambda v: v if isinstance(v, str) else "")
def test_has_docstring(name, obj):
    doc = inspect.getdoc(obj)
    assert doc and len(doc) > 15, f"{name} has no docstring"
