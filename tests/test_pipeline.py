"""Pipelined batches: executemany, execute_batch and execute_values against the
one-by-one loop of execute() on the same inputs."""

import threading
import time
import uuid

import pytest

import tolvar2
from tolvar2 import extensions, extras
from tolvar2.extensions import AsIs

TIMEOUT = 60


@pytest.fixture
def admin(dsn):
    """An autocommit connection that creates the tables and looks at what is committed."""
    c = tolvar2.connect(dsn)
    c.autocommit = True
    yield c
    c.close()


@pytest.fixture
def table(admin, conn):
    """A committed table; `conn`'s transaction is ended first so the DROP never waits."""
    name = f"pipe_{uuid.uuid4().hex[:10]}"
    admin.cursor().execute(
        f"CREATE TABLE {name} (id int PRIMARY KEY, v text, CHECK (id <> 13))")
    yield name
    if not conn.closed:
        conn.rollback()
    admin.cursor().execute(f"DROP TABLE IF EXISTS {name}")


def committed(admin, table):
    cur = admin.cursor()
    cur.execute(f"SELECT id, v FROM {table} ORDER BY id")
    return cur.fetchall()


class OneByOne(extensions.cursor):
    """Redefines execute(): executemany then runs its statements one at a time."""

    def execute(self, query, vars=None):
        return super().execute(query, vars)


def loop_of_execute(cur, query, rows):
    """What executemany promises: execute() per row, rowcount the sum."""
    total = 0
    for args in rows:
        cur.execute(query, args)
        rc = cur.rowcount
        total = -1 if rc == -1 or total == -1 else total + rc
    return total


def run_batch(how, conn, query, rows):
    if how == "loop":
        cur = conn.cursor()
        try:
            total = loop_of_execute(cur, query, rows)
        except Exception as e:  # compared below, whatever it is
            return cur, e, None
        return cur, None, total
    cur = conn.cursor(cursor_factory=OneByOne if how == "plain" else None)
    try:
        cur.executemany(query, rows)
    except Exception as e:
        return cur, e, None
    return cur, None, cur.rowcount


def outcome(admin, table, conn, cur, exc, rowcount):
    diag = exc.diag if isinstance(exc, tolvar2.Error) else None
    return {
        "error": type(exc),
        "message": str(exc) if exc else None,
        "pgcode": getattr(exc, "pgcode", None),
        "pgerror": getattr(exc, "pgerror", None),
        "diag": (diag.sqlstate, diag.message_primary, diag.message_detail) if diag else None,
        "rowcount": rowcount,
        "query": cur.query if exc is None or diag else None,
        "statusmessage": cur.statusmessage,
        "committed": committed(admin, table),
        "transaction": conn.info.transaction_status,
        "status": conn.status,
        "closed": conn.closed,
    }


def each_way(dsn, admin, table, ways, autocommit, run):
    """The outcome of `run(how, conn)` for each way, every one from an empty
    table on a fresh connection. `run` gives (cursor, exception or None,
    rowcount, extra keys); what a batch that succeeded leaves is committed
    and read back as well."""
    seen = {}
    for how in ways:
        admin.cursor().execute(f"TRUNCATE {table}")
        conn = tolvar2.connect(dsn)
        try:
            conn.autocommit = autocommit
            cur, exc, rowcount, extra = run(how, conn)
            seen[how] = dict(outcome(admin, table, conn, cur, exc, rowcount), **extra)
            if exc is None:
                # What the transaction holds becomes visible at commit.
                conn.commit()
                seen[how]["after commit"] = committed(admin, table)
        finally:
            conn.close()
    return seen


