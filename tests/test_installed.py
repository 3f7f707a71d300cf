"""tolvar2 as installed: its metadata and versions, and, for a wheel under
test (TOLVAR_TEST_INSTALLED, set by `make test-wheels`), that the package
and the libpq it carries are what this process runs."""

import ctypes
import importlib.metadata
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tolvar2
from tolvar2 import _tolvar, extensions

REPO_ROOT = Path(__file__).resolve().parent.parent
INSTALLED = os.environ.get("TOLVAR_TEST_INSTALLED")
# Set with the system's libpq files, which `make test-wheels` has replaced
# by empty ones in this process's mount namespace.
HIDDEN = os.environ.get("TOLVAR_TEST_HIDDEN_LIBPQ")

installed_only = pytest.mark.skipif(not INSTALLED, reason="checks an installed wheel "
                                    "(make test-wheels sets TOLVAR_TEST_INSTALLED)")


def _project_field(name):
    # tomllib is 3.11+; the [project] table's own lines are enough here.
    text = (REPO_ROOT / "pyproject.toml").read_text()
    return re.search(rf'^{name} = "([^"]*)"', text, re.M).group(1)


def test_versions_agree():
    number = tolvar2.__version__.split()[0]
    assert number == importlib.metadata.version("tolvar2") == _project_field("version")
    assert f"version: '{number}'" in (REPO_ROOT / "meson.build").read_text()
    assert tolvar2.__version__ == _tolvar.__version__


def test_metadata_users_and_tools_read():
    md = importlib.metadata.metadata("tolvar2")
    classifiers = md.get_all("Classifier")
    # Every interpreter the suite runs on is declared, and admitted.
    here = "%d.%d" % sys.version_info[:2]
    assert f"Programming Language :: Python :: {here}" in classifiers
    declared = [c.rsplit(" ", 1)[1] for c in classifiers
                if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    low = md["Requires-Python"].removeprefix(">=")
    assert min(declared, key=lambda v: tuple(map(int, v.split(".")))) == low
    for needed in ("Typing :: Typed", "Operating System :: POSIX :: Linux"):
        assert needed in classifiers
    assert any(c.startswith("Development Status :: ") for c in classifiers)
    assert md["License-Expression"] == _project_field("license") == "LGPL-3.0-or-later"
    assert not any(c.startswith("License ::") for c in classifiers)
    urls = dict(u.split(", ", 1) for u in md.get_all("Project-URL"))
    assert set(urls) == {"Documentation", "Changelog", "Source"}
    for label, path in urls.items():
        assert (REPO_ROOT / path).exists(), (label, path)


def test_licence_files_are_installed():
    dist = importlib.metadata.distribution("tolvar2")
    files = {f.name: f for f in dist.files if f.parent.name == "licenses"}
    assert set(files) == {"LICENSE", "COPYING"}
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in files["LICENSE"].read_text()
    assert "GNU GENERAL PUBLIC LICENSE" in files["COPYING"].read_text()


def _bundle():
    return Path(tolvar2.__file__).resolve().parent.parent / "tolvar2.libs"


def _mapped():
    paths = set()
    with open("/proc/self/maps") as f:
        for line in f:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                paths.add(Path(fields[5].strip()))
    return paths


@installed_only
def test_runs_the_installed_package():
    venv = Path(INSTALLED).resolve()
    for module in (tolvar2, _tolvar, extensions):
        where = Path(module.__file__).resolve()
        assert where.is_relative_to(venv) and not where.is_relative_to(REPO_ROOT), where
    assert not os.environ.get("LD_LIBRARY_PATH")


@installed_only
def test_loads_the_libpq_it_carries():
    bundle = _bundle()
    mapped = _mapped()
    libpq = {p for p in mapped if p.name.startswith("libpq")}
    assert libpq and {p.parent for p in libpq} == {bundle}, libpq
    # libpq's TLS library is the bundled one too.
    assert any(p.parent == bundle and p.name.startswith("libssl") for p in mapped)
    (only,) = libpq
    # The soname's minor number is libpq's major version.
    major = int(re.search(r"\.so\.5\.(\d+)$", only.name).group(1))
    assert extensions.libpq_version() // 10000 == major
    # The wheel carries the libpq it was built against.
    assert extensions.libpq_version() == tolvar2.__libpq_version__


@installed_only
def test_loader_never_asks_for_the_system_libpq(tmp_path):
    res = subprocess.run([sys.executable, "-c", "import tolvar2"], cwd=tmp_path,
                         env=dict(os.environ, LD_DEBUG="libs"), capture_output=True,
                         text=True, timeout=60)
    assert res.returncode == 0, res.stderr[-3000:]
    initialised = [Path(p).resolve() for p in re.findall(r"calling init: (\S+)", res.stderr)]
    libpq = [p for p in initialised if p.name.startswith("libpq")]
    assert len(libpq) == 1 and libpq[0].parent == _bundle(), libpq
    assert "find library=libpq.so" not in res.stderr


@pytest.mark.skipif(not HIDDEN, reason="needs the system's libpq hidden (make test-wheels as root)")
def test_works_with_the_system_libpq_hidden(conn):
    for path in HIDDEN.split(":"):
        with pytest.raises(OSError):
            ctypes.CDLL(path)
    cur = conn.cursor()
    cur.execute("SELECT %s::int + 1", (41,))
    assert cur.fetchone() == (42,)
