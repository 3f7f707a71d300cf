"""Connection pools: lending, giving back, exhaustion, broken connections, threads."""

import random
import select
import threading
import time

import pytest

import tolvar2
from tolvar2 import pool as tpool
from tolvar2.extensions import TRANSACTION_STATUS_IDLE

POOL_APP = "tolvar-pool-test"


def backend_count(svcconn, app=POOL_APP):
    cur = svcconn.cursor()
    cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (app,))
    n = cur.fetchone()[0]
    svcconn.rollback()
    return n


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def terminate(svcconn, conn):
    cur = svcconn.cursor()
    cur.execute("SELECT pg_terminate_backend(%s)", (conn.info.backend_pid,))
    svcconn.commit()


@pytest.fixture(params=[tpool.SimpleConnectionPool, tpool.ThreadedConnectionPool],
                ids=["simple", "threaded"])
def pool_class(request):
    return request.param


@pytest.fixture
def make_pool(dsn):
    pools = []

    def make(cls, minconn, maxconn, **kwargs):
        kwargs.setdefault("application_name", POOL_APP)
        p = cls(minconn, maxconn, dsn, **kwargs)
        pools.append(p)
        return p

    yield make
    for p in pools:
        p.closeall()


def test_lend_and_give_back(pool_class, make_pool, svcconn):
    p = make_pool(pool_class, 1, 3)
    assert backend_count(svcconn) == 1
    a = p.getconn()
    b = p.getconn()
    assert a is not b and not a.closed and not b.closed
    # Keys: the same key gives the same connection until it is given back.
    k = p.getconn("k")
    assert p.getconn("k") is k
    with pytest.raises(tpool.PoolError, match="connection pool exhausted"):
        p.getconn()
    p.putconn(k, "k")
    p.putconn(b)
    p.putconn(a)
    # Only minconn idle connections are kept: the others are closed.
    assert sum(not c.closed for c in (a, b, k)) == 1
    wait_for(lambda: backend_count(svcconn) == 1, what="surplus connections to close")
    again = p.getconn()
    assert again in (a, b, k)


def test_rollback_on_return_and_close_flag(pool_class, make_pool):
    p = make_pool(pool_class, 1, 2)
    conn = p.getconn()
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE pool_tx (x int)")
    cur.execute("INSERT INTO pool_tx VALUES (1)")
    assert conn.info.transaction_status != TRANSACTION_STATUS_IDLE
    p.putconn(conn)
    assert not conn.closed
    assert conn.info.transaction_status == TRANSACTION_STATUS_IDLE
    again = p.getconn()
    assert again is conn
    with pytest.raises(tolvar2.errors.UndefinedTable):
        again.cursor().execute("SELECT * FROM pool_tx")  # the CREATE was rolled back
    p.putconn(again, close=True)
    assert again.closed


def test_broken_and_closed_connections_are_replaced(pool_class, make_pool, svcconn):
    p = make_pool(pool_class, 1, 1)
    conn = p.getconn()
    terminate(svcconn, conn)
    with pytest.raises(tolvar2.OperationalError):
        conn.cursor().execute("SELECT 1")
    assert conn.closed == 2
    p.putconn(conn)
    fresh = p.getconn()
    assert fresh is not conn
    cur = fresh.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)
    fresh.close()
    p.putconn(fresh)
    assert p.getconn() is not fresh


def test_idle_connection_killed_in_the_pool_is_not_lent(pool_class, make_pool, svcconn):
    p = make_pool(pool_class, 1, 1)
    conn = p.getconn()
    pid = conn.info.backend_pid
    p.putconn(conn)
    terminate(svcconn, conn)
    wait_for(lambda: backend_count(svcconn) == 0, what="the backend to end")
    fresh = p.getconn()
    assert fresh.info.backend_pid != pid
    cur = fresh.cursor()
    cur.execute("SELECT 2")
    assert cur.fetchone() == (2,)


def test_idle_connection_with_a_notification_is_kept(pool_class, make_pool, svcconn):
    # Something to read on an idle connection is not always its end.
    p = make_pool(pool_class, 1, 1)
    conn = p.getconn()
    conn.autocommit = True
    conn.cursor().execute("LISTEN pool_channel")
    p.putconn(conn)
    cur = svcconn.cursor()
    cur.execute("NOTIFY pool_channel, 'hello'")
    svcconn.commit()
    readable, _w, _x = select.select([conn.fileno()], [], [], 10)
    assert readable, "the notification did not arrive"
    again = p.getconn()
    assert again is conn
    assert [n.payload for n in conn.notifies] == ["hello"]


def test_errors(pool_class, make_pool, dsn):
    with pytest.raises(ValueError):
        pool_class(3, 2, dsn)
    with pytest.raises(ValueError):
        pool_class(0, 0, dsn)
    with pytest.raises(tolvar2.OperationalError):
        pool_class(1, 2, dsn, port=1)
    p = make_pool(pool_class, 0, 2)
    stranger = tolvar2.connect(dsn)
    try:
        with pytest.raises(tpool.PoolError, match="unkeyed"):
            p.putconn(stranger)
        lent = p.getconn("mine")
        with pytest.raises(tpool.PoolError):
            p.putconn(stranger, "mine")
        p.putconn(lent, "mine")
    finally:
        stranger.close()
    assert issubclass(tpool.PoolError, tolvar2.Error)


