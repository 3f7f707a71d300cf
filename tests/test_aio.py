"""tolvar2.aio: queries and notifications for asyncio on asynchronous
connections, cancellation by the awaiting task, the server going away.
Every test runs its own event loop and bounds every wait."""

import asyncio
import threading
import time

import pytest

import tolvar2
from tolvar2 import aio, errors, extensions

TIMEOUT = 10


@pytest.fixture(autouse=True, params=["asyncio", "uvloop"])
def event_loop_kind(request):
    """Every test runs under the default event loop and under uvloop."""
    if request.param == "asyncio":
        yield request.param
        return
    uvloop = pytest.importorskip("uvloop")
    saved = asyncio.get_event_loop_policy()
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    try:
        yield request.param
    finally:
        asyncio.set_event_loop_policy(saved)


def run(coro, timeout=30):
    async def bounded():
        return await asyncio.wait_for(coro, timeout)

    return asyncio.run(bounded())


def backend_state(svcconn, pid):
    cur = svcconn.cursor()
    cur.execute("SELECT state, query FROM pg_stat_activity WHERE pid = %s", (pid,))
    row = cur.fetchone()
    svcconn.rollback()
    return row


def test_connect_execute_fetch(dsn):
    async def main():
        async with aio.connect(dsn, application_name="tolvar-aio") as conn:
            assert isinstance(conn.raw, extensions.connection) and conn.raw.async_ == 1
            assert conn.closed == 0 and conn.server_version > 0
            assert "password" not in conn.dsn
            async with conn.cursor() as cur:
                await cur.execute("SELECT g, %s FROM generate_series(1, 5) g", ("ünï",))
                assert [d.name for d in cur.description] == ["g", "?column?"]
                assert cur.rowcount == 5
                assert await cur.fetchone() == (1, "ünï")
                assert await cur.fetchmany(2) == [(2, "ünï"), (3, "ünï")]
                assert await cur.fetchall() == [(4, "ünï"), (5, "ünï")]
                await cur.execute("SELECT current_setting('application_name')")
                assert [r async for r in cur] == [("tolvar-aio",)]
                await cur.execute("CREATE TEMP TABLE t_aio (v int)")
                await cur.executemany("INSERT INTO t_aio VALUES (%s)", [(i,) for i in range(4)])
                assert cur.rowcount == 4
                await cur.execute("SELECT sum(v) FROM t_aio")
                assert await cur.fetchone() == (6,)
                assert cur.statusmessage == "SELECT 1"
                assert cur.mogrify("SELECT %s", ("a'b",)) == b"SELECT 'a''b'"
            assert cur.closed
        assert conn.closed == 1
        # Awaited rather than entered, the connection is the caller's to close.
        conn = await aio.connect(dsn)
        conn.close()
        conn.close()
        assert conn.closed == 1

    run(main())


def test_errors_leave_the_connection_usable(dsn):
    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            with pytest.raises(errors.DivisionByZero) as exc:
                await cur.execute("SELECT 1/0")
            assert exc.value.cursor is cur.raw
            with pytest.raises(tolvar2.ProgrammingError, match="can't execute an empty query"):
                await cur.execute("")
            with pytest.raises(tolvar2.ProgrammingError, match="can't adapt type"):
                await cur.execute("SELECT %s", (object(),))
            await cur.execute("SELECT 'fine'")
            assert await cur.fetchone() == ("fine",)
            with pytest.raises(errors.DivisionByZero):
                await cur.executemany("SELECT 1/%s", [(1,), (0,)])

            # A source of arguments that raises: the sets that ran count.
            def source():
                yield (1,)
                yield (2,)
                raise LookupError("no more")

            with pytest.raises(LookupError):
                await cur.executemany("SELECT %s", source())
            assert cur.rowcount == 2
        with pytest.raises(tolvar2.InterfaceError):
            await cur.execute("SELECT 1")

    run(main())


@pytest.mark.sanitize
def test_refused_connection(dsn):
    params = extensions.parse_dsn(dsn)
    params.update(host="127.0.0.1", port="1")

    async def main():
        with pytest.raises(tolvar2.OperationalError):
            await aio.connect(**params)

    run(main())


def test_concurrency_is_real(dsn):
    async def main():
        conns = await asyncio.gather(*(aio.connect(dsn) for _ in range(50)))
        try:
            async def sleep(conn):
                async with conn.cursor() as cur:
                    await cur.execute("SELECT pg_sleep(0.2), pg_backend_pid()")
                    return (await cur.fetchone())[1]

            start = time.monotonic()
            pids = await asyncio.gather(*(sleep(c) for c in conns))
            elapsed = time.monotonic() - start
            assert sorted(pids) == sorted(c.get_backend_pid() for c in conns)
            # 50 x 0.2 s one after the other would be 10 s.
            assert elapsed < 1.5, elapsed
        finally:
            for c in conns:
                c.close()

    run(main())


def test_queries_on_one_connection_take_turns(dsn):
    async def main():
        async with aio.connect(dsn) as conn:
            async def one(n):
                cur = conn.cursor()
                await cur.execute("SELECT %s, pg_sleep(0.05)", (n,))
                return (await cur.fetchone())[0]

            assert await asyncio.gather(*(one(n) for n in range(5))) == list(range(5))

    run(main())


@pytest.mark.parametrize("cancelled", ["while waiting", "once handed the turn"])
def test_a_cancelled_turn_passes_to_the_next_query(dsn, cancelled):
    async def main():
        async with aio.connect(dsn) as conn:
            async def one(n):
                cur = conn.cursor()
                await cur.execute("SELECT %s, pg_sleep(0.1)", (n,))
                return (await cur.fetchone())[0]

            async def first():
                value = await one(1)
                if cancelled == "once handed the turn":
                    # The turn is the second task's already; it has not run.
                    second.cancel()
                return value

            t1 = asyncio.ensure_future(first())
            second = asyncio.ensure_future(one(2))
            t3 = asyncio.ensure_future(one(3))
            if cancelled == "while waiting":
                await asyncio.sleep(0.02)
                second.cancel()
            assert await asyncio.wait_for(t1, TIMEOUT) == 1
            assert await asyncio.wait_for(t3, TIMEOUT) == 3
            with pytest.raises(asyncio.CancelledError):
                await second
            cur = conn.cursor()
            await cur.execute("SELECT 4")
            assert await cur.fetchone() == (4,)

    run(main())


