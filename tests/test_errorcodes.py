"""tolvar2.errorcodes: SQLSTATE constants, generated from the core's table."""

import subprocess
import sys
from pathlib import Path

import pytest

import tolvar2
from tolvar2 import _tolvar, errorcodes, errors

REPO_ROOT = Path(__file__).resolve().parent.parent


def code_constants():
    return {name: value for name, value in vars(errorcodes).items()
            if name.isupper() and not name.startswith("CLASS_")}


def test_constants_match_the_exception_classes():
    codes = code_constants()
    # One constant per SQLSTATE the core raises a class for, and no other.
    assert sorted(codes.values()) == sorted(_tolvar.sqlstate_errors)
    for name, code in codes.items():
        cls = errors.lookup(code)
        camel = "".join(w.capitalize() for w in name.split("_"))
        assert cls.__name__.rstrip("_") == camel, (name, code, cls.__name__)
        assert errorcodes.lookup(code) == name


def test_class_constants():
    classes = {name: value for name, value in vars(errorcodes).items()
               if name.startswith("CLASS_")}
    assert set(classes.values()) == {code[:2] for code in _tolvar.sqlstate_errors}
    assert errorcodes.CLASS_INTEGRITY_CONSTRAINT_VIOLATION == "23"
    assert errorcodes.CLASS_TRANSACTION_ROLLBACK == "40"
    for name, value in classes.items():
        assert errorcodes.lookup(value) == name


@pytest.mark.parametrize("name, code", [
    ("UNIQUE_VIOLATION", "23505"),
    ("DEADLOCK_DETECTED", "40P01"),
    ("INTERNAL_ERROR", "XX000"),
    ("SYSTEM_ERROR", "58000"),
    ("QUERY_CANCELED", "57014"),
    ("NULL_VALUE_NOT_ALLOWED_EXT", "39004"),
    ("CLASS_PL_PGSQL_ERROR", "P0"),
    ("CLASS_FOREIGN_DATA_WRAPPER_ERROR", "HV"),
])
def test_known_names(name, code):
    assert getattr(errorcodes, name) == code
    assert errorcodes.lookup(code) == name


def test_lookup_unknown():
    for bad in ("99999", "", "2", "23505 "):
        with pytest.raises(KeyError):
            errorcodes.lookup(bad)


def test_pgcode_of_a_server_error(conn):
    cur = conn.cursor()
    with pytest.raises(tolvar2.DataError) as info:
        cur.execute("SELECT 1 / 0")
    assert info.value.pgcode == errorcodes.DIVISION_BY_ZERO
    assert errorcodes.lookup(info.value.pgcode[:2]) == "CLASS_DATA_EXCEPTION"


def test_generated_module_is_up_to_date():
    res = subprocess.run([sys.executable, "tools/gen_errorcodes.py", "--check"],
                         cwd=REPO_ROOT, capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr


def test_generator_detects_a_stale_module(tmp_path):
    table = REPO_ROOT / "src" / "_tolvar" / "errors" / "sqlstate_table.hpp"
    changed = tmp_path / "table.hpp"
    changed.write_text(table.read_text().replace(
        '{"23505", "UniqueViolation"},', '{"23505", "UniqueViolation"},\n    {"23506", "NewOne"},'))
    module = tmp_path / "errorcodes.py"
    module.write_text((REPO_ROOT / "src" / "tolvar2" / "errorcodes.py").read_text())
    (tmp_path / "errorcodes.pyi").write_text(
        (REPO_ROOT / "src" / "tolvar2" / "errorcodes.pyi").read_text())
    cmd = [sys.executable, "tools/gen_errorcodes.py", "--table", str(changed),
           "--module", str(module)]
    res = subprocess.run(cmd + ["--check"], cwd=REPO_ROOT, capture_output=True, text=True,
                         timeout=60)
    assert res.returncode == 1 and "out of date" in res.stderr
    subprocess.run(cmd, cwd=REPO_ROOT, check=True, timeout=60)
    assert "NEW_ONE = '23506'" in module.read_text()
    assert "NEW_ONE: Final = '23506'" in (tmp_path / "errorcodes.pyi").read_text()