def test_closeall(pool_class, make_pool):
    p = make_pool(pool_class, 2, 3)
    lent = p.getconn()
    idle = list(p._pool)
    p.closeall()
    assert p.closed
    assert lent.closed and all(c.closed for c in idle)
    with pytest.raises(tpool.PoolError, match="connection pool is closed"):
        p.getconn()
    p.putconn(lent)  # giving back after closeall is harmless
    p.closeall()


def test_connection_and_cursor_factories_apply(pool_class, make_pool):
    from tolvar2 import extras

    p = make_pool(pool_class, 1, 2, connection_factory=extras.RealDictConnection)
    conn = p.getconn()
    cur = conn.cursor()
    cur.execute("SELECT 1 AS one")
    assert cur.fetchone() == {"one": 1}


def test_threaded_getconn_waits_for_a_connection(make_pool):
    p = make_pool(tpool.ThreadedConnectionPool, 0, 1)
    conn = p.getconn()
    t0 = time.monotonic()
    with pytest.raises(tpool.PoolError, match="exhausted"):
        p.getconn(timeout=0.2)
    assert time.monotonic() - t0 >= 0.2
    got = []
    waiter = threading.Thread(target=lambda: got.append(p.getconn(timeout=30)))
    waiter.start()
    time.sleep(0.1)
    assert not got  # still waiting
    p.putconn(conn)
    waiter.join(timeout=30)
    assert not waiter.is_alive()
    assert got == [conn]


def test_threaded_closeall_wakes_waiters(make_pool):
    p = make_pool(tpool.ThreadedConnectionPool, 0, 1)
    p.getconn()
    errors = []

    def wait():
        try:
            p.getconn(timeout=30)
        except tpool.PoolError as e:
            errors.append(str(e))

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.1)
    p.closeall()
    waiter.join(timeout=30)
    assert not waiter.is_alive()
    assert errors == ["connection pool is closed"]


@pytest.mark.sanitize
def test_threaded_pool_under_stress_with_backends_killed(dsn, svcconn):
    """16 threads x 500 rounds on 4 connections while backends are terminated."""
    threads_n, rounds, maxconn = 16, 500, 4
    p = tpool.ThreadedConnectionPool(1, maxconn, dsn, application_name=POOL_APP)
    lock = threading.Lock()
    stats = {"ok": 0, "operational": 0, "unexpected": [], "kills": 0}
    stop = threading.Event()

    def worker(n):
        rng = random.Random(n)
        for i in range(rounds):
            try:
                conn = p.getconn(timeout=120)
            except Exception as e:  # a pool that cannot lend within the bound fails the test
                with lock:
                    stats["unexpected"].append(f"getconn: {type(e).__name__}: {e}")
                return
            try:
                cur = conn.cursor()
                value = n * rounds + i
                cur.execute("SELECT %s, pg_backend_pid()", (value,))
                row = cur.fetchone()
                if row[0] != value:
                    raise AssertionError(f"wrong row {row!r} for {value}")
                if rng.random() < 0.5:
                    conn.commit()  # else left in a transaction for putconn to roll back
                with lock:
                    stats["ok"] += 1
            except tolvar2.OperationalError:
                with lock:
                    stats["operational"] += 1
            except Exception as e:
                with lock:
                    stats["unexpected"].append(f"{type(e).__name__}: {e}")
            finally:
                p.putconn(conn)

    def killer():
        cur = svcconn.cursor()
        deadline = time.monotonic() + 600
        while not stop.is_set() and time.monotonic() < deadline:
            cur.execute(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE application_name = %s ORDER BY random() LIMIT 1", (POOL_APP,))
            if cur.fetchone():
                stats["kills"] += 1
            svcconn.commit()
            stop.wait(0.02)

    workers = [threading.Thread(target=worker, args=(n,)) for n in range(threads_n)]
    k = threading.Thread(target=killer)
    k.start()
    for t in workers:
        t.start()
    try:
        for t in workers:
            t.join(timeout=600)
        assert not any(t.is_alive() for t in workers), "a worker hangs"
    finally:
        stop.set()
        k.join(timeout=30)
    assert not k.is_alive()

    print("pool stress:", {k: v for k, v in stats.items() if k != "unexpected"})
    assert stats["unexpected"] == []
    assert stats["ok"] + stats["operational"] == threads_n * rounds
    assert stats["kills"] > 0 and stats["ok"] > 0

    # Nothing lost, nothing leaked: what the pool holds is all it opened.
    assert p._opening == 0 and not p._used
    assert len(p._pool) <= maxconn
    lent = [p.getconn(timeout=10) for _ in range(maxconn)]
    for conn in lent:
        cur = conn.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
    wait_for(lambda: backend_count(svcconn) == maxconn, timeout=30,
             what="only the pool's connections to remain")
    for conn in lent:
        p.putconn(conn)
    p.closeall()
    wait_for(lambda: backend_count(svcconn) == 0, timeout=30, what="closeall to end them")