INSERT = "INSERT INTO {t} (id, v) VALUES (%s, %s)"
CASES = {
    "all succeed": (INSERT, [(i, f"v{i}") for i in range(1, 8)]),
    "unique violation": (INSERT, [(1, "a"), (2, "b"), (1, "again"), (3, "c")]),
    "check violation": (INSERT, [(11, "a"), (12, "b"), (13, "c"), (14, "d")]),
    "division by zero": ("INSERT INTO {t} (id, v) VALUES (%s, (1 / %s)::text)",
                         [(1, 1), (2, 0), (3, 1)]),
    "first fails": (INSERT, [(13, "a"), (1, "b")]),
    "last fails": (INSERT, [(1, "a"), (13, "b")]),
    "argument cannot be adapted": (INSERT, [(1, "a"), (2, object()), (3, "c")]),
    "wrong argument count": (INSERT, [(1, "a"), (2,), (3, "c")]),
    "returning rows": ("INSERT INTO {t} (id, v) VALUES (%s, %s) RETURNING id, v",
                       [(1, "a"), (2, "b")]),
    "select counts": ("SELECT * FROM generate_series(1, %s)", [(3,), (0,), (4,)]),
    "with and values": ("WITH x AS (INSERT INTO {t} VALUES (%s, 'w') RETURNING id) "
                        "VALUES ((SELECT id FROM x))", [(5,), (6,)]),
}


@pytest.mark.parametrize("autocommit", [False, True], ids=["transaction", "autocommit"])
@pytest.mark.parametrize("case", list(CASES))
def test_executemany_as_the_loop(dsn, admin, table, case, autocommit):
    query, rows = CASES[case]
    query = query.format(t=table)
    seen = each_way(dsn, admin, table, ("loop", "pipelined", "plain"), autocommit,
                    lambda how, conn: (*run_batch(how, conn, query, rows), {}))
    assert seen["pipelined"] == seen["loop"]
    assert seen["plain"] == seen["loop"]


def test_deferred_constraint_fails_at_its_statement_in_autocommit(dsn, admin, table):
    # The check runs at COMMIT: in autocommit that ends each statement, so
    # the failing one is the second, as in the loop.
    admin.cursor().execute(f"ALTER TABLE {table} ADD CONSTRAINT uv UNIQUE (v) "
                           "DEFERRABLE INITIALLY DEFERRED")
    rows = [(1, "a"), (2, "b"), (3, "a"), (4, "c")]
    query = INSERT.format(t=table)
    seen = each_way(dsn, admin, table, ("loop", "pipelined"), True,
                    lambda how, conn: (*run_batch(how, conn, query, rows), {}))
    assert seen["pipelined"]["error"] is tolvar2.errors.UniqueViolation
    assert seen["pipelined"]["committed"] == [(1, "a"), (2, "b")]
    assert seen["pipelined"] == seen["loop"]


def test_executemany_outcomes_worth_knowing(dsn, admin, table):
    # The comparisons above hold something: spelled out for two cases.
    conn = tolvar2.connect(dsn)
    conn.autocommit = True
    cur = conn.cursor()
    with pytest.raises(tolvar2.errors.UniqueViolation) as e:
        cur.executemany(INSERT.format(t=table), [(1, "a"), (2, "b"), (1, "c"), (3, "d")])
    assert e.value.pgcode == "23505" and e.value.cursor is cur
    assert cur.query == f"INSERT INTO {table} (id, v) VALUES (1, 'c')".encode()
    assert committed(admin, table) == [(1, "a"), (2, "b")]
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    # The connection goes on as ever.
    cur.executemany(INSERT.format(t=table), [(4, "d"), (5, "e")])
    assert cur.rowcount == 2
    assert [r[0] for r in committed(admin, table)] == [1, 2, 4, 5]
    conn.close()

    conn = tolvar2.connect(dsn)
    cur = conn.cursor()
    with pytest.raises(tolvar2.errors.DivisionByZero):
        cur.executemany(f"INSERT INTO {table} (id, v) VALUES (%s, (1 / %s)::text)",
                        [(10, 1), (11, 0), (12, 1)])
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_INERROR
    with pytest.raises(tolvar2.errors.InFailedSqlTransaction):
        cur.execute("SELECT 1")
    conn.rollback()
    assert [r[0] for r in committed(admin, table)] == [1, 2, 4, 5]
    conn.close()