def test_idle_connection_reads_and_can_be_collected(dsn, svcconn, event_loop_kind):
    import gc
    import weakref

    svcconn.autocommit = True
    s = svcconn.cursor()

    async def main():
        loop = asyncio.get_running_loop()
        conn = await aio.connect(dsn)
        cur = conn.cursor()
        await cur.execute("LISTEN tolvar_aio_idle")
        # No iteration over the notifications, no query: what arrives is read
        # all the same, so the socket never stays readable for nothing.
        s.execute("SELECT pg_notify('tolvar_aio_idle', 'x')")
        for _ in range(100):
            if conn.raw.notifies:
                break
            await asyncio.sleep(0.02)
        assert [n.payload for n in conn.raw.notifies] == ["x"]
        # Dropped without close(): the loop does not keep it alive, and its
        # socket leaves the loop with it.
        fd = conn.fileno()
        gone = weakref.ref(conn)
        del conn, cur
        gc.collect()
        assert gone() is None
        # asyncio says whether a reader was left; uvloop returns None.
        assert loop.remove_reader(fd) in ((None,) if event_loop_kind == "uvloop" else (False,))
        # A new connection may get the same descriptor number: it works.
        async with aio.connect(dsn) as again:
            cur = again.cursor()
            await asyncio.wait_for(cur.execute("SELECT 5"), TIMEOUT)
            assert await cur.fetchone() == (5,)

    run(main())


@pytest.mark.sanitize
@pytest.mark.parametrize("how", ["wait_for", "task.cancel"])
def test_cancelling_the_task_cancels_the_query(dsn, svcconn, how):
    async def main():
        async with aio.connect(dsn) as conn:
            pid = conn.get_backend_pid()
            cur = conn.cursor()
            start = time.monotonic()
            if how == "wait_for":
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(cur.execute("SELECT pg_sleep(30)"), 0.3)
            else:
                task = asyncio.ensure_future(cur.execute("SELECT pg_sleep(30)"))
                await asyncio.sleep(0.3)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            assert time.monotonic() - start < 5
            state, query = backend_state(svcconn, pid)
            assert query == "SELECT pg_sleep(30)" and state == "idle"
            assert conn.closed == 0
            await cur.execute("SELECT 7")
            assert await cur.fetchone() == (7,)

    run(main())


@pytest.mark.sanitize
def test_conn_cancel(dsn):
    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            task = asyncio.ensure_future(cur.execute("SELECT pg_sleep(30)"))
            await asyncio.sleep(0.3)
            await conn.cancel()
            with pytest.raises(extensions.QueryCanceledError):
                await task
            await cur.execute("SELECT 8")
            assert await cur.fetchone() == (8,)
            # Nothing running: nothing happens.
            await conn.cancel()
            await cur.execute("SELECT 9")
            assert await cur.fetchone() == (9,)
        with pytest.raises(tolvar2.InterfaceError):
            await conn.cancel()

    run(main())


@pytest.mark.sanitize
def test_cancel_clean_up_is_bounded(dsn, require_local_server):
    # The postmaster frozen: the cancel request cannot be delivered. The
    # connection, in an unknown state, is closed after cancel_timeout.
    import os
    import signal
    import subprocess

    srv = require_local_server("stops the postmaster with SIGSTOP")

    async def main():
        conn = await aio.connect(dsn, cancel_timeout=0.5)
        cur = conn.cursor()
        os.kill(srv.pid, signal.SIGSTOP)
        watchdog = subprocess.Popen(["sh", "-c", f"sleep 15; kill -CONT {srv.pid}"])
        try:
            start = time.monotonic()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(cur.execute("SELECT pg_sleep(30)"), 0.3)
            assert time.monotonic() - start < 5
        finally:
            os.kill(srv.pid, signal.SIGCONT)
            watchdog.kill()
            watchdog.wait()
        assert conn.closed == 1

    run(main())


PAYLOADS = ["first", "ünïcødé ✓ 漢字", "", "last"]


def test_notifications_in_order(dsn, svcconn):
    svcconn.autocommit = True
    s = svcconn.cursor()

    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            await cur.execute("LISTEN tolvar_aio")
            got = []

            async def listen():
                async for n in conn.notifies():
                    got.append(n)
                    if len(got) == len(PAYLOADS):
                        return

            listener = asyncio.ensure_future(listen())
            s.execute("SELECT pg_backend_pid()")
            sender = s.fetchone()[0]
            s.execute("SELECT pg_notify('tolvar_aio', %s)", (PAYLOADS[0],))
            s.execute("SELECT pg_notify('tolvar_aio', %s)", (PAYLOADS[1],))
            await asyncio.sleep(0.2)
            # Queries on the connection meanwhile collect what arrives too.
            s.execute("SELECT pg_notify('tolvar_aio', %s)", (PAYLOADS[2],))
            await cur.execute("SELECT pg_sleep(0.1)")
            s.execute("SELECT pg_notify('tolvar_aio', %s)", (PAYLOADS[3],))
            await asyncio.wait_for(listener, TIMEOUT)
            assert [n.payload for n in got] == PAYLOADS
            assert {(n.pid, n.channel) for n in got} == {(sender, "tolvar_aio")}
            # Closing the connection ends an iteration.
            it = conn.notifies().__aiter__()
            waiting = asyncio.ensure_future(it.__anext__())
            await asyncio.sleep(0.05)
            conn.close()
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(waiting, TIMEOUT)

    run(main())


