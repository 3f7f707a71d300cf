"""Asynchronous connections: poll(), the set-up state machine, queries sent
without waiting, cancel, refusals, notifications read by poll() alone and
the server going away. Every wait is bounded."""

import gc
import select
import threading
import time

import pytest

import tolvar2
from tolvar2 import _tolvar, errors, extensions
from tolvar2.extensions import POLL_OK, POLL_READ, POLL_WRITE

TIMEOUT = 10  # seconds any single wait may take before the test fails


def drive(conn, deadline=TIMEOUT):
    """poll() until POLL_OK, waiting on the socket as asked; returns the
    poll() results seen, in order."""
    seen = []
    end = time.monotonic() + deadline
    while True:
        state = conn.poll()
        seen.append(state)
        if state == POLL_OK:
            return seen
        left = end - time.monotonic()
        assert left > 0, f"still polling after {deadline} s: {seen[-5:]}"
        if state == POLL_READ:
            select.select([conn.fileno()], [], [], left)
        elif state == POLL_WRITE:
            select.select([], [conn.fileno()], [], left)
        else:
            pytest.fail(f"unexpected poll() result {state}")


def statuses_while_driving(conn):
    """Like drive(), recording the connection status after each poll()."""
    statuses = [conn.status]
    end = time.monotonic() + TIMEOUT
    while True:
        state = conn.poll()
        statuses.append(conn.status)
        if state == POLL_OK:
            return statuses
        assert time.monotonic() < end
        fd = conn.fileno()
        select.select([fd] if state == POLL_READ else [], [fd] if state == POLL_WRITE else [],
                      [], TIMEOUT)


@pytest.fixture
def aconn(dsn):
    c = tolvar2.connect(dsn, async_=True)
    drive(c)
    yield c
    c.close()


def test_connection_attempt_and_set_up(dsn):
    conn = tolvar2.connect(dsn, async_=True)
    try:
        assert conn.async_ == 1 and conn.status == extensions.STATUS_SETUP
        assert conn.isexecuting()
        # The first step only moves to connecting: the caller waits for
        # writability first.
        assert conn.poll() == POLL_WRITE
        assert conn.status == 20
        statuses = statuses_while_driving(conn)
        # The throwaway server's DateStyle is ISO already: no DateStyle step.
        assert 21 not in statuses
        assert conn.status == extensions.STATUS_READY
        assert conn.autocommit is True
        assert not conn.isexecuting()
        assert conn.server_version > 0 and conn.protocol_version == 3
        assert conn.encoding == "UTF8"
        # Idle: nothing to do.
        assert conn.poll() == POLL_OK
    finally:
        conn.close()


def test_datestyle_step(dsn):
    conn = tolvar2.connect(dsn, async_=True, options="-c DateStyle=German")
    try:
        seen = []
        statuses = [conn.status]
        end = time.monotonic() + TIMEOUT
        while True:
            state = conn.poll()
            seen.append(state)
            statuses.append(conn.status)
            if state == POLL_OK:
                break
            assert time.monotonic() < end
            fd = conn.fileno()
            select.select([fd] if state == POLL_READ else [], [fd] if state == POLL_WRITE else [],
                          [], TIMEOUT)
        i = statuses.index(21)
        # The SET is sent without waiting: the next step asks to write.
        assert seen[i - 1] == POLL_WRITE
        assert statuses[-1] == extensions.STATUS_READY
        assert conn.get_parameter_status("DateStyle").startswith("ISO")
        cur = conn.cursor()
        cur.execute("SELECT '2024-03-01'::date::text")
        drive(conn)
        assert cur.fetchone() == ("2024-03-01",)
    finally:
        conn.close()


def test_replication_connection_keeps_its_datestyle(dsn, require_local_server):
    require_local_server("replication connections")
    conn = tolvar2.connect(dsn, async_=True, replication="database",
                           options="-c DateStyle=German")
    try:
        statuses = statuses_while_driving(conn)
        assert 21 not in statuses and conn.status == extensions.STATUS_READY
        assert conn.get_parameter_status("DateStyle").startswith("German")
    finally:
        conn.close()


