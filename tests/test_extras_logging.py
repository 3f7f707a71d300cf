"""Logging connections and cursors of tolvar2.extras."""

import io
import logging
import os

import pytest

import tolvar2
from tolvar2 import extras, sql


@pytest.fixture
def logconn(dsn):
    conn = tolvar2.connect(dsn, connection_factory=extras.LoggingConnection)
    yield conn
    conn.close()


def lines(buf):
    return buf.getvalue().split(os.linesep)[:-1]


def test_logs_the_exact_text_sent_to_a_file(logconn):
    buf = io.StringIO()
    logconn.initialize(buf)
    cur = logconn.cursor()
    assert isinstance(cur, extras.LoggingCursor)
    cur.execute("SELECT %s, %s", ("O'Reilly", None))
    cur.execute(sql.SQL("SELECT {}").format(sql.Literal("é")))
    cur.executemany("SELECT %s", [(1,), (2,)])
    cur.callproc("abs", (3,))
    assert lines(buf) == [
        "SELECT 'O''Reilly', NULL",
        "SELECT 'é'",
        "SELECT 1",
        "SELECT 2",
        "SELECT * FROM abs(3)",
    ]
    assert lines(buf)[0] == cur.connection.cursor().mogrify("SELECT %s, %s", ("O'Reilly", None)).decode()


def test_failed_statements_are_logged_too(logconn):
    buf = io.StringIO()
    logconn.initialize(buf)
    cur = logconn.cursor()
    with pytest.raises(tolvar2.ProgrammingError):
        cur.execute("SELECT nosuchcolumn %s", (1,))
    assert lines(buf) == ["SELECT nosuchcolumn 1"]
    logconn.rollback()
    # Arguments that cannot be merged send nothing, and nothing is logged.
    with pytest.raises(IndexError):
        cur.execute("SELECT %s, %s", (1,))
    assert lines(buf) == ["SELECT nosuchcolumn 1"]


@pytest.mark.parametrize("items, error, logged", [
    # The second statement fails on the server: the first two are logged once each.
    ([(1,), (0,), (2,)], tolvar2.DataError, ["SELECT 1 / 1", "SELECT 1 / 0"]),
    # The second item cannot be merged: nothing is sent for it.
    ([(1,), (1, 2), (2,)], tolvar2.ProgrammingError, ["SELECT 1 / 1"]),
])
def test_executemany_failures_logged_once(logconn, items, error, logged):
    buf = io.StringIO()
    logconn.initialize(buf)
    cur = logconn.cursor()
    with pytest.raises(error):
        cur.executemany("SELECT 1 / %s", items)
    assert lines(buf) == logged


def test_logs_to_a_logger_and_filter(logconn, dsn, caplog):
    class Filtering(extras.LoggingConnection):
        def filter(self, msg, curs):
            if "secret" in msg:
                return None
            return f"{msg} -- {type(curs).__name__}"

    logger = logging.getLogger("tolvar-test-log")
    logconn.initialize(logger)
    with caplog.at_level(logging.DEBUG, logger="tolvar-test-log"):
        logconn.cursor().execute("SELECT 1")
    assert [r.getMessage() for r in caplog.records] == ["SELECT 1"]
    assert caplog.records[0].levelno == logging.DEBUG

    conn = tolvar2.connect(dsn, connection_factory=Filtering)
    try:
        buf = io.StringIO()
        conn.initialize(buf)
        cur = conn.cursor()
        cur.execute("SELECT 'secret'")
        cur.execute("SELECT 'public'")
        assert lines(buf) == ["SELECT 'public' -- LoggingCursor"]
    finally:
        conn.close()


def test_must_be_initialized(logconn):
    with pytest.raises(tolvar2.ProgrammingError, match="initialize"):
        logconn.cursor()
    with pytest.raises(TypeError):
        logconn.initialize(42)


def test_named_cursor_logs_the_declare(logconn):
    buf = io.StringIO()
    logconn.initialize(buf)
    cur = logconn.cursor("logged")
    cur.execute("SELECT %s", (7,))
    assert cur.fetchone() == (7,)
    assert lines(buf) == ['DECLARE "logged" CURSOR WITHOUT HOLD FOR SELECT 7']


def test_min_time_logging(dsn):
    conn = tolvar2.connect(dsn, connection_factory=extras.MinTimeLoggingConnection)
    try:
        buf = io.StringIO()
        conn.initialize(buf, mintime=150)
        cur = conn.cursor()
        assert isinstance(cur, extras.MinTimeLoggingCursor)
        cur.execute("SELECT 1")
        cur.execute("SELECT pg_sleep(0.3)")
        out = lines(buf)
        assert out[0] == "SELECT pg_sleep(0.3)"
        assert len(out) == 2 and out[1].startswith("  (execution time: ")
        ms = int(out[1].split(": ")[1].split()[0])
        assert ms >= 150
        conn.initialize(buf)  # mintime 0: everything is logged
        cur.execute("SELECT 2")
        assert lines(buf)[2] == "SELECT 2"
    finally:
        conn.close()