@pytest.mark.sanitize
def test_backend_terminated(dsn, svcconn):
    svcconn.autocommit = True
    s = svcconn.cursor()

    async def main():
        # Mid-query, with an iteration over the notifications waiting.
        conn = await aio.connect(dsn)

        async def listen():
            async for _ in conn.notifies():
                pass

        listener = asyncio.ensure_future(listen())
        task = asyncio.ensure_future(conn.cursor().execute("SELECT pg_sleep(30)"))
        await asyncio.sleep(0.2)
        s.execute("SELECT pg_terminate_backend(%s, 10000)", (conn.get_backend_pid(),))
        with pytest.raises(tolvar2.OperationalError):
            await asyncio.wait_for(task, TIMEOUT)
        assert conn.closed == 2
        with pytest.raises(tolvar2.OperationalError):
            await asyncio.wait_for(listener, TIMEOUT)
        conn.close()
        # Idle, listening.
        conn = await aio.connect(dsn)
        await conn.cursor().execute("LISTEN tolvar_aio_gone")
        listener = asyncio.ensure_future(listen())
        await asyncio.sleep(0.1)
        s.execute("SELECT pg_terminate_backend(%s, 10000)", (conn.get_backend_pid(),))
        with pytest.raises(tolvar2.OperationalError):
            await asyncio.wait_for(listener, TIMEOUT)
        assert conn.closed == 2
        conn.close()

    run(main())


@pytest.mark.sanitize
def test_server_stopped_mid_query(dsn, require_local_server):
    srv = require_local_server("restarts the server")

    async def main():
        conn = await aio.connect(dsn)
        task = asyncio.ensure_future(conn.cursor().execute("SELECT pg_sleep(30)"))
        await asyncio.sleep(0.2)
        restart = threading.Thread(target=srv.restart)
        restart.start()
        try:
            with pytest.raises(tolvar2.OperationalError):
                await asyncio.wait_for(task, 60)
        finally:
            await asyncio.get_running_loop().run_in_executor(None, restart.join, 120)
        assert not restart.is_alive()
        assert conn.closed == 2
        conn.close()

    run(main(), timeout=180)


def test_public_names_are_documented():
    import inspect

    assert aio.__doc__ and "autocommit" in aio.__doc__
    for name in aio.__all__:
        obj = getattr(aio, name)
        assert inspect.getdoc(obj), name
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and (callable(member) or isinstance(member, property)):
                    assert inspect.getdoc(member), f"{name}.{attr}"


def _terminated_query(dsn, mode):
    """Runs pg_sleep in `mode` while another connection terminates its
    backend; returns the exception raised and the connection's `closed`."""
    from tolvar2 import extras

    kind = {"aio": None, "async": True}.get(mode, False)
    conn = None if kind is None else tolvar2.connect(dsn, async_=kind)
    if kind:
        extras.wait_select(conn)
    pids = []

    def kill():
        with tolvar2.connect(dsn) as k:
            k.autocommit = True
            k.cursor().execute("SELECT pg_terminate_backend(%s, 10000)", (pids[0],))

    async def in_aio():
        async with aio.connect(dsn) as c:
            pids.append(c.get_backend_pid())
            task = asyncio.ensure_future(c.cursor().execute("SELECT pg_sleep(30)"))
            await asyncio.sleep(0.2)
            await asyncio.get_running_loop().run_in_executor(None, kill)
            try:
                await asyncio.wait_for(task, TIMEOUT)
            except Exception as exc:
                return exc, c.closed

    if kind is None:
        return run(in_aio())
    pids.append(conn.get_backend_pid())
    killer = threading.Timer(0.3, kill)
    if mode == "green":
        extensions.set_wait_callback(extras.wait_select)
    try:
        killer.start()
        try:
            cur = conn.cursor()
            cur.execute("SELECT pg_sleep(30)")
            if kind:
                extras.wait_select(conn)
        except Exception as exc:
            return exc, conn.closed
    finally:
        extensions.set_wait_callback(None)
        killer.join(TIMEOUT)
        conn.close()


@pytest.mark.sanitize
@pytest.mark.parametrize("mode", ["blocking", "async", "green", "aio"])
def test_terminated_backend_raises_the_servers_error_in_every_mode(dsn, mode):
    exc, closed = _terminated_query(dsn, mode)
    assert type(exc) is errors.AdminShutdown, repr(exc)
    assert exc.pgcode == "57P01"
    assert "terminating connection due to administrator command" in str(exc)
    assert closed == 2


class SilentServer:
    """A TCP port that accepts connections and never answers, as a frozen
    server would. `peers` are the accepted sockets."""

    def __init__(self):
        import socket

        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.peers = []

    def accept_all(self):
        self.sock.settimeout(0)
        while True:
            try:
                self.peers.append(self.sock.accept()[0])
            except BlockingIOError:
                return self.peers

    def close(self):
        for p in self.peers:
            p.close()
        self.sock.close()


@pytest.fixture
def silent():
    s = SilentServer()
    yield s
    s.close()


def read_to_end(peer):
    """What the client sent (its startup packet) up to the end of the
    connection, which must come within TIMEOUT."""
    peer.settimeout(TIMEOUT)
    data = b""
    while chunk := peer.recv(16384):
        data += chunk
    return data


