"""COPY: cursor.copy_from, copy_to and copy_expert."""

import hashlib
import inspect
import io
import threading
import time

import pytest

import tolvar2
from tolvar2 import errors, extensions, sql

ROWS = "1\tone\n2\t\\N\n3\tthree\n"


@pytest.fixture
def table(conn, svcconn):
    """A committed table copy_t (id int, name text), empty; dropped afterwards.

    Committed, so that svcconn sees what `conn` committed and nothing else."""
    svcconn.autocommit = True
    s = svcconn.cursor()
    s.execute("DROP TABLE IF EXISTS copy_t")
    s.execute("CREATE TABLE copy_t (id int, name text)")
    yield "copy_t"
    if not conn.closed:
        conn.rollback()
    s.execute("DROP TABLE IF EXISTS copy_t")


def committed(svcconn, table="copy_t"):
    """The rows of `table` that are committed, as another session sees them."""
    cur = svcconn.cursor()
    cur.execute(f"SELECT id, name FROM {table} ORDER BY id")
    return cur.fetchall()


def rows(conn, table="copy_t"):
    cur = conn.cursor()
    cur.execute(f"SELECT id, name FROM {table} ORDER BY id")
    return cur.fetchall()


def assert_usable(conn):
    """The connection left the COPY: a new statement runs on it."""
    assert conn.closed == 0
    cur = conn.cursor()
    cur.execute("SELECT 42")
    assert cur.fetchone() == (42,)