@pytest.mark.parametrize("autocommit", [False, True], ids=["transaction", "autocommit"])
def test_executemany_inside_an_open_block(dsn, admin, table, autocommit):
    # A transaction the program opened itself (BEGIN in autocommit, or a
    # `with conn` block) keeps the statements: nothing is committed under it.
    conn = tolvar2.connect(dsn)
    conn.autocommit = autocommit
    with conn:
        cur = conn.cursor()
        cur.executemany(INSERT.format(t=table), [(1, "a"), (2, "b")])
        assert committed(admin, table) == []
        assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_INTRANS
    assert committed(admin, table) == [(1, "a"), (2, "b")]
    conn.autocommit = True
    cur.execute("BEGIN")
    cur.executemany(INSERT.format(t=table), [(3, "c")])
    cur.execute("ROLLBACK")
    assert [r[0] for r in committed(admin, table)] == [1, 2]
    conn.close()


@pytest.mark.parametrize("autocommit", [False, True], ids=["transaction", "autocommit"])
def test_statements_the_pipeline_refuses_run_one_by_one(conn, admin, table, autocommit):
    conn.autocommit = autocommit
    cur = conn.cursor()
    # Several statements in one text: each runs, as execute() runs them.
    cur.executemany(f"INSERT INTO {table} VALUES (%s, 'x'); "
                    f"INSERT INTO {table} VALUES (%s + 100, 'y')", [(1, 1), (2, 2)])
    # An adapter's literal can bring a second statement too: that one alone
    # leaves the pipeline, the others stay in it.
    cur.executemany(f"INSERT INTO {table} (id) VALUES (%s)",
                    [(3,), (AsIs(f"4); INSERT INTO {table} (id) VALUES (5"),), (6,)])
    # Quotes, comments and dollar quotes hide their ';'.
    cur.executemany(f"INSERT INTO {table} VALUES (%s, $q$;$q$ || ';' || E'\\';' "
                    "/* ; */ || %s) -- ;\n;", [(7, "a;b"), (8, "c")])
    cur.execute(f"SELECT id, v FROM {table} WHERE id IN (7, 8) ORDER BY id")
    assert cur.fetchall() == [(7, ";;';a;b"), (8, ";;';c")]
    if autocommit:
        # Commands that refuse a transaction block still work.
        cur.executemany(f"VACUUM {table}", [None, None])
        cur.executemany(f"ANALYZE {table}", [None])
    # COPY needs its own method, as with execute().
    with pytest.raises(tolvar2.ProgrammingError):
        cur.executemany(f"COPY {table} TO STDOUT", [None])
    conn.rollback()
    if autocommit:
        assert [r[0] for r in committed(admin, table)] == [1, 2, 3, 4, 5, 6, 7, 8, 101, 102]


@pytest.mark.parametrize("sql, rows, error", [
    ("", [None], tolvar2.ProgrammingError),
    ("   ", [None], tolvar2.ProgrammingError),
    ("-- only a comment", [None], tolvar2.ProgrammingError),
    ("SELECT 'unterminated", [None], tolvar2.errors.SyntaxError),
    ("SELECT $1", [None], tolvar2.errors.UndefinedParameter),
    ("SELECT %s", [("a\x00b",)], ValueError),
])
def test_bad_statements_fail_as_with_execute(conn, sql, rows, error):
    cur = conn.cursor()
    with pytest.raises(error):
        cur.execute(sql, rows[0])
    conn.rollback()
    with pytest.raises(error):
        cur.executemany(sql, rows)
    conn.rollback()
    cur.executemany("SELECT 1", [None])
    assert cur.rowcount == 1


def test_big_batch_never_deadlocks(conn, svcconn, table):
    # Wide rows both ways: the answers fill the socket while statements are
    # still being sent.
    wide = "x" * 1500
    rows = ((i, wide) for i in range(100, 50_100))
    done = {}

    def work():
        try:
            cur = conn.cursor()
            cur.executemany(f"INSERT INTO {table} VALUES (%s, %s) RETURNING v", rows)
            done["rowcount"] = cur.rowcount
        except Exception as e:
            done["error"] = e

    pid = conn.info.backend_pid
    t = threading.Thread(target=work, daemon=True)
    t.start()
    t.join(TIMEOUT * 3)
    if t.is_alive():
        svcconn.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
        t.join(TIMEOUT)
        pytest.fail("executemany of a big batch did not finish")
    assert done == {"rowcount": 50_000}
    cur = conn.cursor()
    cur.execute(f"SELECT count(*), min(length(v)) FROM {table}")
    assert cur.fetchone() == (50_000, 1500)