def open_fds():
    """The descriptors open in the process, once an event loop of the kind
    in use has run (uvloop keeps a few of its own from the first)."""
    import os

    run(asyncio.sleep(0))
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.sanitize
@pytest.mark.parametrize("hosts", ["silent", "silent,silent", "silent,real"])
def test_connect_timeout(dsn, silent, hosts):
    params = extensions.parse_dsn(dsn)
    real = params["port"]
    params.update(host=",".join("127.0.0.1" for _ in hosts.split(",")),
                  port=",".join(str(silent.port) if h == "silent" else real
                                for h in hosts.split(",")),
                  connect_timeout="2")
    before = open_fds()

    async def main():
        if hosts.endswith("real"):
            # The silent host's 2 s pass, then the next host answers.
            async with aio.connect(**params) as conn:
                await conn.cursor().execute("SELECT 1")
                assert conn.raw.info.port == int(real)
            return
        with pytest.raises(tolvar2.OperationalError, match="timeout expired") as exc:
            await aio.connect(**params)
        # Each host had its own attempt, and says so.
        assert str(exc.value).count("timeout expired") == hosts.count("silent")

    run(main(), timeout=15)
    assert open_fds() == before
    # Every attempt reached the silent server, and closed its socket.
    peers = silent.accept_all()
    assert len(peers) == hosts.count("silent")
    for p in peers:
        assert read_to_end(p)


@pytest.mark.sanitize
def test_cancelling_connect_closes_the_socket(dsn, silent):
    before = open_fds()

    async def main():
        task = asyncio.ensure_future(aio.connect(host="127.0.0.1", port=silent.port,
                                                 dbname="x", connect_timeout=0))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert open_fds() == before
    (peer,) = silent.accept_all()
    assert read_to_end(peer)


# -- transactions -------------------------------------------------------------

def status(conn):
    return conn.info.transaction_status


@pytest.fixture
def table(svcconn):
    svcconn.autocommit = True
    s = svcconn.cursor()
    s.execute("DROP TABLE IF EXISTS aio_t; CREATE TABLE aio_t (v int)")
    yield "aio_t"
    s.execute("DROP TABLE IF EXISTS aio_t")


def committed(svcconn):
    cur = svcconn.cursor()
    cur.execute("SELECT coalesce(array_agg(v ORDER BY v), '{}') FROM aio_t")
    return cur.fetchone()[0]


def test_autocommit_and_the_implicit_transaction(dsn, svcconn, table):
    async def main():
        async with aio.connect(dsn) as conn:
            # Autocommit by default: nothing stays open across awaits.
            assert conn.autocommit is True
            cur = conn.cursor()
            await cur.execute("INSERT INTO aio_t VALUES (1)")
            assert status(conn) == extensions.TRANSACTION_STATUS_IDLE
            assert committed(svcconn) == [1]
            conn.autocommit = False
            await cur.execute("INSERT INTO aio_t VALUES (2)")
            assert status(conn) == extensions.TRANSACTION_STATUS_INTRANS
            assert committed(svcconn) == [1]
            with pytest.raises(tolvar2.ProgrammingError, match="inside a transaction"):
                conn.autocommit = True
            await conn.rollback()
            assert status(conn) == extensions.TRANSACTION_STATUS_IDLE
            await cur.execute("INSERT INTO aio_t VALUES (3)")
            await conn.commit()
            assert committed(svcconn) == [1, 3]
            # The session characteristics apply to the transaction opened.
            conn.set_session(isolation_level="serializable", readonly=True, deferrable=True)
            await cur.execute("SELECT current_setting('transaction_isolation'), "
                              "current_setting('transaction_read_only'), "
                              "current_setting('transaction_deferrable')")
            assert await cur.fetchone() == ("serializable", "on", "on")
            with pytest.raises(errors.ReadOnlySqlTransaction):
                await cur.execute("INSERT INTO aio_t VALUES (4)")
            assert status(conn) == extensions.TRANSACTION_STATUS_INERROR
            await conn.rollback()
            conn.isolation_level = extensions.ISOLATION_LEVEL_REPEATABLE_READ
            conn.readonly = "default"
            conn.deferrable = None
            assert (conn.isolation_level, conn.readonly) == (2, None)
            await cur.execute("SELECT current_setting('transaction_isolation')")
            assert await cur.fetchone() == ("repeatable read",)
            await conn.commit()
            with pytest.raises(ValueError):
                conn.isolation_level = "sometimes"
        # Chosen when connecting.
        async with aio.connect(dsn, autocommit=False) as conn:
            await conn.cursor().execute("SELECT 1")
            assert status(conn) == extensions.TRANSACTION_STATUS_INTRANS

    run(main())


def test_transaction_blocks(dsn, svcconn, table):
    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            async with conn.transaction() as tx:
                assert tx.savepoint is None
                await cur.execute("INSERT INTO aio_t VALUES (1)")
                assert committed(svcconn) == []
                with pytest.raises(tolvar2.ProgrammingError, match="transaction\\(\\) block"):
                    await conn.commit()
                with pytest.raises(tolvar2.ProgrammingError, match="transaction\\(\\) block"):
                    await conn.rollback()
                with pytest.raises(tolvar2.ProgrammingError):
                    conn.autocommit = False
                # Nested: a savepoint, rolled back alone.
                with pytest.raises(errors.UniqueViolation):
                    async with conn.transaction() as inner:
                        assert inner.savepoint
                        await cur.execute("INSERT INTO aio_t VALUES (2)")
                        await cur.execute("CREATE TEMP TABLE u (v int PRIMARY KEY);"
                                          "INSERT INTO u VALUES (1), (1)")
                async with conn.transaction():
                    await cur.execute("INSERT INTO aio_t VALUES (3)")
            assert committed(svcconn) == [1, 3]
            assert status(conn) == extensions.TRANSACTION_STATUS_IDLE
            # An exception rolls the whole block back.
            with pytest.raises(LookupError):
                async with conn.transaction():
                    await cur.execute("INSERT INTO aio_t VALUES (4)")
                    raise LookupError
            # So does a cancellation, in the middle of a query.
            async def cancelled():
                async with conn.transaction():
                    await cur.execute("INSERT INTO aio_t VALUES (5)")
                    await cur.execute("SELECT pg_sleep(30)")

            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(cancelled(), 0.3)
            assert committed(svcconn) == [1, 3]
            assert status(conn) == extensions.TRANSACTION_STATUS_IDLE
            # With autocommit off, a block inside the implicit transaction
            # is a savepoint; the implicit transaction stays the caller's.
            conn.autocommit = False
            await cur.execute("INSERT INTO aio_t VALUES (6)")
            async with conn.transaction() as tx:
                assert tx.savepoint
                await cur.execute("INSERT INTO aio_t VALUES (7)")
            assert status(conn) == extensions.TRANSACTION_STATUS_INTRANS
            await conn.commit()
            assert committed(svcconn) == [1, 3, 6, 7]

    run(main())


