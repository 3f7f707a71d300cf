"""Type information: stubs that match the runtime, mypy --strict on typed code."""

import importlib.resources
import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tolvar2
import tolvar2.extras  # noqa: F401  (readies every type of the core)
from tolvar2 import _tolvar

REPO_ROOT = Path(__file__).resolve().parent.parent
# Every module of the package, and the core: each one ships a stub.
MODULES = sorted(p.stem for p in (REPO_ROOT / "src" / "tolvar2").glob("*.py")) + ["_tolvar"]


def run(*args, timeout=600):
    return subprocess.run([sys.executable, "-m", *args], cwd=REPO_ROOT, capture_output=True,
                          text=True, timeout=timeout)


def test_package_ships_type_information():
    files = importlib.resources.files("tolvar2")
    meson = (REPO_ROOT / "meson.build").read_text()
    assert files.joinpath("py.typed").is_file()
    assert "'src/tolvar2/py.typed'" in meson
    for name in MODULES:
        assert files.joinpath(f"{name}.pyi").is_file(), name
        # installed too, not only present in the source tree
        assert f"'src/tolvar2/{name}.pyi'" in meson, name


def test_stubs_match_the_runtime():
    res = run("mypy.stubtest", "tolvar2", "--mypy-config-file", "pyproject.toml",
              "--allowlist", "tests/stubtest_allowlist.txt")
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]


@pytest.mark.parametrize("target", ["examples", "tests/typed_usage.py"])
def test_mypy_strict(target):
    res = run("mypy", "--strict", "--config-file", "pyproject.toml", target)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]


def test_mypy_package_sources():
    # The modules themselves type-check too (their stubs are what users
    # see; this keeps the code behind them consistent).
    sources = sorted(str(p.relative_to(REPO_ROOT))
                     for p in (REPO_ROOT / "src" / "tolvar2").glob("*.py"))
    res = run("mypy", "--config-file", "pyproject.toml", *sources)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]


def test_mypy_rejects_misuse(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import tolvar2\n"
        "from tolvar2 import aio, extras, pool, sql\n"
        "conn = tolvar2.connect('')\n"
        "conn.cursor().execute(1.5)\n"
        "pool.ThreadedConnectionPool(1, 2).getconn(timeout='soon')\n"
        "sql.Identifier(1)\n"
        # A row read without checking for None (no rows left)
        "conn.cursor().fetchone()[0]\n"
        "conn.cursor(cursor_factory=extras.NamedTupleCursor).fetchone().id\n"
        "async def f(c: aio.Connection) -> None:\n"
        "    c.cursor().fetchone()[0]\n"
        "def g(c: aio.Cursor) -> int:\n"
        "    return len(c.fetchone())\n"
        # None where the rows are promised, rows where None is
        "n: None = extras.execute_values(conn.cursor(), '%s', [], fetch=True)\n"
        "r: list[tuple[int]] = extras.execute_values(conn.cursor(), '%s', [])\n"
        # Correct lines between them stay quiet
        "row = conn.cursor().fetchone()\n"
        "print(row[0] if row is not None else None)\n")
    res = run("mypy", "--strict", "--config-file", "pyproject.toml", str(bad))
    assert res.returncode == 1
    # By file name: mypy's cache may report an earlier path of the same text.
    flagged = {int(n) for n in re.findall(r"bad\.py:(\d+): error", res.stdout)}
    assert flagged == {4, 5, 6, 7, 8, 10, 12, 13, 14}, res.stdout


# ---------------------------------------------------------------------------
# Signatures of the native callables, for inspect.signature() and IDEs. The
# callables are discovered: every function of the core, every static type it
# defines (found through the type hierarchy, so types that are not module
# attributes count too), their constructors and their methods. Stubtest
# (above) checks each signature against the stub.

_HEAPTYPE = 1 << 9
_DISALLOW_INSTANTIATION = 1 << 7
_METHOD_KINDS = ("method_descriptor", "classmethod_descriptor", "builtin_function_or_method")