@pytest.mark.sanitize
@pytest.mark.parametrize("autocommit", [False, True], ids=["transaction", "autocommit"])
def test_backend_terminated_mid_batch(dsn, svcconn, table, autocommit):
    conn = tolvar2.connect(dsn)
    conn.autocommit = autocommit
    pid = conn.info.backend_pid
    rows = [(1,)] + [(0,)] * 2000
    result = {}

    def work():
        try:
            conn.cursor().executemany("SELECT pg_sleep(%s)", rows)
        except Exception as e:
            result["error"] = e

    t = threading.Thread(target=work, daemon=True)
    t.start()
    scur = svcconn.cursor()
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        scur.execute("SELECT wait_event FROM pg_stat_activity WHERE pid = %s", (pid,))
        row = scur.fetchone()
        if row and row[0] == "PgSleep":
            break
        time.sleep(0.02)
    scur.execute("SELECT pg_terminate_backend(%s)", (pid,))
    t.join(TIMEOUT)
    assert not t.is_alive(), "executemany hung on a terminated backend"
    assert isinstance(result.get("error"), tolvar2.OperationalError)
    assert conn.closed == 2
    with pytest.raises(tolvar2.InterfaceError):
        conn.cursor().executemany("SELECT 1", [None])
    conn.close()


def test_green_connections_keep_their_path(conn, admin, table):
    calls = []

    def wait(c):
        calls.append(c)
        extras.wait_select(c)

    extensions.set_wait_callback(wait)
    try:
        cur = conn.cursor()
        cur.executemany(INSERT.format(t=table), [(1, "a"), (2, "b"), (3, "c")])
        assert cur.rowcount == 3
        with pytest.raises(tolvar2.errors.UniqueViolation):
            cur.executemany(INSERT.format(t=table), [(4, "d"), (4, "e")])
        conn.rollback()
        cur.executemany(INSERT.format(t=table), [(5, "e")])
        conn.commit()
    finally:
        extensions.set_wait_callback(None)
    # Every statement went through the wait callback.
    assert len(calls) >= 7
    assert committed(admin, table) == [(5, "e")]


class SourceFailed(Exception):
    pass


def failing_source(rows):
    yield from rows
    raise SourceFailed("no more arguments")


ONE_BY_ONE_TEXT = "INSERT INTO {t} VALUES (%s, %s); INSERT INTO {t} VALUES (%s + 100, %s)"


@pytest.mark.parametrize("way, query, rows", [
    ("pipelined", INSERT, [(1, "a"), (2, "b")]),
    ("pipelined", INSERT, []),
    ("subclass", INSERT, [(1, "a"), (2, "b")]),
    ("green", INSERT, [(1, "a"), (2, "b")]),
    # Two statements in one text leave the pipeline; each set counts 1, the
    # count of its last statement.
    ("pipelined", ONE_BY_ONE_TEXT, [(1, "a", 1, "a"), (2, "b", 2, "b")]),
    # One set in the pipeline, then one that runs on its own.
    ("pipelined", INSERT, [(1, "a"), (AsIs(f"2, 'b'); SELECT (1"), AsIs("1"))]),
], ids=["pipelined", "nothing ran", "subclass", "green", "two statements", "mixed"])
def test_executemany_source_raising_keeps_the_total(conn, table, way, query, rows):
    # The sets that ran are counted, as when the source simply ends; the
    # source's own exception is raised.
    cur = conn.cursor(cursor_factory=OneByOne if way == "subclass" else None)
    if way == "green":
        extensions.set_wait_callback(extras.wait_select)
    try:
        with pytest.raises(SourceFailed):
            cur.executemany(query.format(t=table), failing_source(rows))
    finally:
        extensions.set_wait_callback(None)
    assert cur.rowcount == len(rows)
    cur.execute(f"SELECT count(*) FROM {table} WHERE id < 100")
    assert cur.fetchone() == (len(rows),)


def test_replication_connections_run_one_by_one(dsn, require_local_server):
    # A walsender refuses the extended protocol the pipeline speaks.
    require_local_server("a replication connection")
    rconn = tolvar2.connect(dsn, connection_factory=extras.LogicalReplicationConnection)
    try:
        cur = rconn.cursor()
        cur.executemany("SELECT %s", [(1,), (2,), (3,)])
        assert cur.rowcount == 3
    finally:
        rconn.close()