@pytest.mark.sanitize
def test_backend_terminated_mid_transaction(dsn, svcconn, table):
    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            with pytest.raises(errors.AdminShutdown):
                async with conn.transaction():
                    await cur.execute("INSERT INTO aio_t VALUES (1)")
                    svcconn.cursor().execute("SELECT pg_terminate_backend(%s, 10000)",
                                             (conn.get_backend_pid(),))
                    await cur.execute("SELECT 1")
            assert conn.closed == 2
            with pytest.raises(tolvar2.InterfaceError):
                await conn.commit()
        assert committed(svcconn) == []

    run(main())


# -- server-side cursors ------------------------------------------------------

def test_named_cursor(dsn):
    async def main():
        async with aio.connect(dsn) as conn:
            async with conn.transaction():
                async with conn.cursor("c 1", scrollable=True) as cur:
                    assert cur.name == "c 1" and cur.description is None
                    await cur.execute("SELECT g, %s FROM generate_series(1, 10) g", ("x",))
                    assert await cur.fetchone() == (1, "x")
                    assert [d.name for d in cur.description] == ["g", "?column?"]
                    assert await cur.fetchmany(2) == [(2, "x"), (3, "x")]
                    assert cur.rownumber == 3
                    await cur.scroll(-2)
                    assert await cur.fetchone() == (2, "x")
                    await cur.scroll(7, "absolute")
                    assert await cur.fetchall() == [(8, "x"), (9, "x"), (10, "x")]
                    assert await cur.fetchone() is None
                    with pytest.raises(tolvar2.ProgrammingError, match="one query"):
                        await cur.execute("SELECT 1")
                cur2 = conn.cursor("c2")
                await cur2.execute("SELECT 1")
                await cur2.close()
                # Closed on the server too: the name is free again.
                cur3 = conn.cursor("c2")
                await cur3.execute("SELECT 2")
                assert await cur3.fetchall() == [(2,)]
                # Not scrollable: going back is the server's error.
                with pytest.raises(errors.ObjectNotInPrerequisiteState):
                    await cur3.scroll(-1)
            # A cursor without hold needs a transaction.
            with pytest.raises(errors.NoActiveSqlTransaction):
                await conn.cursor("c3").execute("SELECT 1")
            # With hold, it outlives it, until closed.
            cur = conn.cursor("held", withhold=True)
            await cur.execute("SELECT generate_series(1, 3)")
            assert status(conn) == extensions.TRANSACTION_STATUS_IDLE
            assert [r async for r in cur] == [(1,), (2,), (3,)]
            await cur.close()
            check = conn.cursor()
            await check.execute("SELECT count(*) FROM pg_cursors")
            assert await check.fetchone() == (0,)
            with pytest.raises(tolvar2.InterfaceError):
                await cur.fetchone()

    run(main())


