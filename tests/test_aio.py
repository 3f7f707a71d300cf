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


def test_idle_connection_reads_and_can_be_collected(dsn, svcconn):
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
        assert loop.remove_reader(fd) is False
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
    import os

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