def test_async_connections_refuse_batches(dsn):
    aconn = tolvar2.connect(dsn, async_=True)
    try:
        extras.wait_select(aconn)
        cur = aconn.cursor()
        for call in (lambda: cur.executemany("SELECT 1", [None]),
                     lambda: cur._pipeline([b"SELECT 1"])):
            with pytest.raises(tolvar2.ProgrammingError, match="asynchronous mode"):
                call()
    finally:
        aconn.close()


def test_adapter_closing_the_connection(conn, table):
    # Python code run while a page is formatted may close the connection:
    # the batch stops with an error, nothing crashes.
    class Closing:
        def __conform__(self, proto):
            return self

        def getquoted(self):
            conn.close()
            return b"1"

    cur = conn.cursor()
    with pytest.raises(tolvar2.InterfaceError):
        cur.executemany(f"INSERT INTO {table} (id) VALUES (%s)",
                        [(i,) for i in range(100, 300)] + [(Closing(),)] + [(1000,)])
    assert conn.closed


def test_adapter_using_the_connection_mid_batch(conn, table):
    # Another statement on the same connection while the pipeline is open
    # is refused by libpq; the batch ends cleanly and the connection works.
    class Nested:
        def __conform__(self, proto):
            return self

        def getquoted(self):
            conn.cursor().execute("SELECT 1")
            return b"1"

    cur = conn.cursor()
    with pytest.raises(tolvar2.OperationalError):
        cur.executemany(f"INSERT INTO {table} (id) VALUES (%s)",
                        [(i,) for i in range(200, 400)] + [(Nested(),)])
    assert not conn.closed
    conn.rollback()
    cur.execute("SELECT 42")
    assert cur.fetchone() == (42,)


# ---------------------------------------------------------------------------
# execute_batch and execute_values


def run_helper(how, conn, helper, query, rows, **kw):
    cur = conn.cursor(cursor_factory=OneByOne if how == "plain" else None)
    try:
        got = helper(cur, query, rows, **kw)
    except Exception as e:
        return cur, e, None
    return cur, None, got


HELPER_CASES = {
    "batch ok": (extras.execute_batch, INSERT, [(i, str(i)) for i in range(1, 12)], 4),
    "batch fails in page 2": (extras.execute_batch, INSERT,
                              [(i, str(i)) for i in range(1, 12)] + [(13, "x"), (20, "y")], 5),
    "batch cannot adapt in page 2": (extras.execute_batch, INSERT,
                                     [(1, "a"), (2, "b"), (3, "c"), (4, "d"), (5, object()),
                                      (6, "f")], 3),
    "values ok": (extras.execute_values, "INSERT INTO {t} (id, v) VALUES %s",
                  [(i, str(i)) for i in range(1, 12)], 4),
    "values fails in page 2": (extras.execute_values, "INSERT INTO {t} (id, v) VALUES %s",
                               [(i, str(i)) for i in range(8, 20)], 4),
}


@pytest.mark.parametrize("autocommit", [False, True], ids=["transaction", "autocommit"])
@pytest.mark.parametrize("case", list(HELPER_CASES))
def test_helpers_as_through_execute(dsn, admin, table, case, autocommit):
    helper, query, rows, page_size = HELPER_CASES[case]
    query = query.format(t=table)

    def run(how, conn):
        cur, exc, got = run_helper(how, conn, helper, query, rows, page_size=page_size)
        return cur, exc, cur.rowcount if not exc else None, {"returned": got}

    # "plain": the cursor class redefines execute(), so the helpers go
    # through it page by page, the way they always did.
    seen = each_way(dsn, admin, table, ("plain", "pipelined"), autocommit, run)
    # Joined with ';' a page is one text: cur.query differs, nothing else.
    for got in seen.values():
        del got["query"]
    assert seen["pipelined"] == seen["plain"]