def test_named_cursor_iterates_itersize_rows_a_round_trip(dsn):
    async def main():
        async with aio.connect(dsn) as conn, conn.transaction():
            cur = conn.cursor("it")
            cur.itersize = 4
            await cur.execute("SELECT generate_series(1, 10)")
            seen = []
            async for (v,) in cur:
                seen.append((v, cur.rowcount))
            # Rows fetched from the server when each row was handed out.
            assert seen == [(v, min(4 * ((v + 3) // 4), 10)) for v in range(1, 11)]

    run(main())


def test_streaming_a_million_rows_keeps_memory_flat(dsn):
    import tracemalloc

    async def main():
        async with aio.connect(dsn) as conn, conn.transaction():
            cur = conn.cursor("big")
            await cur.execute("SELECT g, repeat('x', 20) FROM generate_series(1, 1000000) g")
            tracemalloc.start()
            try:
                total = 0
                async for row in cur:
                    total += row[0]
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            assert total == 1000000 * 1000001 // 2
            # A whole result of 1M rows would be well over 100 MB of objects;
            # a batch of 2000 is well under 5.
            assert peak < 5 * 2**20, peak

    run(main(), timeout=120)


ROW_FACTORIES = [
    ("DictCursor", lambda r: (r["a"], r[1])),
    ("RealDictCursor", lambda r: (r["a"], r["b"])),
    ("NamedTupleCursor", lambda r: (r.a, r.b)),
]


@pytest.mark.parametrize("factory, read", ROW_FACTORIES)
@pytest.mark.parametrize("named", [False, True])
def test_row_factories(dsn, factory, read, named):
    from tolvar2 import extras

    async def main():
        async with aio.connect(dsn) as conn, conn.transaction():
            cur = conn.cursor("rf" if named else None, cursor_factory=getattr(extras, factory))
            await cur.execute("SELECT g AS a, g * 10 AS b FROM generate_series(1, 3) g")
            assert read(await cur.fetchone()) == (1, 10)
            assert [read(r) for r in await cur.fetchmany(1)] == [(2, 20)]
            assert [read(r) async for r in cur] == [(3, 30)]

    run(main())


# -- timeouts -----------------------------------------------------------------

@pytest.mark.sanitize
def test_timeouts_cancel_on_the_server(dsn, svcconn):
    async def main():
        async with aio.connect(dsn) as conn:
            pid = conn.get_backend_pid()
            cur = conn.cursor()
            with pytest.raises(asyncio.TimeoutError):
                await cur.execute("SELECT pg_sleep(30)", timeout=0.3)
            assert backend_state(svcconn, pid) == ("idle", "SELECT pg_sleep(30)")
            await cur.execute("SELECT %s", (1,), timeout=TIMEOUT)
            assert await cur.fetchone() == (1,)
            # A named cursor's fetch runs the query: it is bounded too.
            async with conn.transaction():
                named = conn.cursor("slow")
                await named.execute("SELECT pg_sleep(30) FROM generate_series(1, 2)",
                                    timeout=TIMEOUT)
                with pytest.raises(asyncio.TimeoutError):
                    await named.fetchone(timeout=0.3)
                with pytest.raises(errors.InFailedSqlTransaction):
                    await cur.execute("SELECT 1")
            assert status(conn) == extensions.TRANSACTION_STATUS_IDLE
            await cur.execute("SELECT 2")
            assert await cur.fetchone() == (2,)

    run(main())


@pytest.mark.sanitize
def test_timeout_on_a_frozen_backend(dsn, require_local_server):
    # SIGSTOP on the backend: the cancel cannot be served, the connection
    # is closed once cancel_timeout is over; nothing waits longer.
    import os
    import signal

    require_local_server("stops a backend with SIGSTOP")

    async def main():
        conn = await aio.connect(dsn, cancel_timeout=1)
        pid = conn.get_backend_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            with pytest.raises(asyncio.TimeoutError):
                await conn.cursor().execute("SELECT 1", timeout=0.3)
        finally:
            os.kill(pid, signal.SIGCONT)
        assert conn.closed == 1

    run(main())


# -- the pool -----------------------------------------------------------------

POOL_APP = "tolvar-aio-pool"


def pool_backends(svcconn):
    """The pool's connections the server has (by application_name)."""
    cur = svcconn.cursor()
    cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                (POOL_APP,))
    n = cur.fetchone()[0]
    svcconn.rollback()
    return n


async def settle(svcconn, expected):
    # A closed connection's backend leaves pg_stat_activity a moment later.
    for _ in range(100):
        if pool_backends(svcconn) == expected:
            return
        await asyncio.sleep(0.05)
    assert pool_backends(svcconn) == expected


def test_pool_lends_first_come_first_served(dsn, svcconn):
    from tolvar2 import pool as blocking_pool

    async def main():
        async with aio.Pool(dsn, 1, 2, application_name=POOL_APP, timeout=TIMEOUT) as pool:
            assert (pool.size, pool.idle) == (1, 1)
            order = []

            async def use(n, hold):
                async with pool.connection() as conn:
                    order.append(n)
                    cur = conn.cursor()
                    await cur.execute("SELECT pg_sleep(%s), pg_backend_pid()", (hold,))
                    return (await cur.fetchone())[1]

            holders = [asyncio.ensure_future(use(n, 0.3)) for n in (0, 1)]
            await asyncio.sleep(0.1)
            assert pool.size == 2
            waiters = []
            for n in range(2, 6):
                waiters.append(asyncio.ensure_future(use(n, 0)))
                await asyncio.sleep(0.01)
            pids = await asyncio.wait_for(asyncio.gather(*holders, *waiters), TIMEOUT)
            assert order == list(range(6))
            assert len(set(pids)) == 2 and pool.size == 2
            await settle(svcconn, 2)
            # All lent: the next one waits, then times out.
            a = await pool.getconn()
            b = await pool.getconn()
            with pytest.raises(aio.PoolTimeout) as exc:
                await pool.getconn(timeout=0.2)
            assert isinstance(exc.value, blocking_pool.PoolError)
            # A cancelled acquire takes nothing away, even if handed one.
            waiting = asyncio.ensure_future(pool.getconn())
            await asyncio.sleep(0.05)
            assert pool.waiting == 1
            await pool.putconn(a)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            assert (pool.waiting, pool.idle) == (0, 1)
            await pool.putconn(b)
            assert (pool.size, pool.idle) == (2, 2)
            # The lease is over: the object says so, the pool lends the
            # connection again.
            with pytest.raises(tolvar2.InterfaceError, match="given back to its pool"):
                await a.cursor().execute("SELECT 1")
            assert a.closed == 1
            with pytest.raises(blocking_pool.PoolError):
                await pool.putconn(a)
        assert pool.closed and pool.size == 0
        await settle(svcconn, 0)
        with pytest.raises(aio.PoolClosed):
            await pool.getconn()

    run(main())


@pytest.mark.sanitize
def test_pool_takes_back_what_it_can(dsn, svcconn, table):
    s = svcconn.cursor()

    async def main():
        async with aio.Pool(dsn, 1, 1, application_name=POOL_APP, timeout=TIMEOUT) as pool:
            # Inside a transaction: rolled back.
            async with pool.connection() as conn:
                pid = conn.get_backend_pid()
                conn.autocommit = False
                await conn.cursor().execute("INSERT INTO aio_t VALUES (1)")
            async with pool.connection() as conn:
                assert conn.get_backend_pid() == pid and conn.autocommit
                assert status(conn) == extensions.TRANSACTION_STATUS_IDLE
            assert committed(svcconn) == []
            # Broken while lent: replaced.
            with pytest.raises(errors.AdminShutdown):
                async with pool.connection() as conn:
                    s.execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))
                    await conn.cursor().execute("SELECT 1")
            # Terminated while idle in the pool: noticed, replaced.
            async with pool.connection() as conn:
                pid = conn.get_backend_pid()
            s.execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))
            async with pool.connection() as conn:
                assert conn.get_backend_pid() != pid
                cur = conn.cursor()
                await cur.execute("SELECT 1")
                pid = conn.get_backend_pid()
            # Closed, or still running a query, when given back: replaced.
            async with pool.connection() as conn:
                conn.close()
            conn = await pool.getconn()
            assert conn.get_backend_pid() != pid
            busy = asyncio.ensure_future(conn.cursor().execute("SELECT pg_sleep(30)"))
            await asyncio.sleep(0.1)
            await pool.putconn(conn)
            with pytest.raises(tolvar2.InterfaceError):
                await asyncio.wait_for(busy, TIMEOUT)
            async with pool.connection() as conn:
                await conn.cursor().execute("SELECT 1")
            assert pool.size == 1
            await settle(svcconn, 1)
        await settle(svcconn, 0)

    run(main())