@pytest.mark.sanitize
def test_failed_connection_attempt_is_broken(dsn):
    params = extensions.parse_dsn(dsn)
    params["port"] = "1"  # nothing listens there
    params["host"] = "127.0.0.1"
    conn = tolvar2.connect(extensions.make_dsn(**params), async_=True)
    with pytest.raises(tolvar2.OperationalError):
        drive(conn)
    assert conn.closed == 2
    with pytest.raises(tolvar2.InterfaceError, match="^connection already closed$"):
        conn.poll()
    with pytest.raises(tolvar2.InterfaceError, match="^connection already closed$"):
        conn.cursor()


def test_execute_and_fetch(aconn):
    cur = aconn.cursor()
    cur.execute("SELECT g, g::text || %s FROM generate_series(1, 3) g", ("!",))
    assert aconn.isexecuting()
    # The result is not there yet: nothing to fetch.
    with pytest.raises(tolvar2.ProgrammingError, match="^no results to fetch$"):
        cur.fetchone()
    drive(aconn)
    assert not aconn.isexecuting()
    assert [d.name for d in cur.description] == ["g", "?column?"]
    assert cur.rowcount == 3
    assert cur.fetchall() == [(1, "1!"), (2, "2!"), (3, "3!")]
    cur.execute("CREATE TEMP TABLE t_async (v int)")
    drive(aconn)
    cur.execute("INSERT INTO t_async SELECT generate_series(1, 4)")
    drive(aconn)
    assert cur.rowcount == 4 and cur.description is None
    assert cur.statusmessage == "INSERT 0 4"
    # Autocommit: no transaction stays open after a statement.
    assert aconn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


def test_callproc_and_a_large_query(aconn):
    cur = aconn.cursor()
    assert cur.callproc("upper", ("abc",)) == ("abc",)
    drive(aconn)
    assert cur.fetchone() == ("ABC",)
    # Larger than the socket buffers: sent over several POLL_WRITE steps.
    big = "x" * (4 << 20)
    cur.execute("SELECT length(%s)", (big,))
    drive(aconn)
    assert cur.fetchone() == (len(big),)


@pytest.mark.sanitize
@pytest.mark.parametrize("method, second", [
    ("execute", lambda c: c.execute("SELECT 2")),
    ("callproc", lambda c: c.callproc("now")),
])
def test_one_query_at_a_time(aconn, method, second):
    cur = aconn.cursor()
    cur.execute("SELECT pg_sleep(0.1), 1")
    for other in (cur, aconn.cursor()):
        with pytest.raises(tolvar2.ProgrammingError,
                           match=f"^{method} cannot be used while an asynchronous query is underway$"):
            second(other)
    drive(aconn)
    assert cur.fetchone() == ("", 1)
    cur.execute("SELECT 3")
    drive(aconn)
    assert cur.fetchone() == (3,)


ASYNC_REFUSALS = [
    ("commit", lambda c: c.commit(), "commit cannot be used in asynchronous mode"),
    ("rollback", lambda c: c.rollback(), "rollback cannot be used in asynchronous mode"),
    ("reset", lambda c: c.reset(), "reset cannot be used in asynchronous mode"),
    ("set_session", lambda c: c.set_session(readonly=True),
     "set_session cannot be used in asynchronous mode"),
    ("autocommit", lambda c: setattr(c, "autocommit", False),
     "set_session cannot be used in asynchronous mode"),
    ("isolation_level", lambda c: setattr(c, "isolation_level", 1),
     "set_session cannot be used in asynchronous mode"),
    ("readonly", lambda c: setattr(c, "readonly", True),
     "set_session cannot be used in asynchronous mode"),
    ("deferrable", lambda c: setattr(c, "deferrable", True),
     "set_session cannot be used in asynchronous mode"),
    ("set_isolation_level", lambda c: c.set_isolation_level(1),
     '"isolation_level" cannot be used in asynchronous mode'),
    ("set_client_encoding", lambda c: c.set_client_encoding("LATIN1"),
     "set_client_encoding cannot be used in asynchronous mode"),
    ("lobject", lambda c: c.lobject(), "lobject cannot be used in asynchronous mode"),
    ("tpc_begin", lambda c: c.tpc_begin(c.xid(1, "g", "b")),
     "tpc_begin cannot be used in asynchronous mode"),
    ("tpc_recover", lambda c: c.tpc_recover(), "tpc_recover cannot be used in asynchronous mode"),
    ("executemany", lambda c: c.cursor().executemany("SELECT %s", [(1,)]),
     "executemany cannot be used in asynchronous mode"),
    ("named cursor", lambda c: c.cursor("named"),
     "asynchronous connections cannot produce named cursors"),
]