def test_execute_values_fetch_pipelined(conn, table):
    cur = conn.cursor()
    got = extras.execute_values(cur, f"INSERT INTO {table} (id, v) VALUES %s RETURNING id",
                                [(i, "x") for i in range(100, 350)], fetch=True)
    assert got == [(i,) for i in range(100, 350)]
    assert cur.rowcount == 50
    cur = conn.cursor(cursor_factory=extras.RealDictCursor)
    got = extras.execute_values(cur, "SELECT * FROM (VALUES %s) AS t (a)",
                                [(i,) for i in range(5)], page_size=2, fetch=True)
    assert got == [{"a": i} for i in range(5)]


def test_execute_batch_leaves_the_last_rows(conn):
    cur = conn.cursor()
    extras.execute_batch(cur, "SELECT %s, generate_series(1, %s)", [("a", 1), ("b", 2)])
    assert cur.fetchall() == [("b", 1), ("b", 2)]
    assert cur.rowcount == 2


# Every way a batch may run, each from every state a connection may be in
# when it starts. libpq carries the single-row mode of a query sent before
# the pipeline into its first statement: a row-returning batch inside an
# open transaction once failed after every statement had run.
def batch_then_fetch(cur, t):
    """execute_batch returns nothing: the last page's rows stay on the cursor."""
    extras.execute_batch(cur, f"INSERT INTO {t} (id, v) VALUES (%s, 'x') RETURNING id",
                         [(i,) for i in range(1, 6)], page_size=2)
    return cur.fetchall()


BATCH_PATHS = {
    # name: (run(cur, table), what it returns, rowcount, rows left in the table)
    "executemany select": (
        lambda cur, t: cur.executemany("SELECT %s", [(1,), (2,), (3,)]), None, 3, []),
    "executemany insert returning": (
        lambda cur, t: cur.executemany(
            f"INSERT INTO {t} (id, v) VALUES (%s, %s) RETURNING id",
            [(1, "a"), (2, "b"), (3, "c")]), None, 3, [1, 2, 3]),
    "execute_batch returning": (batch_then_fetch, [(5,)], 1, [1, 2, 3, 4, 5]),
    "execute_values": (
        lambda cur, t: extras.execute_values(
            cur, f"INSERT INTO {t} (id, v) VALUES %s RETURNING id",
            [(i, "x") for i in range(1, 6)], page_size=2), None, 1, [1, 2, 3, 4, 5]),
    "execute_values fetch": (
        lambda cur, t: extras.execute_values(
            cur, f"INSERT INTO {t} (id, v) VALUES %s RETURNING id",
            [(i, "x") for i in range(1, 6)], page_size=2, fetch=True),
        [(i,) for i in range(1, 6)], 1, [1, 2, 3, 4, 5]),
}


def start_in(conn, state):
    """Leaves `conn` in `state` before the batch."""
    if state == "autocommit":
        conn.autocommit = True
    elif state == "in a transaction":
        conn.cursor().execute("SELECT 1")
    elif state == "after a rolled back error":
        with pytest.raises(tolvar2.errors.DivisionByZero):
            conn.cursor().execute("SELECT 1 / 0")
        conn.rollback()


@pytest.mark.parametrize("state", ["idle", "in a transaction", "autocommit",
                                   "after a rolled back error"])
@pytest.mark.parametrize("way", ["pipelined", "one by one"])
@pytest.mark.parametrize("path", list(BATCH_PATHS))
def test_batches_from_every_state(dsn, admin, table, path, way, state):
    run, returns, rowcount, ids = BATCH_PATHS[path]
    c = tolvar2.connect(dsn)
    try:
        start_in(c, state)
        cur = c.cursor(cursor_factory=OneByOne if way == "one by one" else None)
        # Twice: a second batch right after the first starts from its state.
        for _ in range(2):
            assert run(cur, table) == returns
            assert cur.rowcount == rowcount
            if ids:
                cur.execute(f"SELECT id FROM {table} ORDER BY id")
                assert [r[0] for r in cur.fetchall()] == ids
                cur.execute(f"DELETE FROM {table}")
        expected_status = (extensions.TRANSACTION_STATUS_IDLE if state == "autocommit"
                           else extensions.TRANSACTION_STATUS_INTRANS)
        assert c.info.transaction_status == expected_status
        # What is left committed: the second run's rows, deleted again.
        run(cur, table)
        c.commit()
        assert [r[0] for r in committed(admin, table)] == ids
    finally:
        c.close()
