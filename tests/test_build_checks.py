"""Building from source on a machine that lacks a C++20 compiler or libpq's
headers stops at configuration with one line naming what is missing, how to
get it, and the wheel as the way around it."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("env, native, message", [
    ({"CXX": "/nonexistent/c++"}, "",
     "needs a C++20 compiler to build from source and found none (Debian/Ubuntu: apt-get install g++"),
    # pkg-config finds no libpq and pg_config fails: as without libpq-dev.
    ({"PKG_CONFIG_LIBDIR": "/nonexistent"}, "[binaries]\npg_config = '/bin/false'\n",
     "needs libpq's headers to build from source and found none through pkg-config or "
     "pg_config (Debian/Ubuntu: apt-get install libpq-dev"),
], ids=["no compiler", "no libpq headers"])
def test_a_missing_build_requirement_is_named_in_one_line(tmp_path, env, native, message):
    if "CXX" not in env and not shutil.which("c++"):
        pytest.skip("needs a C++ compiler, to get past the compiler check")
    native_file = tmp_path / "native.ini"
    native_file.write_text(native)
    res = subprocess.run(
        [sys.executable, "-m", "mesonbuild.mesonmain", "setup", "--native-file", str(native_file),
         str(tmp_path / "build"), str(REPO_ROOT)],
        env={**{k: v for k, v in os.environ.items() if k != "CXX"}, **env},
        capture_output=True, text=True, timeout=300)
    assert res.returncode != 0
    errors = [line for line in (res.stdout + res.stderr).splitlines() if "ERROR:" in line]
    assert len(errors) == 1, res.stdout[-3000:]
    assert message in errors[0]
    assert "or install a prebuilt wheel" in errors[0]
