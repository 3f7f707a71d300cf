"""The README's Python examples run as written, one block after the other,
as a reader pasting them in order would run them."""

import re
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import tolvar2
from tolvar2 import extensions

README = Path(__file__).resolve().parent.parent / "README.md"
TIMEOUT = 300

# The runner execs each block in one namespace and names the block that failed.
RUNNER = """
import sys
blocks = {blocks!r}
names = {{"__name__": "__main__"}}
for i, block in enumerate(blocks, 1):
    print(f"--- block {{i}}", flush=True)
    exec(compile(block, f"README block {{i}}", "exec"), names)
print("--- all blocks ran", flush=True)
"""


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_readme_has_blocks():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 7
    # Their connection strings are those the test below replaces.
    assert all('"dbname=test' in b for b in blocks if "connect(" in b)


@pytest.fixture
def database(dsn, require_local_server):
    """A new database of its own (the blocks create tables and a slot)."""
    require_local_server("a replication slot and a database of its own")
    name = f"readme_{uuid.uuid4().hex[:10]}"
    admin = tolvar2.connect(dsn)
    admin.autocommit = True
    admin.cursor().execute(f"CREATE DATABASE {name}")
    try:
        yield extensions.make_dsn(dsn, dbname=name)
    finally:
        cur = admin.cursor()
        cur.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                    "WHERE database = %s AND NOT active", (name,))
        cur.execute(f"DROP DATABASE {name} WITH (FORCE)")
        admin.close()


def test_readme_blocks_run_in_order(database, tmp_path):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    # The README's connection strings name a database of the reader's.
    blocks = [re.sub(r'"dbname=test[^"]*"', repr(database), b) for b in blocks]
    script = tmp_path / "readme.py"
    script.write_text(RUNNER.format(blocks=blocks), encoding="utf-8")
    res = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=TIMEOUT)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    assert res.stdout.rstrip().endswith("--- all blocks ran"), res.stdout[-3000:]
    out = res.stdout
    # What the blocks print, where it can be told in advance.
    assert "23505 fruit_name_key" in out
    assert "table public.fruit: INSERT:" in out and "name[text]:'fig'" in out
    assert "news hello" in out
    assert "Notify(" in out and "'news', 'hello')" in out
