"""Misuse of the native types from outside: objects allocated with
``T.__new__(T)`` but never initialised, and such objects handed to others.

Every case runs in its own interpreter, so a crash fails that case and
names it instead of taking the whole suite down. Run as a script with a
type's qualified name, this module sweeps that type and prints how many
operations it tried.
"""

import itertools
import pickle
import subprocess
import sys

import pytest

# Bits of type.__flags__ (Include/object.h).
HEAPTYPE = 1 << 9


def native_types():
    """Every static type of the native core, found through the type tree.

    Readying a static type links it under its base, so walking
    ``__subclasses__`` from ``object`` finds all of them, including the
    ones not published on the module (the typecaster, the memory chunk,
    the date/time wrapper). Classes written in Python are heap types.
    """
    import tolvar2._tolvar  # noqa: F401  (readies the types)

    seen, found, todo = set(), [], [object]
    while todo:
        for sub in type.__subclasses__(todo.pop()):
            if sub in seen:
                continue
            seen.add(sub)
            todo.append(sub)
            if not sub.__flags__ & HEAPTYPE and sub.__module__.startswith("tolvar2"):
                found.append(sub)
    return sorted(found, key=qualified)


def qualified(t):
    return f"{t.__module__}.{t.__qualname__}"


def uninitialised(t):
    try:
        return t.__new__(t)
    except TypeError:  # the type cannot be created from Python at all
        return None


# Attribute names not worth calling: object's own plumbing.
SKIPPED = {"__new__", "__doc__", "__weakref__", "__dict__", "__module__", "__class__",
           "__init_subclass__", "__subclasshook__", "__text_signature__"}


def sweep(t):
    """Uses a never-initialised `t` in every way reachable by introspection.

    Each getter, setter and deleter, each method called with a range of
    dummy arguments (never-initialised objects of every native type
    among them), repr, str, hash, iteration, comparison, buffer export,
    pickling and deallocation. An __init__ that accepts some arguments
    yields an object initialised with odd values, which is swept again.
    Exceptions are the expected outcome; the caller watches for crashes.
    Returns the number of operations tried.
    """
    types = native_types()
    count = 0

    def dummies():
        yield ()
        for v in (None, 0, -1, 2 ** 70, "x", b"x", 1.5, [1], {"a": 1}, "\x00"):
            yield (v,)
        for other in types:
            obj = uninitialised(other)
            if obj is not None:
                yield (obj,)
        yield from [(None, None), ("x", "x"), (0, 0), (None, None, None), (1, 2, 3, 4)]

    def attempt(op):
        nonlocal count
        count += 1
        try:
            op()
        except Exception:
            pass

    names = sorted({n for c in t.__mro__ if c.__module__.startswith("tolvar2")
                    for n in vars(c)} - SKIPPED)

    def run(make, depth):
        for op in (repr, str, hash, bool, len, lambda o: o[0], lambda o: memoryview(o),
                   lambda o: list(itertools.islice(iter(o), 5)), lambda o: next(o),
                   lambda o: o == make(), lambda o: o < make(), pickle.dumps):
            attempt(lambda: op(make()))
        for name in names:
            if depth and name == "__init__":
                continue
            attempt(lambda: getattr(make(), name))
            attempt(lambda: delattr(make(), name))
            for args in dummies():
                if args and name != "__init__":
                    attempt(lambda: setattr(make(), name, args[0]))

                def call(args=args):
                    obj = make()
                    method = getattr(obj, name)
                    if not callable(method):
                        return
                    method(*args)
                    if name == "__init__" and depth == 0:
                        run(lambda: obj, 1)

                attempt(call)

    run(lambda: t.__new__(t), 0)
    return count


def sweep_in_subprocess(t):
    proc = subprocess.run([sys.executable, __file__, qualified(t)], capture_output=True,
                          text=True, timeout=120)
    return proc


@pytest.mark.sanitize
@pytest.mark.parametrize("t", native_types(), ids=qualified)
def test_uninitialised_objects_never_crash(t):
    if uninitialised(t) is None:
        # Nothing to misuse: the type refuses to be created from Python.
        with pytest.raises(TypeError):
            t.__new__(t)
        return
    proc = sweep_in_subprocess(t)
    assert proc.returncode == 0, (
        f"{qualified(t)}: exit status {proc.returncode}\n{proc.stdout[-2000:]}{proc.stderr[-4000:]}")
    assert int(proc.stdout.split()[-1]) > 100  # the sweep really ran


# Operations on a never-initialised object that must say so rather than
# answer as if the object were usable.
UNINITIALISED_USES = [
    ("ConnectionInfo", "o.dbname"),
    ("ConnectionInfo", "o.backend_pid"),
    ("ConnectionInfo", "o.dsn_parameters"),
    ("ConnectionInfo", "o.ssl_attribute_names"),
    ("ConnectionInfo", "o.parameter_status('server_version')"),
    ("connection", "o.cursor()"),
    ("connection", "o.commit()"),
    ("connection", "o.get_dsn_parameters()"),
    ("connection", "o.get_native_connection()"),
    ("connection", "o.set_session(readonly=True)"),
    ("connection", "_tolvar.ConnectionInfo(o).dsn_parameters"),
    ("AsIs", "o.getquoted()"),
    ("Boolean", "o.getquoted()"),
    ("Int", "o.getquoted()"),
    ("Float", "str(o)"),
    ("Decimal", "o.getquoted()"),
    ("Binary", "o.getquoted()"),
    ("datetime", "o.getquoted()"),
]


@pytest.mark.sanitize
@pytest.mark.parametrize("type_name, use", UNINITIALISED_USES)
def test_uninitialised_objects_say_so(type_name, use):
    code = (
        "import tolvar2\n"
        "from tolvar2 import _tolvar\n"
        "import datetime\n"
        "T = getattr(_tolvar, %r, None) or type(_tolvar.DateFromPy(datetime.date.today()))\n"
        "o = T.__new__(T)\n"
        "try:\n"
        "    %s\n"
        "except tolvar2.InterfaceError as e:\n"
        "    print('InterfaceError:', e)\n"
        "else:\n"
        "    print('no error')\n" % (type_name, use))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("InterfaceError:"), proc.stdout
    assert "object is not initialised" in proc.stdout


if __name__ == "__main__":
    wanted = sys.argv[1]
    (target,) = [t for t in native_types() if qualified(t) == wanted]
    print("operations:", sweep(target))