class Reader:
    """A file whose read() records its sizes and plays a script of answers."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.sizes = []

    def read(self, size):
        self.sizes.append(size)
        if not self.answers:
            return b""
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


class Writer:
    """A file whose write() records what it gets and can fail at call n."""

    def __init__(self, fail_at=None, exc=None):
        self.got = []
        self.fail_at = fail_at
        self.exc = exc or RuntimeError("disk full")

    def write(self, data):
        if len(self.got) + 1 == self.fail_at:
            raise self.exc
        self.got.append(data)


class TextWriter(Writer, io.TextIOBase):
    """The same, known as a text file by its class."""


# ---------------------------------------------------------------------------
# The main paths

@pytest.mark.parametrize("make_file", [
    lambda: io.StringIO(ROWS),
    lambda: io.BytesIO(ROWS.encode()),
], ids=["text", "bytes"])
def test_copy_from(conn, table, make_file):
    cur = conn.cursor()
    assert cur.copy_from(make_file(), table) is None
    assert cur.rowcount == 3
    assert cur.statusmessage == "COPY 3"
    assert cur.query == (b'COPY "copy_t" FROM stdin WITH DELIMITER AS \'\t\' '
                         b"NULL AS '\\N'")
    assert rows(conn) == [(1, "one"), (2, None), (3, "three")]


def test_copy_from_sends_chunks_of_size_unsplit(conn, table):
    data = b"".join(b"%d\tname %d\n" % (i, i) for i in range(1000))
    f = io.BytesIO(data)
    sizes = []
    chunks = []
    real_read = f.read

    def read(size):
        sizes.append(size)
        chunk = real_read(size)
        chunks.append(chunk)
        return chunk

    f.read = read
    cur = conn.cursor()
    cur.copy_from(f, table, size=100)
    # Chunks of `size` bytes, rows cut anywhere, until read() gives b"".
    assert set(sizes) == {100}
    assert len(chunks) == -(-len(data) // 100) + 1 and chunks[-1] == b""
    assert cur.rowcount == 1000
    cur.execute("SELECT count(*), sum(id), sum(length(name)) FROM copy_t")
    assert cur.fetchone() == (1000, sum(range(1000)), sum(len(f"name {i}") for i in range(1000)))


def test_copy_from_read_all_at_once(conn, table):
    cur = conn.cursor()
    f = Reader(ROWS.encode())
    cur.copy_from(f, table, size=-1)
    assert f.sizes == [-1, -1]
    assert cur.rowcount == 3


def test_copy_from_file_on_disk(conn, table, tmp_path):
    path = tmp_path / "rows.tsv"
    text = "".join(f"{i}\tnamé {i}\n" for i in range(5000))
    path.write_text(text, encoding="utf-8")
    cur = conn.cursor()
    with open(path, encoding="utf-8") as f:
        cur.copy_from(f, table)
    cur.execute("SELECT count(*), md5(string_agg(id || E'\\t' || name, E'\\n' ORDER BY id)"
                " || E'\\n') FROM copy_t")
    assert cur.fetchone() == (5000, hashlib.md5(text.encode()).hexdigest())


def test_copy_from_options(conn, table):
    conn.cursor().execute("ALTER TABLE copy_t ADD COLUMN extra text DEFAULT 'd'")
    cur = conn.cursor()
    cur.copy_from(io.StringIO("a|10\nNULL|20\n"), table, sep="|", null="NULL",
                  columns=("name", "id"))
    assert cur.query == (b'COPY "copy_t"("name","id") FROM stdin WITH DELIMITER AS \'|\' '
                         b"NULL AS 'NULL'")
    cur.execute("SELECT id, name, extra FROM copy_t ORDER BY id")
    assert cur.fetchall() == [(10, "a", "d"), (20, None, "d")]


def test_copy_to(conn, table):
    cur = conn.cursor()
    cur.copy_from(io.StringIO(ROWS), table)
    # A text file is recognised by its class, not by what it accepts.
    text, binary = TextWriter(), Writer()
    cur.copy_to(text, table)
    assert cur.rowcount == 3 and cur.statusmessage == "COPY 3"
    assert text.got == ["1\tone\n", "2\t\\N\n", "3\tthree\n"]  # one write() per row
    cur.copy_to(binary, table)
    assert binary.got == [b"1\tone\n", b"2\t\\N\n", b"3\tthree\n"]


def test_copy_to_options(conn, table):
    cur = conn.cursor()
    cur.copy_from(io.StringIO(ROWS), table)
    f = io.StringIO()
    cur.copy_to(f, table, sep=",", null="(none)", columns=["name", "id"])
    assert cur.query == (b'COPY "copy_t"("name","id") TO stdout WITH DELIMITER AS \',\' '
                         b"NULL AS '(none)'")
    assert f.getvalue() == "one,1\n(none),2\nthree,3\n"


def test_statement_quoting(conn):
    cur = conn.cursor()
    cur.execute('CREATE TEMP TABLE "we""ird t" ("c o""l" text, "Other" int)')
    # The table name is one identifier, quotes and all; so are the columns.
    cur.copy_from(io.StringIO("x'y\\\\z\t1\n"), 'we"ird t', columns=['c o"l', "Other"],
                  null="it's")
    assert cur.query == (b'COPY "we""ird t"("c o""l","Other") FROM stdin WITH DELIMITER AS '
                         b"'\t' NULL AS 'it''s'")
    f = io.StringIO()
    cur.copy_to(f, 'we"ird t')
    assert f.getvalue() == "x'y\\\\z\t1\n"
    # A dotted name is not split into schema and table.
    with pytest.raises(errors.UndefinedTable, match='"pg_catalog.pg_class"'):
        cur.copy_to(io.StringIO(), "pg_catalog.pg_class")


def test_empty_column_list_means_all_columns(conn, table):
    cur = conn.cursor()
    cur.copy_from(io.StringIO(ROWS), table, columns=[])
    assert b'"copy_t" FROM' in cur.query
    assert cur.rowcount == 3


@pytest.mark.parametrize("statement", [
    "COPY copy_t TO STDOUT",
    b"COPY copy_t TO STDOUT",
    sql.SQL("COPY ") + sql.SQL("copy_t") + sql.SQL(" TO STDOUT"),
])
def test_copy_expert_to(conn, table, statement):
    cur = conn.cursor()
    cur.copy_from(io.StringIO(ROWS), table)
    f = io.StringIO()
    cur.copy_expert(statement, f)
    assert f.getvalue() == ROWS
    assert cur.rowcount == 3
    assert cur.query == b"COPY copy_t TO STDOUT"


def test_copy_expert_from_with_options(conn, table):
    cur = conn.cursor()
    cur.copy_expert("COPY copy_t (name, id) FROM STDIN WITH (FORMAT csv, HEADER true)",
                    io.StringIO('name,id\n"a, b",1\n,2\n'), size=4)
    assert cur.rowcount == 2
    assert rows(conn) == [(1, "a, b"), (2, None)]


def test_binary_format_round_trip(conn, table):
    cur = conn.cursor()
    cur.execute("INSERT INTO copy_t SELECT g, md5(g::text) FROM generate_series(1, 2000) g")
    buf = io.BytesIO()
    cur.copy_expert("COPY copy_t TO STDOUT (FORMAT binary)", buf)
    assert buf.getvalue().startswith(b"PGCOPY\n\xff\r\n\x00")
    cur.execute("CREATE TEMP TABLE copy_t2 (LIKE copy_t)")
    buf.seek(0)
    cur.copy_expert("COPY copy_t2 FROM STDIN (FORMAT binary)", buf, size=1000)
    assert cur.rowcount == 2000
    cur.execute("SELECT count(*) FROM (SELECT * FROM copy_t EXCEPT SELECT * FROM copy_t2) d")
    assert cur.fetchone() == (0,)


def test_several_copy_statements_share_the_file(conn, table):
    cur = conn.cursor()
    cur.copy_from(io.StringIO(ROWS), table)
    f = io.StringIO()
    cur.copy_expert("COPY (SELECT 1) TO STDOUT; COPY (SELECT 'two') TO STDOUT", f)
    assert f.getvalue() == "1\ntwo\n"
    # The second COPY FROM finds the file at its end.
    cur.copy_expert("COPY copy_t FROM STDIN; COPY copy_t FROM STDIN", io.StringIO("4\tx\n"))
    assert cur.rowcount == 0 and cur.statusmessage == "COPY 0"
    assert len(rows(conn)) == 4


def test_large_round_trip(conn, table):
    cur = conn.cursor()
    cur.execute("INSERT INTO copy_t SELECT g, repeat(md5(g::text), g % 5) "
                "FROM generate_series(1, 100000) g")
    out = io.BytesIO()
    cur.copy_to(out, table)
    assert cur.rowcount == 100000
    # COPY TO gives the rows in the table's physical order.
    cur.execute("SELECT md5(string_agg(id || E'\\t' || name, E'\\n' ORDER BY ctid) || E'\\n') "
                "FROM copy_t")
    assert hashlib.md5(out.getvalue()).hexdigest() == cur.fetchone()[0]
    cur.execute("TRUNCATE copy_t")
    out.seek(0)
    cur.copy_from(out, table)
    assert cur.rowcount == 100000


def test_text_in_the_connection_encoding(conn, table):
    conn.set_client_encoding("LATIN1")
    cur = conn.cursor()
    cur.copy_from(io.StringIO("1\tcafé\n"), table)
    cur.copy_from(io.BytesIO("2\tnaïve\n".encode("latin-1")), table)  # bytes go as they are
    out_text, out_bytes = io.StringIO(), io.BytesIO()
    cur.copy_to(out_text, table)
    cur.copy_to(out_bytes, table)
    assert out_text.getvalue() == "1\tcafé\n2\tnaïve\n"
    assert out_bytes.getvalue() == "1\tcafé\n2\tnaïve\n".encode("latin-1")


def test_signatures():
    cur = extensions.cursor
    assert str(inspect.signature(cur.copy_from)) == (
        "(self, /, file, table, sep='\\t', null='\\\\N', size=8192, columns=None)")
    assert str(inspect.signature(cur.copy_to)) == (
        "(self, /, file, table, sep='\\t', null='\\\\N', columns=None)")
    assert str(inspect.signature(cur.copy_expert)) == "(self, /, sql, file, size=8192)"
    assert cur.copy_from.__doc__.startswith(
        "copy_from(file, table, sep='\\t', null='\\\\N', size=8192, columns=None) -- "
        "Copy table from file.")
    assert cur.copy_expert.__doc__.startswith(
        "copy_expert(sql, file, size=8192) -- Submit a user-composed COPY statement.\n"
        "`file` must be an open, readable file for COPY FROM")


# ---------------------------------------------------------------------------
# Refusals before anything is sent

class NoFile:
    pass


@pytest.mark.sanitize
@pytest.mark.parametrize("call,exc,message", [
    (lambda c: c.copy_from(NoFile(), "copy_t"), TypeError,
     "argument 1 must have a .read() method"),
    (lambda c: c.copy_to(NoFile(), "copy_t"), TypeError,
     "argument 1 must have a .write() method"),
    (lambda c: c.copy_expert("COPY copy_t TO STDOUT", NoFile()), TypeError,
     "file must be a readable file-like object for COPY FROM; a writable file-like "
     "object for COPY TO."),
    (lambda c: c.copy_from(io.StringIO(), "copy_t", size="8192"), TypeError, None),
    (lambda c: c.copy_expert("COPY copy_t FROM STDIN", io.StringIO(), size=1.5), TypeError,
     None),
    (lambda c: c.copy_from(io.StringIO(ROWS), "copy_t", size=0), ValueError,
     "size must not be 0: read(0) returns no data"),
    (lambda c: c.copy_from(io.StringIO(), "copy_t", columns=[1]), TypeError,
     "Expected bytes or unicode string, got int instead"),
    (lambda c: c.copy_from(io.StringIO(), "copy_t", columns=["a\0b"]), ValueError,
     "A column name cannot contain NUL (0x00) characters."),
    (lambda c: c.copy_from(io.StringIO(), "copy_t", columns=42), TypeError, None),
    (lambda c: c.copy_expert("", io.StringIO()), tolvar2.ProgrammingError,
     "can't execute an empty query"),
    (lambda c: c.copy_expert(42, io.StringIO()), TypeError,
     "argument 1 must be a string or unicode object: got int instead"),
    (lambda c: c.copy_expert("COPY copy_t TO STDOUT\0x", io.StringIO()), ValueError,
     "A query cannot contain NUL (0x00) characters."),
])
def test_bad_arguments_send_nothing(conn, table, call, exc, message):
    cur = conn.cursor()
    with pytest.raises(exc) as info:
        call(cur)
    if message is not None:
        assert str(info.value) == message
    # Not even the transaction was begun.
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    assert_usable(conn)


@pytest.mark.sanitize
@pytest.mark.parametrize("method,call", [
    ("copy_from", lambda c: c.copy_from(io.StringIO(), "t")),
    ("copy_to", lambda c: c.copy_to(io.StringIO(), "t")),
    ("copy_expert", lambda c: c.copy_expert("COPY t TO STDOUT", io.StringIO())),
])
def test_closed_and_asynchronous(conn, dsn, method, call):
    cur = conn.cursor()
    cur.close()
    with pytest.raises(tolvar2.InterfaceError, match="^cursor already closed$"):
        call(cur)
    cur = conn.cursor()
    conn.close()
    with pytest.raises(tolvar2.InterfaceError, match="^cursor already closed$"):
        call(cur)
    aconn = tolvar2.connect(dsn, async_=1)
    try:
        with pytest.raises(tolvar2.ProgrammingError) as info:
            call(extensions.cursor(aconn))
        assert str(info.value) == f"{method} cannot be used in asynchronous mode"
    finally:
        aconn.close()


# ---------------------------------------------------------------------------
# A COPY that cannot move its data is ended, and the connection stays usable

@pytest.mark.sanitize
@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize("direction,run,exc,message", [
    ("from", lambda c: c.execute("COPY copy_t FROM STDIN"), tolvar2.ProgrammingError,
     "can't execute COPY FROM: use the copy_from() method instead"),
    ("to", lambda c: c.execute("COPY (SELECT generate_series(1, 100000)) TO STDOUT"),
     tolvar2.ProgrammingError, "can't execute COPY TO: use the copy_to() method instead"),
    ("from", lambda c: c.copy_expert("COPY copy_t FROM STDIN", Writer()), AttributeError,
     "'Writer' object has no attribute 'read'"),
    ("to", lambda c: c.copy_expert("COPY (SELECT generate_series(1, 100000)) TO STDOUT",
                                   Reader()), AttributeError,
     "'Reader' object has no attribute 'write'"),
])
def test_copy_without_a_usable_file_is_ended(conn, svcconn, table, autocommit, direction, run,
                                             exc, message):
    conn.autocommit = autocommit
    cur = conn.cursor()
    cur.execute("INSERT INTO copy_t VALUES (1, 'kept')")
    with pytest.raises(exc) as info:
        run(cur)
    assert str(info.value) == message
    assert conn.closed == 0
    if not autocommit and conn.info.transaction_status == extensions.TRANSACTION_STATUS_INERROR:
        # An aborted COPY FROM fails the transaction, as any failed statement does.
        conn.rollback()
    assert conn.info.transaction_status in (extensions.TRANSACTION_STATUS_IDLE,
                                            extensions.TRANSACTION_STATUS_INTRANS)
    assert_usable(conn)
    conn.commit()
    # The COPY TO was drained: it did not fail the transaction.
    assert committed(svcconn) == ([(1, "kept")] if autocommit or direction == "to" else [])


def test_prepared_two_phase_transaction_refuses_copy(conn, require_local_server):
    require_local_server("prepared transactions need max_prepared_transactions")
    conn.tpc_begin(conn.xid(1, "copy-refused", ""))
    conn.tpc_prepare()
    try:
        cur = conn.cursor()
        for method, call in [("copy_from", lambda: cur.copy_from(io.StringIO(), "t")),
                             ("copy_to", lambda: cur.copy_to(io.StringIO(), "t")),
                             ("copy_expert", lambda: cur.copy_expert("COPY t TO STDOUT",
                                                                     io.StringIO()))]:
            with pytest.raises(tolvar2.ProgrammingError) as info:
                call()
            assert str(info.value) == (
                f"{method} cannot be used with a prepared two-phase transaction")
    finally:
        conn.tpc_rollback()


# ---------------------------------------------------------------------------
# Bad input aborts the COPY and keeps the data intact

CHUNK = "10\tfirst\n11\tsecond\n"


@pytest.mark.sanitize
@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize("answers,message,cause", [
    ((CHUNK, ValueError("bad data X")), "error in .read() call: ValueError bad data X",
     ValueError),
    ((CHUNK.encode(), 42), "error in .read() call", None),
    ((CHUNK, "12\t\udcff\n"), "error in .read() call: UnicodeEncodeError 'utf-8' codec "
     "can't encode character '\\udcff'", UnicodeEncodeError),
    ((CHUNK, ["a list"]), "error in .read() call", None),
])
def test_bad_read_aborts_the_copy(conn, svcconn, table, autocommit, answers, message, cause):
    conn.autocommit = autocommit
    f = Reader(*answers)
    cur = conn.cursor()
    with pytest.raises(errors.QueryCanceled) as info:
        cur.copy_from(f, table)
    e = info.value
    assert e.pgcode == "57014"
    assert isinstance(e, tolvar2.extensions.QueryCanceledError)
    assert e.pgerror.startswith(f"ERROR:  COPY from stdin failed: {message}")
    assert e.cursor is cur
    if cause is None:
        assert e.__cause__ is None
    else:
        assert type(e.__cause__) is cause
    assert len(f.sizes) == 2  # nothing read after the failure
    assert cur.rowcount == -1
    # No row of the aborted COPY was kept, even the ones sent before.
    assert conn.closed == 0
    if not autocommit:
        conn.rollback()
    assert committed(svcconn) == []
    assert rows(conn) == []
    assert_usable(conn)


@pytest.mark.sanitize
def test_unencodable_text_in_the_connection_encoding(conn, table):
    conn.set_client_encoding("LATIN1")
    with pytest.raises(errors.QueryCanceled, match="UnicodeEncodeError 'latin-1' codec"):
        conn.cursor().copy_from(Reader("1\ta\n", "2\t€\n"), table)
    conn.rollback()
    assert rows(conn) == []


@pytest.mark.sanitize
def test_long_failure_message_is_cut_cleanly(conn, table):
    # The message sent to the server is cut to its limit on a character boundary.
    with pytest.raises(errors.QueryCanceled) as info:
        conn.cursor().copy_from(Reader(ValueError("é" * 2000)), table)
    text = info.value.pgerror.split("failed: ", 1)[1].split("\n")[0]
    assert text.startswith("error in .read() call: ValueError éé") and len(text.encode()) < 1024
    conn.rollback()
    assert_usable(conn)


@pytest.mark.sanitize
def test_interrupt_in_read_is_raised_as_itself(conn, svcconn, table):
    conn.autocommit = True
    with pytest.raises(KeyboardInterrupt):
        conn.cursor().copy_from(Reader(CHUNK, KeyboardInterrupt()), table)
    assert committed(svcconn) == []
    assert_usable(conn)


@pytest.mark.sanitize
def test_bad_row_from_the_server(conn, table):
    cur = conn.cursor()
    with pytest.raises(errors.InvalidTextRepresentation) as info:
        cur.copy_from(io.StringIO("1\ta\nx\tb\n"), table)
    assert info.value.cursor is cur
    assert "COPY copy_t, line 2" in info.value.pgerror
    conn.rollback()
    assert rows(conn) == []
    assert_usable(conn)


@pytest.mark.sanitize
@pytest.mark.parametrize("text", [False, True])
def test_failing_write_stops_cleanly(conn, table, text):
    cur = conn.cursor()
    cur.execute("INSERT INTO copy_t SELECT g, 'n' || g FROM generate_series(1, 50000) g")
    f = (TextWriter if text else Writer)(fail_at=3)
    with pytest.raises(RuntimeError, match="^disk full$"):
        cur.copy_to(f, table)
    assert f.got == (["1\tn1\n", "2\tn2\n"] if text else [b"1\tn1\n", b"2\tn2\n"])
    assert cur.rowcount == -1
    # The transaction goes on: the table is still there with its rows.
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_INTRANS
    cur.execute("SELECT count(*) FROM copy_t")
    assert cur.fetchone() == (50000,)


@pytest.mark.sanitize
def test_undecodable_row_stops_cleanly(conn):
    # No conversion by the server: the UTF-8 bytes of é reach the ASCII codec.
    conn.set_client_encoding("SQL_ASCII")
    f = io.StringIO()
    with pytest.raises(UnicodeDecodeError):
        conn.cursor().copy_expert(b"COPY (VALUES ('a'), ('\xc3\xa9'), ('b')) TO STDOUT", f)
    assert f.getvalue() == "a\n"
    assert_usable(conn)


@pytest.mark.sanitize
def test_failure_then_more_copy_statements(conn, table):
    cur = conn.cursor()
    f = Writer(fail_at=1)
    with pytest.raises(RuntimeError):
        cur.copy_expert("COPY (SELECT 1) TO STDOUT; COPY (SELECT 2) TO STDOUT; "
                        "COPY copy_t FROM STDIN", f)
    # The following COPY statements ran without the file, and were ended.
    assert f.got == []
    conn.rollback()
    assert_usable(conn)


# ---------------------------------------------------------------------------
# Faults and concurrent use

# What the COPY's own file may try on the connection: the COPY holds it for
# its whole length, so each is refused at once instead of waiting forever.
OWN_THREAD_OPERATIONS = {
    "execute": lambda c: c.cursor().execute("SELECT 1"),
    "executemany": lambda c: c.cursor().executemany(
        "INSERT INTO own_t VALUES (%s, 'x')", [(1,), (2,)]),
    "named cursor": lambda c: c.cursor("own_named").execute("SELECT 1"),
    "another COPY": lambda c: c.cursor().copy_from(io.StringIO(ROWS), "own_t"),
    "commit": lambda c: c.commit(),
    "rollback": lambda c: c.rollback(),
    "reset": lambda c: c.reset(),
    "set_client_encoding": lambda c: c.set_client_encoding("LATIN1"),
    "large object": lambda c: c.lobject(),
}


@pytest.mark.sanitize
@pytest.mark.parametrize("op", list(OWN_THREAD_OPERATIONS))
def test_file_using_the_same_connection_is_refused_not_deadlocked(conn, op):
    attempt = OWN_THREAD_OPERATIONS[op]
    cur = conn.cursor()
    # Temporary: a connection left broken holds no lock on a shared table.
    cur.execute("CREATE TEMP TABLE own_t (id int, name text)")
    outcome = []

    class Nosy(Writer):
        def write(self, data):
            try:
                attempt(conn)
            except tolvar2.ProgrammingError as e:
                outcome.append(str(e))
            self.got.append(data)

    def run():
        cur.copy_from(io.StringIO(ROWS), "own_t")
        f = Nosy()
        cur.copy_to(f, "own_t")
        outcome.append(f.got)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive(), "the COPY deadlocked"
    assert outcome == [
        "a COPY is in progress on this connection: it cannot be used by the COPY's own "
        "thread (its file, or another coroutine) until the COPY ends"] * 3 + [
        [b"1\tone\n", b"2\t\\N\n", b"3\tthree\n"]]
    # Nothing was sent: the transaction and the session are as they were.
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_INTRANS
    assert conn.encoding == "UTF8"
    assert rows(conn, "own_t") == [(1, "one"), (2, None), (3, "three")]
    assert_usable(conn)


@pytest.mark.sanitize
def test_file_closing_its_own_connection_ends_the_copy(conn):
    # Not refused: closing is how a program gives up on a connection.
    class Closing(Writer):
        def write(self, data):
            if len(self.got) == 2:
                conn.close()
            self.got.append(data)

    f = Closing()
    with pytest.raises(tolvar2.InterfaceError, match="^connection already closed$"):
        conn.cursor().copy_expert("COPY (SELECT generate_series(1, 100000)) TO STDOUT", f)
    assert conn.closed == 1 and 3 <= len(f.got) < 100000


@pytest.mark.sanitize
def test_reentrant_copy_on_the_same_cursor_is_refused(conn, table):
    cur = conn.cursor()
    seen = []

    class Reentrant:
        def read(self, size):
            try:
                cur.copy_from(io.StringIO(ROWS), table)
            except tolvar2.ProgrammingError as e:
                seen.append(str(e))
            return b""

    cur.copy_from(Reentrant(), table)
    assert seen == ["the cursor is busy executing a statement"]
    assert cur.rowcount == 0


@pytest.mark.sanitize
def test_other_threads_share_the_connection_during_a_copy(conn, table):
    stop = threading.Event()
    outcomes = []

    def hammer():
        cur = conn.cursor()
        while not stop.is_set():
            try:
                cur.execute("SELECT 7")
                outcomes.append(cur.fetchone())
            except tolvar2.OperationalError as e:
                outcomes.append(str(e))

    threads = [threading.Thread(target=hammer) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        data = "".join(f"{i}\tn{i}\n" for i in range(100000))
        cur = conn.cursor()
        cur.copy_from(io.StringIO(data), table, size=1000)
        out = io.StringIO()
        cur.copy_to(out, table)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    assert out.getvalue() == data and cur.rowcount == 100000
    # Each statement waited for the COPY in progress, if any, and ran.
    assert outcomes and {o for o in outcomes if o != (7,)} == set()
    assert_usable(conn)


@pytest.mark.sanitize
def test_close_from_another_thread_waits_for_the_copy(conn, table):
    cur = conn.cursor()
    started, closing = threading.Event(), threading.Event()
    rows_at_close = []

    class Paced(Writer):
        def write(self, data):
            if not started.is_set():
                started.set()
                assert closing.wait(10)
            self.got.append(data)

    f = Paced()

    def close():
        assert started.wait(10)
        closing.set()
        conn.close()
        rows_at_close.append(len(f.got))

    closer = threading.Thread(target=close, daemon=True)
    closer.start()
    cur.copy_expert("COPY (SELECT generate_series(1, 20000)) TO STDOUT", f)
    closer.join(10)
    assert not closer.is_alive()
    # The handle was freed only once the COPY was over.
    assert len(f.got) == cur.rowcount == 20000
    assert rows_at_close == [20000]
    assert conn.closed == 1


@pytest.mark.sanitize
def test_cancel_during_copy_to(conn, table):
    cur = conn.cursor()

    class Canceller(Writer):
        def write(self, data):
            if len(self.got) == 10:
                conn.cancel()
            self.got.append(data)

    f = Canceller()
    with pytest.raises(errors.QueryCanceled):
        cur.copy_expert("COPY (SELECT g, pg_sleep(0.001) FROM generate_series(1, 100000) g) "
                        "TO STDOUT", f)
    assert 10 < len(f.got) < 100000
    conn.rollback()
    assert_usable(conn)


@pytest.mark.sanitize
@pytest.mark.parametrize("direction", ["from", "to"])
def test_backend_terminated_during_copy(conn, svcconn, table, direction):
    pid = conn.info.backend_pid
    svcconn.autocommit = True

    def kill():
        s = svcconn.cursor()
        s.execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))
        assert s.fetchone() == (True,)

    cur = conn.cursor()
    if direction == "from":
        class Killer:
            n = 0

            def read(self, size):
                self.n += 1
                if self.n == 3:
                    kill()
                return b"" if self.n > 200 else b"".join(
                    b"%d\tx\n" % i for i in range(self.n * 1000, self.n * 1000 + 500))

        run = lambda: cur.copy_from(Killer(), table)  # noqa: E731
    else:
        class Killer(Writer):
            def write(self, data):
                if len(self.got) == 3:
                    kill()
                self.got.append(data)

        run = lambda: cur.copy_expert(  # noqa: E731
            "COPY (SELECT g, pg_sleep(0.0001) FROM generate_series(1, 200000) g) TO STDOUT",
            Killer())
    with pytest.raises(tolvar2.OperationalError):
        run()
    assert conn.closed == 2
    assert committed(svcconn) == []


# ---------------------------------------------------------------------------
# Another thread's operations wait for a COPY in progress
#
# The COPY's file runs without the interpreter lock in between rows, so
# another thread sharing the connection can reach it in the middle of the
# transfer. It must wait its turn, as it waits for a running statement.

RACE_ROWS = 20000


def _race_execute(conn):
    cur = conn.cursor()
    cur.execute("SELECT %s, 'x'", (5,))
    assert cur.fetchone() == (5, "x")


def _race_executemany(conn):
    cur = conn.cursor()
    cur.execute("DELETE FROM race_t")
    cur.executemany("INSERT INTO race_t VALUES (%s)", [(i,) for i in range(50)])
    assert cur.rowcount == 50
    cur.execute("SELECT count(*), sum(a) FROM race_t")
    assert cur.fetchone() == (50, sum(range(50)))


def _race_batches(conn):
    from tolvar2 import extras
    cur = conn.cursor()
    extras.execute_batch(cur, "INSERT INTO race_t VALUES (%s)", [(i,) for i in range(30)])
    got = extras.execute_values(cur, "INSERT INTO race_t VALUES %s RETURNING a",
                                [(i,) for i in range(100, 130)], fetch=True)
    assert got == [(i,) for i in range(100, 130)]


def _race_named(conn):
    with conn.cursor("race_named") as cur:
        cur.execute("SELECT generate_series(1, 500)")
        assert cur.fetchmany(3) == [(1,), (2,), (3,)]
        assert len(cur.fetchall()) == 497


def _race_lobject(conn):
    lo = conn.lobject(0, "wb")
    lo.write(b"large " * 1000)
    lo.close()
    lo = conn.lobject(lo.oid, "rb")
    assert lo.read() == b"large " * 1000
    lo.unlink()


def _race_commit(conn):
    conn.cursor().execute("INSERT INTO race_t VALUES (7)")
    conn.commit()
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


def _race_rollback(conn):
    conn.cursor().execute("INSERT INTO race_t VALUES (7)")
    conn.rollback()
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


def _race_tpc_begin(conn):
    # Before the COPY: the COPY then runs inside the two-phase transaction.
    conn.tpc_begin(conn.xid(1, "tolvar-race", "q"))


def _race_tpc(conn):
    conn.tpc_prepare()
    assert conn.status == extensions.STATUS_PREPARED
    conn.tpc_commit()
    assert conn.status == extensions.STATUS_READY


def _race_set_session(conn):
    conn.set_session(isolation_level="SERIALIZABLE", deferrable=True)
    cur = conn.cursor()
    cur.execute("SHOW default_transaction_isolation")
    assert cur.fetchone() == ("serializable",)
    conn.set_session(isolation_level="DEFAULT", deferrable="DEFAULT")


def _race_close(conn):
    conn.close()
    assert conn.closed == 1


# (operation, autocommit, before the COPY, whether the connection stays open)
RACE_CASES = {
    "execute": (_race_execute, False, None, True),
    "executemany": (_race_executemany, True, None, True),
    "executemany in a transaction": (_race_executemany, False, None, True),
    "batches": (_race_batches, True, None, True),
    "named cursor": (_race_named, False, None, True),
    "large objects": (_race_lobject, False, None, True),
    "commit": (_race_commit, False, None, True),
    "rollback": (_race_rollback, False, None, True),
    "tpc": (_race_tpc, False, _race_tpc_begin, True),
    "set_session": (_race_set_session, True, None, True),
    "close": (_race_close, False, None, False),
}


class RaceFile:
    """The file of a COPY in either direction: at its first call it lets the
    other thread start its operation, then moves RACE_ROWS rows."""

    def __init__(self, copying, op_started):
        self.copying = copying
        self.op_started = op_started
        self.got = []
        self.data = io.StringIO("".join(f"{i}\n" for i in range(RACE_ROWS)))

    def _first(self):
        if not self.copying.is_set():
            self.copying.set()
            assert self.op_started.wait(10)

    def read(self, size):
        self._first()
        return self.data.read(200)

    def write(self, row):
        self._first()
        self.got.append(row)


@pytest.mark.sanitize
@pytest.mark.parametrize("direction", ["to", "from"])
@pytest.mark.parametrize("case", list(RACE_CASES))
def test_operations_of_another_thread_wait_for_a_copy(dsn, svcconn, require_local_server, case,
                                                      direction):
    op, autocommit, before, stays_open = RACE_CASES[case]
    if op is _race_tpc:
        require_local_server("prepared transactions")
    svcconn.autocommit = True
    # Not temporary: a two-phase transaction cannot use temporary tables.
    svcconn.cursor().execute("DROP TABLE IF EXISTS race_t; CREATE TABLE race_t (a int)")
    conn = tolvar2.connect(dsn)
    try:
        conn.autocommit = autocommit
        for _ in range(3 if stays_open else 1):
            if before:
                before(conn)
            copying, op_started = threading.Event(), threading.Event()
            failures = []

            def other():
                try:
                    assert copying.wait(10), "the COPY did not start"
                    op_started.set()
                    op(conn)
                except BaseException as e:  # examined below
                    failures.append(e)

            t = threading.Thread(target=other, daemon=True)
            t.start()
            f = RaceFile(copying, op_started)
            cur = conn.cursor()
            if direction == "to":
                cur.copy_expert(f"COPY (SELECT generate_series(0, {RACE_ROWS - 1})) TO STDOUT",
                                f)
                assert f.got == [b"%d\n" % i for i in range(RACE_ROWS)]
            else:
                cur.copy_expert("COPY race_t FROM STDIN", f)
            assert cur.rowcount == RACE_ROWS
            t.join(30)
            assert not t.is_alive(), "the operation hung"
            assert failures == []
        if stays_open:
            assert conn.closed == 0
            assert_usable(conn)
            conn.rollback()
        else:
            assert conn.closed == 1
    finally:
        conn.close()
        svcconn.cursor().execute("DROP TABLE race_t")


@pytest.mark.sanitize
@pytest.mark.parametrize("fault", ["file raises", "server error", "backend killed"])
def test_a_waiting_thread_goes_on_after_a_failed_copy(conn, svcconn, fault):
    conn.autocommit = True
    conn.cursor().execute("CREATE TEMP TABLE fail_t (a int)")
    pid = conn.info.backend_pid
    svcconn.autocommit = True
    copying, op_started = threading.Event(), threading.Event()
    outcome = []

    def other():
        try:
            assert copying.wait(10)
            op_started.set()
            cur = conn.cursor()
            cur.execute("SELECT 11")
            outcome.append(cur.fetchone())
        except tolvar2.Error as e:
            outcome.append(e)

    class Faulty:
        n = 0

        def step(self):
            self.n += 1
            if self.n == 1:
                copying.set()
                assert op_started.wait(10)
            elif self.n == 100 and fault == "file raises":
                raise RuntimeError("disk full")
            elif self.n == 100 and fault == "backend killed":
                svcconn.cursor().execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))

        def write(self, row):
            self.step()

        def read(self, size):
            self.step()
            return b"" if self.n > 300 else b"oops\n" if self.n == 100 else b"%d\n" % self.n

    t = threading.Thread(target=other, daemon=True)
    t.start()
    expected = {"file raises": RuntimeError, "server error": errors.InvalidTextRepresentation,
                "backend killed": tolvar2.OperationalError}[fault]
    with pytest.raises(expected):
        if fault == "server error":
            conn.cursor().copy_expert("COPY fail_t FROM STDIN", Faulty())
        else:
            # Paced by the server, so that the backend is killed mid-COPY.
            pace = ", pg_sleep(0.0001)" if fault == "backend killed" else ""
            conn.cursor().copy_expert(f"COPY (SELECT g{pace} FROM generate_series(1, 20000) g) "
                                      "TO STDOUT", Faulty())
    t.join(30)
    assert not t.is_alive(), "the waiting thread hung"
    if fault == "backend killed":
        # The connection broke under the COPY: the waiting thread is told so.
        assert conn.closed == 2
        assert len(outcome) == 1 and isinstance(outcome[0], tolvar2.OperationalError)
        assert str(outcome[0]) == "no connection to the server\n"
    else:
        assert outcome == [(11,)]
        assert_usable(conn)