def test_pool_recycles_old_and_idle_connections(dsn, svcconn):
    async def main():
        async with aio.Pool(dsn, 0, 2, application_name=POOL_APP, max_lifetime=0,
                            timeout=TIMEOUT) as pool:
            async with pool.connection() as conn:
                pid = conn.get_backend_pid()
            assert pool.size == 0
            async with pool.connection() as conn:
                assert conn.get_backend_pid() != pid
        async with aio.Pool(dsn, 1, 2, application_name=POOL_APP, max_idle=0.1,
                            timeout=TIMEOUT) as pool:
            a, b = await pool.getconn(), await pool.getconn()
            await pool.putconn(a)
            await pool.putconn(b)
            assert pool.size == 2
            await asyncio.sleep(0.2)
            # Beyond min_size and idle too long: closed when next asked.
            async with pool.connection():
                assert pool.size == 1
            await settle(svcconn, 1)
        await settle(svcconn, 0)

    run(main())


@pytest.mark.sanitize
def test_pool_close_waits_for_lent_connections(dsn, svcconn):
    async def main():
        pool = aio.Pool(dsn, 2, 2, application_name=POOL_APP, timeout=TIMEOUT)
        await pool.open()
        conn = await pool.getconn()
        waiter_pool = aio.Pool(dsn, 1, 1, application_name=POOL_APP, timeout=TIMEOUT)
        await waiter_pool.open()
        held = await waiter_pool.getconn()
        waiting = asyncio.ensure_future(waiter_pool.getconn())
        await asyncio.sleep(0.05)
        # A waiting task is told at once; a lent connection is awaited.
        closing = asyncio.ensure_future(waiter_pool.close(timeout=TIMEOUT))
        with pytest.raises(aio.PoolClosed):
            await asyncio.wait_for(waiting, TIMEOUT)
        assert not closing.done()
        await waiter_pool.putconn(held)
        await asyncio.wait_for(closing, TIMEOUT)
        # Out of time: the connections still lent are closed.
        await pool.close(timeout=0.2)
        assert conn.closed == 1
        with pytest.raises(tolvar2.InterfaceError):
            await conn.cursor().execute("SELECT 1")
        await pool.putconn(conn)
        assert pool.size == 0
        await settle(svcconn, 0)

    run(main())


@pytest.fixture(scope="module")
def spare_server():
    """A throwaway server of this module's own, for tests that stop it."""
    from tools.pgserver import PgServer

    server = PgServer()
    try:
        server.start()
    except Exception as exc:  # no server binaries: the shared one is external
        pytest.skip(f"cannot start a second server: {exc}")
    yield server
    server.stop()


@pytest.mark.sanitize
def test_pool_recovers_from_a_server_restart(spare_server):
    import tolvar2

    async def main():
        async with aio.Pool(spare_server.dsn, 2, 3, application_name=POOL_APP,
                            timeout=TIMEOUT, connect_timeout=5) as pool:
            async with pool.connection() as conn:
                await conn.cursor().execute("SELECT 1")
            loop = asyncio.get_running_loop()
            await asyncio.wait_for(loop.run_in_executor(None, spare_server.restart), 120)
            # Every idle connection died with the server: each is noticed
            # and replaced; queries work without restarting the pool.
            for _ in range(4):
                async with pool.connection() as conn:
                    cur = conn.cursor()
                    await cur.execute("SELECT 42")
                    assert await cur.fetchone() == (42,)
            assert pool.size <= 3

    run(main(), timeout=180)
    # Nothing left on the server (a closed connection's backend leaves a
    # moment later).
    c = tolvar2.connect(spare_server.dsn)
    c.autocommit = True
    try:
        run(settle(c, 0))
    finally:
        c.close()


# -- COPY ---------------------------------------------------------------------

class AsyncFile:
    """An aiofiles-style file: awaitable read and write over a BytesIO or
    StringIO, yielding to the loop at each call."""

    def __init__(self, f):
        self.f = f

    async def read(self, size=-1):
        await asyncio.sleep(0)
        return self.f.read(size)

    async def write(self, data):
        await asyncio.sleep(0)
        return self.f.write(data)


ROWS = [(i, f"ünï {i}" if i % 3 else None) for i in range(1, 2001)]
TEXT = "".join(f"{a}\t{b if b is not None else chr(92) + 'N'}\n" for a, b in ROWS)


@pytest.fixture
def copy_table(svcconn):
    svcconn.autocommit = True
    s = svcconn.cursor()
    s.execute("DROP TABLE IF EXISTS aio_copy; CREATE TABLE aio_copy (a int, b text)")
    yield "aio_copy"
    s.execute("DROP TABLE IF EXISTS aio_copy")


@pytest.mark.parametrize("how", ["copy_in bytes", "copy_in async str", "copy_expert file",
                                 "copy_expert async", "copy_from", "copy_from async"])
def test_copy_in(dsn, svcconn, copy_table, how):
    import io

    async def source():
        for i in range(0, len(TEXT), 1000):
            await asyncio.sleep(0)
            yield TEXT[i:i + 1000]

    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            if how == "copy_in bytes":
                data = TEXT.encode()
                await cur.copy_in("COPY aio_copy FROM STDIN",
                                  [data[i:i + 777] for i in range(0, len(data), 777)])
            elif how == "copy_in async str":
                await cur.copy_in("COPY aio_copy FROM STDIN", source(), timeout=TIMEOUT)
            elif how == "copy_expert file":
                await cur.copy_expert("COPY aio_copy FROM STDIN", io.BytesIO(TEXT.encode()),
                                      size=100)
            elif how == "copy_expert async":
                await cur.copy_expert("COPY aio_copy FROM STDIN",
                                      AsyncFile(io.StringIO(TEXT)))
            elif how == "copy_from":
                await cur.copy_from(io.StringIO(TEXT.replace("\t", "|")), "aio_copy", sep="|")
            else:
                await cur.copy_from(AsyncFile(io.BytesIO(TEXT.encode())), "aio_copy",
                                    columns=["a", "b"])
            assert cur.rowcount == len(ROWS)
            await cur.execute("SELECT a, b FROM aio_copy ORDER BY a")
            assert await cur.fetchall() == ROWS

    run(main())


