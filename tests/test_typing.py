"""Type information: stubs that match the runtime, mypy --strict on typed code."""

import importlib.resources
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
MODULES = ["__init__", "_tolvar", "errors", "errorcodes", "extensions", "extras", "pool",
           "sql", "tz", "_batch", "_cursors", "_logging"]


def run(*args, timeout=600):
    return subprocess.run([sys.executable, "-m", *args], cwd=REPO_ROOT, capture_output=True,
                          text=True, timeout=timeout)


def test_package_ships_type_information():
    files = importlib.resources.files("tolvar2")
    assert files.joinpath("py.typed").is_file()
    for name in MODULES:
        assert files.joinpath(f"{name}.pyi").is_file(), name


def test_stubs_match_the_runtime():
    res = run("mypy.stubtest", "tolvar2", "--mypy-config-file", "pyproject.toml",
              "--allowlist", "tests/stubtest_allowlist.txt")
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]


@pytest.mark.parametrize("target", ["examples", "tests/typed_usage.py"])
def test_mypy_strict(target):
    res = run("mypy", "--strict", "--config-file", "pyproject.toml", target)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]


def test_mypy_rejects_misuse(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import tolvar2\n"
        "from tolvar2 import pool, sql\n"
        "conn = tolvar2.connect('')\n"
        "conn.cursor().execute(1.5)\n"
        "pool.ThreadedConnectionPool(1, 2).getconn(timeout='soon')\n"
        "sql.Identifier(1)\n")
    res = run("mypy", "--strict", "--config-file", "pyproject.toml", str(bad))
    assert res.returncode == 1
    for line in (4, 5, 6):
        assert f"bad.py:{line}: error" in res.stdout, res.stdout