@pytest.mark.sanitize
@pytest.mark.parametrize("name, call, message", ASYNC_REFUSALS, ids=[r[0] for r in ASYNC_REFUSALS])
def test_refused_in_asynchronous_mode(aconn, name, call, message):
    with pytest.raises(tolvar2.ProgrammingError) as exc:
        call(aconn)
    assert str(exc.value) == message
    # Refused before anything reached the server.
    assert aconn.autocommit is True and aconn.status == extensions.STATUS_READY
    cur = aconn.cursor()
    cur.execute("SELECT 1")
    drive(aconn)
    assert cur.fetchone() == (1,)


@pytest.mark.sanitize
def test_refused_while_connecting(dsn):
    conn = tolvar2.connect(dsn, async_=True)
    try:
        assert conn.poll() == POLL_WRITE
        for call in (conn.cursor, conn.cancel):
            with pytest.raises(tolvar2.OperationalError,
                               match="^asynchronous connection attempt underway$"):
                call()
        drive(conn)
        conn.cursor()
    finally:
        conn.close()


@pytest.mark.sanitize
def test_query_error_comes_from_poll(aconn):
    cur = aconn.cursor()
    cur.execute("SELECT 1/0")
    with pytest.raises(errors.DivisionByZero) as exc:
        drive(aconn)
    assert exc.value.cursor is cur and exc.value.pgcode == "22012"
    assert aconn.closed == 0 and not aconn.isexecuting()
    # Only the first error of several statements is reported.
    cur.execute("SELECT 1/0; SELECT 1")
    with pytest.raises(errors.DivisionByZero):
        drive(aconn)
    cur.execute("SELECT 'still usable'")
    drive(aconn)
    assert cur.fetchone() == ("still usable",)


@pytest.mark.sanitize
def test_cancel_running_query(aconn):
    cur = aconn.cursor()
    cur.execute("SELECT pg_sleep(30)")
    # Let the server start the query before the cancel arrives.
    assert drive_for(aconn, 0.2) is None
    start = time.monotonic()
    aconn.cancel()
    with pytest.raises(extensions.QueryCanceledError):
        drive(aconn)
    assert time.monotonic() - start < 5
    cur.execute("SELECT 4")
    drive(aconn)
    assert cur.fetchone() == (4,)


def drive_for(conn, seconds):
    """Poll for `seconds` at most; the poll() result if it finished, else None."""
    end = time.monotonic() + seconds
    while True:
        state = conn.poll()
        if state == POLL_OK:
            return state
        left = end - time.monotonic()
        if left <= 0:
            return None
        fd = conn.fileno()
        select.select([fd] if state == POLL_READ else [], [fd] if state == POLL_WRITE else [],
                      [], left)


@pytest.mark.sanitize
def test_cursor_garbage_collected_before_its_result(aconn):
    cur = aconn.cursor()
    cur.execute("SELECT 1, pg_sleep(0.05)")
    del cur
    gc.collect()
    with pytest.raises(tolvar2.InterfaceError, match="^the asynchronous cursor has disappeared$"):
        drive(aconn)
    # The orphaned result is gone and the connection is free again.
    assert not aconn.isexecuting()
    cur = aconn.cursor()
    cur.execute("SELECT 2")
    drive(aconn)
    assert cur.fetchall() == [(2,)]


@pytest.mark.sanitize
def test_poll_and_fileno_on_a_closed_connection(dsn):
    conn = tolvar2.connect(dsn, async_=True)
    drive(conn)
    cur = conn.cursor()
    cur.execute("SELECT pg_sleep(0.05)")
    conn.close()
    for call in (conn.poll, conn.fileno):
        with pytest.raises(tolvar2.InterfaceError, match="^connection already closed$"):
            call()
    with pytest.raises(tolvar2.InterfaceError, match="^cursor already closed$"):
        cur.execute("SELECT 1")
    # A connection object that never connected.
    bare = _tolvar.connection.__new__(_tolvar.connection)
    with pytest.raises(tolvar2.InterfaceError):
        bare.poll()


