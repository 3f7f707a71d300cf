"""Green mode: the wait callback, every blocking operation run through it,
the panic that closes a connection whose callback failed, wait_select and
its handling of Ctrl-C, gevent. Every wait is bounded."""

import inspect
import io
import os
import signal
import threading
import time

import pytest

import tolvar2
from tolvar2 import _tolvar, errors, extensions, extras
from tolvar2.extensions import POLL_OK, POLL_READ, POLL_WRITE

TIMEOUT = 10


class Counting:
    """wait_select, remembering the connections it was called with."""

    def __init__(self):
        self.calls = []

    def __call__(self, conn):
        self.calls.append(conn)
        extras.wait_select(conn)


@pytest.fixture
def green():
    """Registers a wait callback for the test (wait_select by default) and
    always unregisters it afterwards."""

    def register(callback=None):
        callback = callback if callback is not None else Counting()
        extensions.set_wait_callback(callback)
        return callback

    yield register
    extensions.set_wait_callback(None)


def run_bounded(fn, timeout=TIMEOUT):
    """Run fn in a thread; fail (instead of hanging) if it does not end."""
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # examined by the caller
            out["exc"] = e

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "hung"
    if "exc" in out:
        raise out["exc"]
    return out.get("value")


def test_register_and_read_the_callback(green):
    assert extensions.get_wait_callback() is None
    cb = green(lambda conn: None)
    assert extensions.get_wait_callback() is cb
    # Anything is accepted; it is only called later.
    extensions.set_wait_callback(42)
    assert extensions.get_wait_callback() == 42
    extensions.set_wait_callback(None)
    assert extensions.get_wait_callback() is None
    assert extensions.set_wait_callback is _tolvar.set_wait_callback
    assert list(inspect.signature(_tolvar.set_wait_callback).parameters) == ["f"]
    assert not inspect.signature(_tolvar.get_wait_callback).parameters
    assert _tolvar.set_wait_callback.__doc__.startswith(
        "Register a callback function to block waiting for data.")
    assert _tolvar.get_wait_callback.__doc__.startswith(
        "Return the currently registered wait callback.")


def test_connect_and_query_through_the_callback(dsn, green):
    cb = green()
    conn = tolvar2.connect(dsn)
    try:
        assert cb.calls and all(c is conn for c in cb.calls)
        assert conn.status == extensions.STATUS_READY and conn.closed == 0
        assert conn.autocommit is False  # a synchronous connection, set up as usual
        before = len(cb.calls)
        cur = conn.cursor()
        cur.execute("SELECT %s::int + 1, %s", (41, "ünï"))
        assert cur.fetchone() == (42, "ünï")
        assert len(cb.calls) >= before + 2  # BEGIN and the query
        conn.commit()
        # The callback does not see a command that is not running.
        assert not conn.isexecuting()
    finally:
        conn.close()


def test_datestyle_set_green(dsn, green):
    cb = green()
    conn = tolvar2.connect(dsn, options="-c DateStyle=German")
    try:
        # Connecting, then the SET of the session set-up.
        assert len(cb.calls) >= 2
        assert conn.get_parameter_status("DateStyle").startswith("ISO")
    finally:
        conn.close()


def _tpc(conn):
    xid = conn.xid(7, "tolvar-green", "b")
    conn.tpc_begin(xid)
    conn.cursor().execute("SELECT 1")
    conn.tpc_prepare()
    conn.tpc_commit()
    assert not any(x.gtrid == "tolvar-green" for x in conn.tpc_recover())
    conn.rollback()


def _named(conn):
    cur = conn.cursor("green_named")
    cur.execute("SELECT generate_series(1, 5)")
    assert cur.fetchmany(2) == [(1,), (2,)]
    assert cur.fetchall() == [(3,), (4,), (5,)]
    cur.close()
    conn.rollback()


def _session(conn):
    conn.autocommit = True
    conn.isolation_level = 3
    cur = conn.cursor()
    cur.execute("SHOW default_transaction_isolation")
    assert cur.fetchone() == ("serializable",)
    conn.autocommit = False


def _encoding(conn):
    conn.set_client_encoding("LATIN1")
    assert conn.encoding == "LATIN1"


def _reset(conn):
    conn.autocommit = True
    conn.reset()
    assert conn.autocommit is False