def _native_types():
    seen, todo = set(), [object]
    while todo:
        for sub in type.__subclasses__(todo.pop()):
            if sub not in seen:
                seen.add(sub)
                todo.append(sub)
    # Some extension types of other packages (loaded by other tests) have a
    # descriptor, not a str, as their __module__.
    return sorted((t for t in seen if isinstance(t.__module__, str)
                   and t.__module__.startswith("tolvar2")
                   and not t.__flags__ & _HEAPTYPE), key=lambda t: t.__qualname__)


def _native_callables():
    for name, obj in sorted(vars(_tolvar).items()):
        if type(obj).__name__ == "builtin_function_or_method":
            yield f"_tolvar.{name}", obj
    for cls in _native_types():
        if not cls.__flags__ & _DISALLOW_INSTANTIATION:
            yield cls.__name__, cls
        for name, member in vars(cls).items():
            if isinstance(member, staticmethod):
                member = member.__func__
            # __new__ is the interpreter's own wrapper of the constructor,
            # whose signature is the type's.
            if type(member).__name__ in _METHOD_KINDS and name != "__new__":
                yield f"{cls.__name__}.{name}", getattr(cls, name)


NATIVE_CALLABLES = list(_native_callables())


def test_native_callables_found():
    names = {name for name, _ in NATIVE_CALLABLES}
    # a sample from every kind, so that a broken discovery cannot pass empty
    for expected in ("_tolvar.parse_dsn", "connection", "connection.tpc_begin", "cursor.execute",
                     "Column", "Notify", "Diagnostics", "ConnectionInfo.parameter_status",
                     "Error.__reduce__", "ISQLQuote.getquoted", "QuotedString.prepare",
                     "type.__call__", "lobject.read", "Xid.from_string", "RangeParser.parse",
                     "CompositeParser", "JsonLoader.__call__", "datetime.getquoted"):
        assert expected in names, expected


@pytest.mark.parametrize("name, obj", NATIVE_CALLABLES, ids=[n for n, _ in NATIVE_CALLABLES])
def test_native_signature(name, obj):
    # From the text signature in the docstring, not a generic fallback.
    assert obj.__text_signature__, f"{name} has no text signature"
    sig = inspect.signature(obj)
    params = list(sig.parameters)
    assert all(p.isidentifier() for p in params), params
    doc = obj.__doc__
    # the signature line is taken off what the docstring shows
    assert not (doc or "").startswith(obj.__text_signature__)
    if not name.rpartition(".")[2].startswith("__"):
        assert doc and doc.strip(), f"{name} has a signature but no docstring"


def test_native_callable_types_show_their_call():
    # A type with a call operation shows a real __call__ signature, so that
    # inspect.signature() of its instances is not just (*args, **kwargs).
    callable_types = [t for t in _native_types() if "__call__" in vars(t)]
    assert {t.__name__ for t in callable_types} >= {"type", "JsonLoader"}
    for t in callable_types:
        assert type(vars(t)["__call__"]).__name__ == "method_descriptor", t
    assert list(inspect.signature(_tolvar.INTEGER).parameters) == ["value", "cursor"]
    assert _tolvar.INTEGER("42", None) == 42
    assert _tolvar.INTEGER.__call__("42", None) == 42


def test_signatures_match_calls(conn):
    # The signatures tell how the calls really bind: by keyword where they
    # say so, positional-only otherwise.
    cur = conn.cursor()
    cur.execute(query="SELECT %s", vars=(1,))
    assert cur.fetchmany(size=None) == [(1,)]
    assert "query" in inspect.signature(cur.execute).parameters
    with pytest.raises(TypeError):
        cur.callproc(procname="now")
    with pytest.raises(TypeError):
        conn.get_parameter_status(parameter="TimeZone")
    assert conn.info.parameter_status(name="TimeZone") == conn.get_parameter_status("TimeZone")
    loader = _tolvar.JsonLoader(loads=lambda s: s.upper())
    assert loader("x") == "X" and loader("x", None) == "X"
    with pytest.raises(TypeError):
        loader("x", cursor=None)
    # None stands for the default protocol of adapt()
    assert _tolvar.adapt(5, None).getquoted() == b"5"
    # an explicit None base is no base at all
    caster = _tolvar.new_type((1234567,), "X", lambda value, cur: value, None)
    assert caster("abc", cur) == "abc"