def receive(conn, count, deadline=TIMEOUT):
    """The canonical loop: select() on the connection, poll(), drain notifies."""
    got = []
    end = time.monotonic() + deadline
    while len(got) < count:
        left = end - time.monotonic()
        assert left > 0, f"received only {got}"
        if select.select([conn], [], [], left)[0]:
            assert conn.poll() == POLL_OK
            while conn.notifies:
                got.append(conn.notifies.pop(0))
    return got


PAYLOADS = ["first", "ünïcødé ✓ 漢字", "", "last"]


@pytest.mark.parametrize("mode", ["async", "sync"])
def test_notifications_reach_an_idle_connection(dsn, svcconn, mode):
    if mode == "async":
        conn = tolvar2.connect(dsn, async_=True)
        drive(conn)
        cur = conn.cursor()
        cur.execute("LISTEN tolvar_chan")
        drive(conn)
    else:
        conn = tolvar2.connect(dsn)
        conn.autocommit = True
        conn.cursor().execute("LISTEN tolvar_chan")
    try:
        s = svcconn.cursor()
        svcconn.autocommit = True
        s.execute("SELECT pg_backend_pid()")
        sender = s.fetchone()[0]
        for payload in PAYLOADS:
            s.execute("SELECT pg_notify('tolvar_chan', %s)", (payload,))
        # Nothing but select() and poll(): no query runs on `conn`.
        got = receive(conn, len(PAYLOADS))
        assert [n.payload for n in got] == PAYLOADS
        assert {(n.pid, n.channel) for n in got} == {(sender, "tolvar_chan")}
        assert isinstance(got[0], extensions.Notify)
        # Nothing more arrives: the socket stays quiet.
        assert not select.select([conn], [], [], 0.1)[0]
        assert conn.poll() == POLL_OK and conn.notifies == []
    finally:
        conn.close()


@pytest.mark.sanitize
def test_backend_terminated_mid_query(aconn, svcconn):
    cur = aconn.cursor()
    pid = aconn.get_backend_pid()
    cur.execute("SELECT pg_sleep(30)")
    svcconn.autocommit = True
    svcconn.cursor().execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))
    start = time.monotonic()
    with pytest.raises(tolvar2.OperationalError):
        drive(aconn)
    assert time.monotonic() - start < TIMEOUT
    assert aconn.closed == 2
    with pytest.raises(tolvar2.InterfaceError):
        cur.execute("SELECT 1")


@pytest.mark.sanitize
def test_backend_terminated_while_idle(aconn, svcconn):
    svcconn.autocommit = True
    svcconn.cursor().execute("SELECT pg_terminate_backend(%s, 10000)",
                             (aconn.get_backend_pid(),))
    end = time.monotonic() + TIMEOUT
    with pytest.raises(tolvar2.OperationalError):
        while True:
            assert time.monotonic() < end, "the loss was never reported"
            select.select([aconn], [], [], 1)
            aconn.poll()
    assert aconn.closed == 2


@pytest.mark.sanitize
def test_server_stopped_mid_query(dsn, require_local_server):
    srv = require_local_server("restarts the server")
    conn = tolvar2.connect(dsn, async_=True)
    try:
        drive(conn)
        cur = conn.cursor()
        cur.execute("SELECT pg_sleep(30)")
        assert drive_for(conn, 0.2) is None
        restart = threading.Thread(target=srv.restart)
        restart.start()
        try:
            with pytest.raises(tolvar2.OperationalError):
                drive(conn, deadline=60)
        finally:
            restart.join(120)
        assert not restart.is_alive()
        assert conn.closed == 2
    finally:
        conn.close()


@pytest.mark.sanitize
def test_threads_polling_one_connection(aconn):
    # poll() is serialised with the connection's other libpq calls: threads
    # hammering one connection get consistent answers, not a crash.
    cur = aconn.cursor()
    errors_seen = []
    stop = threading.Event()

    def poller():
        while not stop.is_set():
            try:
                aconn.poll()
            except tolvar2.Error as e:  # a result claimed by another thread
                errors_seen.append(e)

    threads = [threading.Thread(target=poller) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for i in range(30):
            cur.execute("SELECT %s", (i,))
            end = time.monotonic() + TIMEOUT
            while aconn.isexecuting():
                assert time.monotonic() < end
                time.sleep(0.001)
            assert cur.fetchone() == (i,)
    finally:
        stop.set()
        for t in threads:
            t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads)
    assert errors_seen == []