def _executemany(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE t_green (v int)")
    cur.executemany("INSERT INTO t_green VALUES (%s)", [(1,), (2,), (3,)])
    assert cur.rowcount == 3
    conn.commit()


def _callproc(conn):
    cur = conn.cursor()
    cur.callproc("upper", ("x",))
    assert cur.fetchone() == ("X",)
    conn.rollback()


OPERATIONS = [_named, _session, _encoding, _reset, _executemany, _callproc, _tpc]


@pytest.mark.parametrize("operation", OPERATIONS, ids=lambda f: f.__name__.strip("_"))
def test_blocking_operations_run_green(dsn, green, require_local_server, operation):
    if operation is _tpc:
        require_local_server("prepared transactions")
    conn = tolvar2.connect(dsn)  # connected blocking: the mode is per operation
    try:
        cb = green()
        operation(conn)
        assert cb.calls and all(c is conn for c in cb.calls)
    finally:
        extensions.set_wait_callback(None)
        conn.close()


@pytest.mark.sanitize
def test_large_objects_refused(conn, green):
    lo = conn.lobject(mode="wb")
    lo.write(b"data")
    green()
    with pytest.raises(tolvar2.ProgrammingError,
                       match=r"^lobject cannot be used with an asynchronous callback\.$"):
        conn.lobject()
    with pytest.raises(tolvar2.ProgrammingError,
                       match=r"^lobject cannot be used with an asynchronous callback\.$"):
        _tolvar.lobject(conn)
    # libpq's large-object calls can only block: an object opened before
    # the callback was registered is refused too.
    with pytest.raises(tolvar2.ProgrammingError,
                       match=r"^large objects cannot be used with an asynchronous callback\.$"):
        lo.seek(0)
    extensions.set_wait_callback(None)
    lo.seek(0)
    assert lo.tell() == 0
    lo.close()
    conn.rollback()


class Boom(Exception):
    pass


def raises_at_once(conn):
    raise Boom("the callback failed")


def returns_at_once(conn):
    return "ignored"


def closes_it(conn):
    conn.close()


@pytest.mark.sanitize
@pytest.mark.parametrize("callback, exc, message", [
    (raises_at_once, Boom, "the callback failed"),
    (42, TypeError, "not callable"),
    (returns_at_once, tolvar2.OperationalError,
     "the wait callback returned before the command was complete"),
    (closes_it, tolvar2.OperationalError,
     "the wait callback returned before the command was complete"),
])
def test_failed_callback_closes_the_connection(dsn, green, callback, exc, message):
    conn = tolvar2.connect(dsn)
    other = tolvar2.connect(dsn)
    try:
        cur = conn.cursor()
        green(callback)
        with pytest.raises(exc, match=message):
            cur.execute("SELECT 1")
        # The command was left half done: the connection is closed for good.
        assert conn.closed == 1
        with pytest.raises(tolvar2.InterfaceError):
            cur.execute("SELECT 1")
        with pytest.raises(tolvar2.InterfaceError):
            conn.poll()
        # Other connections are unaffected.
        green()
        ocur = other.cursor()
        ocur.execute("SELECT 2")
        assert ocur.fetchone() == (2,)
    finally:
        extensions.set_wait_callback(None)
        conn.close()
        other.close()


@pytest.mark.sanitize
@pytest.mark.parametrize("callback, exc, message", [
    (raises_at_once, Boom, "the callback failed"),
    (returns_at_once, tolvar2.OperationalError,
     "the wait callback returned before the connection was made"),
])
def test_failed_callback_fails_the_connection_attempt(dsn, green, callback, exc, message):
    green(callback)
    with pytest.raises(exc, match=message):
        tolvar2.connect(dsn)


@pytest.mark.sanitize
def test_callback_failing_after_the_command_keeps_the_connection(conn, green):
    def done_then_fails(c):
        extras.wait_select(c)
        raise Boom("after the end")

    conn.autocommit = True
    cur = conn.cursor()
    green(done_then_fails)
    with pytest.raises(Boom):
        cur.execute("SELECT 1")
    # The command was complete: nothing is left in the middle.
    assert conn.closed == 0
    green()
    cur.execute("SELECT 3")
    assert cur.fetchone() == (3,)


@pytest.mark.sanitize
def test_coming_back_to_the_connection_during_its_command(conn, green):
    # What another coroutine of the same thread would do while the command
    # waits: the connection's lock is held by this very thread. Each use
    # gets an error instead of a deadlock, and the command completes.
    seen = []

    def meddling(c):
        if not seen:
            for attempt in (lambda: c.cursor().execute("SELECT 2"),
                            lambda: c.set_client_encoding("LATIN1"),
                            lambda: c.cursor().callproc("now")):
                try:
                    attempt()
                except tolvar2.ProgrammingError as e:
                    seen.append(str(e))
        extras.wait_select(c)

    conn.autocommit = True
    cur = conn.cursor()
    green(meddling)
    run_bounded(lambda: cur.execute("SELECT 1"))
    assert cur.fetchone() == (1,)
    assert seen == [
        "execute cannot be used while an asynchronous query is underway",
        "a single async query can be executed on the same connection",
        "callproc cannot be used while an asynchronous query is underway",
    ]
    assert conn.encoding == "UTF8"
    run_bounded(lambda: cur.execute("SELECT 4"))
    assert cur.fetchone() == (4,)


def test_wait_select_drives_an_asynchronous_connection(dsn):
    conn = tolvar2.connect(dsn, async_=True)
    try:
        extras.wait_select(conn)
        cur = conn.cursor()
        cur.execute("SELECT 5")
        extras.wait_select(conn)
        assert cur.fetchone() == (5,)
        cur.execute("SELECT 1/0")
        with pytest.raises(errors.DivisionByZero):
            extras.wait_select(conn)
    finally:
        conn.close()


@pytest.fixture
def interrupt_after():
    """Arms a timer signal that raises KeyboardInterrupt in the main thread."""
    old = signal.signal(signal.SIGALRM, signal.default_int_handler)

    def arm(seconds):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def backend_state(svcconn, pid):
    cur = svcconn.cursor()
    cur.execute("SELECT state, query FROM pg_stat_activity WHERE pid = %s", (pid,))
    row = cur.fetchone()
    svcconn.rollback()
    return row


@pytest.mark.sanitize
@pytest.mark.parametrize("mode", ["green autocommit", "green transaction", "async"])
def test_keyboard_interrupt_cancels_the_server_query(dsn, svcconn, green, interrupt_after, mode):
    if mode == "async":
        conn = tolvar2.connect(dsn, async_=True)
        extras.wait_select(conn)
    else:
        conn = tolvar2.connect(dsn)
        conn.autocommit = mode == "green autocommit"
        green()
    try:
        pid = conn.get_backend_pid()
        cur = conn.cursor()
        interrupt_after(0.5)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            cur.execute("SELECT pg_sleep(30)")
            if mode == "async":
                extras.wait_select(conn)
        assert time.monotonic() - start < 5
        # Not left running on the server...
        state, query = backend_state(svcconn, pid)
        assert query == "SELECT pg_sleep(30)" and state != "active"
        # ...and the connection is usable at once.
        assert conn.closed == 0 and not conn.isexecuting()
        if mode == "green transaction":
            assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_INERROR
            conn.rollback()
        cur.execute("SELECT 6")
        if mode == "async":
            extras.wait_select(conn)
        assert cur.fetchone() == (6,)
    finally:
        conn.close()


@pytest.mark.sanitize
def test_backend_terminated_mid_query(conn, svcconn, green):
    pid = conn.get_backend_pid()
    svcconn.autocommit = True
    green()
    killer = threading.Timer(0.3, lambda: svcconn.cursor().execute(
        "SELECT pg_terminate_backend(%s, 10000)", (pid,)))
    killer.start()
    try:
        start = time.monotonic()
        with pytest.raises(tolvar2.OperationalError):
            run_bounded(lambda: conn.cursor().execute("SELECT pg_sleep(30)"))
        assert time.monotonic() - start < TIMEOUT
    finally:
        killer.join(TIMEOUT)
    assert conn.closed == 2


@pytest.mark.sanitize
def test_server_stopped_mid_query(conn, green, require_local_server):
    srv = require_local_server("restarts the server")
    conn.autocommit = True
    green()
    restart = threading.Timer(0.3, srv.restart)
    restart.start()
    try:
        with pytest.raises(tolvar2.OperationalError):
            run_bounded(lambda: conn.cursor().execute("SELECT pg_sleep(30)"), timeout=60)
    finally:
        restart.join(120)
    assert not restart.is_alive()
    assert conn.closed == 2


def import_gevent():
    # greenlet switches coroutines by copying slices of the C stack, which
    # AddressSanitizer reports as overflows of the frames copied.
    if os.environ.get("TOLVAR_SANITIZE_RUNTIME"):
        pytest.skip("greenlet's stack switching is not AddressSanitizer-clean")
    return pytest.importorskip("gevent")


def gevent_wait(conn):
    """A gevent-friendly wait callback: other greenlets run while it waits."""
    from gevent.socket import wait_read, wait_write

    while True:
        state = conn.poll()
        if state == POLL_OK:
            return
        if state == POLL_READ:
            wait_read(conn.fileno(), timeout=TIMEOUT)
        elif state == POLL_WRITE:
            wait_write(conn.fileno(), timeout=TIMEOUT)
        else:
            raise tolvar2.OperationalError(f"bad state from poll: {state}")


def test_gevent_greenlets_overlap(dsn, green):
    gevent = import_gevent()
    green(gevent_wait)
    conns = []
    try:
        jobs = [gevent.spawn(tolvar2.connect, dsn) for _ in range(20)]
        gevent.joinall(jobs, timeout=30, raise_error=True)
        conns = [j.value for j in jobs]
        assert len(conns) == 20 and all(c.closed == 0 for c in conns)

        def sleep(conn):
            cur = conn.cursor()
            cur.execute("SELECT pg_sleep(0.2), pg_backend_pid()")
            return cur.fetchone()[1]

        start = time.monotonic()
        jobs = [gevent.spawn(sleep, c) for c in conns]
        gevent.joinall(jobs, timeout=30, raise_error=True)
        elapsed = time.monotonic() - start
        assert sorted(j.value for j in jobs) == sorted(c.get_backend_pid() for c in conns)
        # 20 x 0.2 s one after the other would be 4 s.
        assert elapsed < 1.5, elapsed
    finally:
        extensions.set_wait_callback(None)
        for c in conns:
            c.close()


def test_gevent_greenlets_sharing_a_connection(conn, green):
    gevent = import_gevent()
    conn.autocommit = True
    green(gevent_wait)

    def query(n):
        cur = conn.cursor()
        cur.execute("SELECT %s, pg_sleep(0.1)", (n,))
        return cur.fetchone()[0]

    jobs = [gevent.spawn(query, n) for n in range(3)]
    gevent.joinall(jobs, timeout=TIMEOUT)
    assert all(j.ready() for j in jobs), "hung"
    # The first runs; the others find it running and are refused.
    assert jobs[0].value == 0
    for j in jobs[1:]:
        assert isinstance(j.exception, tolvar2.ProgrammingError)
        assert str(j.exception) == "execute cannot be used while an asynchronous query is underway"
    assert query(9) == 9


# ---------------------------------------------------------------------------
# COPY through the wait callback
#
# COPY runs green: its transfer waits for the socket through the callback
# like any command, so other coroutines run during a long COPY.

BIG = "".join(f"{i}\tname {i} {'x' * 200}\n" for i in range(20000))


class Watched(Counting):
    """wait_select, counting the calls made while the COPY's file is in use
    (from its first read() or write() until the operation says the COPY is
    over)."""

    def __init__(self):
        super().__init__()
        self.file_used = False
        self.during = 0

    def __call__(self, conn):
        self.during += self.file_used
        super().__call__(conn)


class WatchedFile(io.StringIO):
    def __init__(self, cb, data=""):
        super().__init__(data)
        self.cb = cb

    def read(self, size=-1):
        self.cb.file_used = True
        return super().read(size)

    def write(self, s):
        self.cb.file_used = True
        return super().write(s)


def _copy_from(cur, cb):
    cur.copy_from(WatchedFile(cb, BIG), "green_t", size=100000)
    cb.file_used = False
    assert cur.rowcount == 20000
    cur.execute("SELECT count(*), sum(id) FROM green_t")
    assert cur.fetchone() == (20000, sum(range(20000)))


def _copy_to(cur, cb):
    cur.copy_from(io.StringIO(BIG), "green_t")
    f = WatchedFile(cb)
    cb.file_used, cb.during = False, 0
    cur.copy_to(f, "green_t")
    cb.file_used = False
    assert f.getvalue() == BIG and cur.rowcount == 20000


def _copy_expert_both_ways(cur, cb):
    f = WatchedFile(cb, "1\ta\n2\tb\n")
    cur.copy_expert("COPY green_t FROM STDIN; COPY (SELECT g, 'c' FROM generate_series(3, 5) g) "
                    "TO STDOUT; COPY green_t FROM STDIN", f)
    cb.file_used = False
    assert f.getvalue() == "1\ta\n2\tb\n3\tc\n4\tc\n5\tc\n"
    cur.execute("SELECT id, name FROM green_t ORDER BY id")
    assert cur.fetchall() == [(1, "a"), (2, "b")]


@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize("operation", [_copy_from, _copy_to, _copy_expert_both_ways],
                         ids=lambda f: f.__name__.strip("_"))
def test_copy_runs_through_the_callback(conn, green, operation, autocommit):
    conn.autocommit = autocommit
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE green_t (id int, name text)")
    cb = green(Watched())
    run_bounded(lambda: operation(cur, cb), timeout=60)
    # The transfer itself waited through the callback, not only the
    # statement that started it.
    assert cb.during > 0 and all(c is conn for c in cb.calls)
    assert not conn.isexecuting() and conn.closed == 0
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)
    conn.rollback()