def test_copy_out(dsn, svcconn, copy_table):
    import io

    s = svcconn.cursor()
    s.executemany("INSERT INTO aio_copy VALUES (%s, %s)", ROWS)

    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            chunks = [c async for c in cur.copy_out("COPY aio_copy TO STDOUT")]
            # Whole rows in each chunk, several rows to a chunk.
            assert b"".join(chunks).decode() == TEXT and len(chunks) < len(ROWS)
            assert all(c.endswith(b"\n") for c in chunks)
            assert cur.rowcount == len(ROWS)
            out = io.StringIO()
            await cur.copy_expert("COPY (SELECT * FROM aio_copy) TO STDOUT", out)
            assert out.getvalue() == TEXT
            out = io.BytesIO()
            await cur.copy_to(AsyncFile(out), "aio_copy", sep="|", columns=["a"])
            assert out.getvalue().decode() == "".join(f"{a}\n" for a, _ in ROWS)
            # The loop runs other tasks while a slow COPY waits on the server.
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            t = asyncio.ensure_future(ticker())
            slow = [c async for c in cur.copy_out(
                "COPY (SELECT g, pg_sleep(0.2) FROM generate_series(1, 2) g) TO STDOUT")]
            t.cancel()
            assert b"".join(slow) == b"1\t\n2\t\n" and ticks >= 10
            # The connection goes on.
            await cur.execute("SELECT 1")
            assert await cur.fetchone() == (1,)

    run(main())


@pytest.mark.sanitize
def test_copy_errors_and_abandon(dsn, svcconn, copy_table):
    import io

    s = svcconn.cursor()
    s.executemany("INSERT INTO aio_copy VALUES (%s, %s)", ROWS)

    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            # The server refuses the data.
            with pytest.raises(errors.InvalidTextRepresentation):
                await cur.copy_in("COPY aio_copy FROM STDIN", [b"zz\tx\n"])
            # The source fails: nothing loaded, its exception raised.

            def failing():
                yield b"1\tx\n"
                raise LookupError("no more")

            with pytest.raises(LookupError):
                await cur.copy_in("COPY aio_copy FROM STDIN", failing())
            # Statements that are not the COPY asked for.
            with pytest.raises(tolvar2.ProgrammingError, match="COPY"):
                await cur.copy_in("COPY aio_copy TO STDOUT", [])
            with pytest.raises(tolvar2.ProgrammingError, match="COPY"):
                async for _ in cur.copy_out("SELECT 1"):
                    pass
            with pytest.raises(tolvar2.ProgrammingError):
                await cur.copy_expert("SELECT 1", io.BytesIO())
            # A file that fails while writing: the COPY is cancelled.

            class Broken:
                def write(self, data):
                    raise OSError("disk full")

            with pytest.raises(OSError):
                await cur.copy_expert("COPY aio_copy TO STDOUT", Broken())
            # Leaving the iteration early, then closing it.
            it = cur.copy_out("COPY (SELECT * FROM aio_copy, generate_series(1, 100)) "
                              "TO STDOUT")
            async for _ in it:
                break
            await it.aclose()
            # A timeout in the middle of a slow COPY.
            with pytest.raises(asyncio.TimeoutError):
                await cur.copy_expert("COPY (SELECT pg_sleep(30)) TO STDOUT", io.BytesIO(),
                                      timeout=0.3)
            # The same while iterating, the statement and the data.
            for sql in ["COPY (SELECT pg_sleep(30)) TO STDOUT",
                        "COPY (SELECT 1 UNION ALL SELECT pg_sleep(30)::text::int) TO STDOUT"]:
                with pytest.raises(asyncio.TimeoutError):
                    async for _ in cur.copy_out(sql, timeout=0.3):
                        pass
            await cur.execute("SELECT count(*) FROM aio_copy")
            assert await cur.fetchone() == (len(ROWS),)
            assert status(conn) == extensions.TRANSACTION_STATUS_IDLE

    run(main())


@pytest.mark.sanitize
@pytest.mark.parametrize("direction", ["in", "out"])
def test_backend_terminated_mid_copy(dsn, svcconn, copy_table, direction):
    s = svcconn.cursor()

    async def main():
        async with aio.connect(dsn) as conn:
            cur = conn.cursor()
            pid = conn.get_backend_pid()

            def kill():
                s.execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))

            async def source():
                yield b"1\tx\n"
                await asyncio.get_running_loop().run_in_executor(None, kill)
                await asyncio.sleep(0.1)
                for _ in range(1000):
                    yield b"2\ty\n" * 100
                    await asyncio.sleep(0)

            with pytest.raises(tolvar2.OperationalError):
                if direction == "in":
                    await cur.copy_in("COPY aio_copy FROM STDIN", source())
                else:
                    # Rows large enough for the server to send them as they
                    # come (it sends when its buffer is full).
                    async for _ in cur.copy_out(
                            "COPY (SELECT g, repeat('x', 2000), pg_sleep(0.01) "
                            "FROM generate_series(1, 1000) g) TO STDOUT"):
                        await asyncio.get_running_loop().run_in_executor(None, kill)
            assert conn.closed == 2

    run(main())
    assert committed_copy(svcconn) == 0


def committed_copy(svcconn):
    cur = svcconn.cursor()
    cur.execute("SELECT count(*) FROM aio_copy")
    return cur.fetchone()[0]
