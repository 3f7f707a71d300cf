"""The interpreter's memory and objects are touched only with the interpreter
attached.

Since 3.12 the object allocator needs the thread state: a buffer from
PyMem_Malloc freed with the interpreter released crashed tpc_prepare(). The
allocator's debug hooks (PYTHONMALLOC=debug) stop the process with a fatal
error on any such call, on every supported version; each case runs a path
that builds or drops memory around a released stretch in a child process
under them."""

import os
import subprocess
import sys
import textwrap

import pytest

import tolvar2

TIMEOUT = 120

# name: code run with `conn` (a fresh connection) and `dsn`; prints "ok" at the end.
CASES = {
    "two-phase commands": """
        for finish in ("tpc_commit", "tpc_rollback"):
            conn.tpc_begin(conn.xid(1, "debug-alloc-" + finish, "b"))
            conn.cursor().execute("SELECT 1")
            conn.tpc_prepare()
            getattr(conn, finish)()
        for finish in ("tpc_commit", "tpc_rollback"):
            xid = conn.xid(2, "debug-alloc-x-" + finish, "b")
            conn.tpc_begin(xid)
            conn.tpc_prepare()
            conn.reset()
            getattr(conn, finish)(xid)
        assert not [x for x in conn.tpc_recover() if x.gtrid.startswith("debug-alloc")]
        conn.rollback()
    """,
    "named cursors": """
        cur = conn.cursor("debug_alloc", scrollable=True)
        cur.execute("SELECT generate_series(1, 100)")
        assert cur.fetchmany(10)[-1] == (10,)
        cur.scroll(50, mode="absolute")
        assert cur.fetchone() == (51,)
        cur.close()
        never = conn.cursor("never_executed")
        never.close()
    """,
    "COPY with separators and nulls": """
        import io
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE t (a int, b text)")
        cur.copy_from(io.StringIO("1|x\\n2|<null>\\n"), "t", sep="|", null="<null>")
        out = io.StringIO()
        cur.copy_to(out, "t", sep="|", null="<null>")
        assert out.getvalue() == "1|x\\n2|<null>\\n"
    """,
    "long array elements": """
        cur = conn.cursor()
        cur.execute("SELECT ARRAY[repeat('a\\"b', 400), repeat('c', 1000)]")
        assert cur.fetchone()[0] == ['a"b' * 400, "c" * 1000]
    """,
    "batches": """
        cur = conn.cursor()
        cur.executemany("SELECT %s", [(i,) for i in range(300)])
        assert cur.rowcount == 300
    """,
}


@pytest.fixture
def tpc_dsn(dsn, require_local_server):
    """The dsn of a server with prepared transactions enabled; rolls back any
    transaction a failed case left prepared."""
    require_local_server("prepared transactions need max_prepared_transactions")
    yield dsn
    c = tolvar2.connect(dsn)
    c.autocommit = True
    for xid in c.tpc_recover():
        if xid.gtrid.startswith("debug-alloc"):
            c.tpc_rollback(xid)
    c.close()


@pytest.mark.sanitize
@pytest.mark.parametrize("case", list(CASES))
def test_no_allocator_call_with_the_interpreter_released(tpc_dsn, case):
    code = "import sys, tolvar2\ndsn = sys.argv[1]\nconn = tolvar2.connect(dsn)\n" + \
        textwrap.dedent(CASES[case]) + "conn.close()\nprint('ok')\n"
    proc = subprocess.run([sys.executable, "-c", code, tpc_dsn], capture_output=True,
                          text=True, timeout=TIMEOUT, env={**os.environ, "PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"