@pytest.mark.parametrize("direction", ["to", "from"])
def test_gevent_greenlets_run_during_a_copy(conn, green, direction):
    gevent = import_gevent()
    conn.autocommit = True
    cur = conn.cursor()
    # The server takes its time over each row: the COPY waits for it.
    cur.execute("CREATE TEMP TABLE slow_t (a int, b text DEFAULT pg_sleep(0.002)::text)")
    green(gevent_wait)
    events = []
    done = []

    def ticker():
        while not done:
            events.append("tick")
            gevent.sleep(0.001)

    class File(io.StringIO):
        def read(self, size=-1):
            events.append("file")
            return super().read(size)

        def write(self, s):
            events.append("file")
            return super().write(s)

    def copy():
        if direction == "to":
            f = File()
            cur.copy_expert("COPY (SELECT repeat('x', 2000), pg_sleep(0.002) "
                            "FROM generate_series(1, 100)) TO STDOUT", f)
            assert f.getvalue() == f"{'x' * 2000}\t\n" * 100
        else:
            cur.copy_expert("COPY slow_t (a) FROM STDIN",
                            File("".join(f"{i}\n" for i in range(100))))
        assert cur.rowcount == 100
        events.append("done")
        done.append(True)

    tick = gevent.spawn(ticker)
    job = gevent.spawn(copy)
    gevent.joinall([job], timeout=TIMEOUT, raise_error=True)
    done.append(True)
    tick.join(timeout=TIMEOUT)
    assert job.ready() and tick.ready(), "hung"
    first = events.index("file")
    # The other greenlet went on while the COPY was under way.
    assert "tick" in events[first:events.index("done")]


@pytest.mark.sanitize
@pytest.mark.parametrize("fault", ["server error", "file raises", "backend killed",
                                   "callback raises", "callback raises once done"])
def test_copy_through_the_callback_ends_cleanly(conn, svcconn, green, fault):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE fault_t (a int)")
    pid = conn.get_backend_pid()
    svcconn.autocommit = True
    calls = []

    def callback(c):
        calls.append(c)
        if fault == "callback raises" and len(calls) == 3:
            raise Boom("the callback failed")
        extras.wait_select(c)
        if fault == "callback raises once done" and len(calls) == 3:
            raise Boom("after its step")

    class Rows(io.StringIO):
        n = 0

        def write(self, s):
            self.n += 1
            if self.n == 3 and fault == "file raises":
                raise Boom("disk full")
            if self.n == 3 and fault == "backend killed":
                svcconn.cursor().execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))
            return super().write(s)

    green(callback)
    if fault == "server error":
        run = lambda: cur.copy_from(io.StringIO("1\n2\noops\n4\n"), "fault_t")  # noqa: E731
    else:
        # Rows paced by the server: the COPY waits for them.
        run = lambda: cur.copy_expert(  # noqa: E731
            "COPY (SELECT g, pg_sleep(0.001) FROM generate_series(1, 2000) g) TO STDOUT", Rows())
    expected = {"server error": errors.InvalidTextRepresentation,
                "backend killed": tolvar2.OperationalError}.get(fault, Boom)
    with pytest.raises(expected):
        run_bounded(run, timeout=60)
    if fault == "backend killed":
        assert conn.closed == 2
    elif fault == "callback raises":
        # Stopped in the middle of a step: the connection is closed for good.
        assert conn.closed == 1
    else:
        assert conn.closed == 0 and not conn.isexecuting()
        cur.execute("SELECT 2")
        assert cur.fetchone() == (2,)
