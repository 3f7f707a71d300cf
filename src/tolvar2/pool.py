"""Pools of connections shared by the parts of a program.

:class:`SimpleConnectionPool` serves a single thread;
:class:`ThreadedConnectionPool` can be shared by threads::

    pool = ThreadedConnectionPool(1, 10, "dbname=test")
    conn = pool.getconn(timeout=5)
    try:
        with conn:          # commit, or roll back on error
            conn.cursor().execute(...)
    finally:
        pool.putconn(conn)

A connection given back in a transaction is rolled back; one that is
closed or broken is discarded, and a new one is made when needed. Idle
connections beyond `minconn` are closed when they are given back.
"""

import select
import threading
import time

import tolvar2
from tolvar2.extensions import TRANSACTION_STATUS_IDLE, TRANSACTION_STATUS_UNKNOWN

__all__ = ["PoolError", "AbstractConnectionPool", "SimpleConnectionPool",
           "ThreadedConnectionPool"]


class PoolError(tolvar2.Error):
    """A pool cannot do what was asked: exhausted, closed, or a foreign connection."""


class AbstractConnectionPool:
    """Base class of the pools: keeps between `minconn` and `maxconn` connections.

    `args` and `kwargs` are passed to :func:`tolvar2.connect` for each new
    connection (a ``connection_factory`` or ``cursor_factory`` among them
    applies to every connection). `minconn` connections are opened at once;
    a connection error there propagates. Raise ValueError unless
    ``0 <= minconn <= maxconn`` and ``maxconn >= 1``.

    The public methods are those of the subclasses; this class holds the
    bookkeeping they share, and does no locking.
    """

    def __init__(self, minconn, maxconn, *args, **kwargs):
        minconn = int(minconn)
        maxconn = int(maxconn)
        if minconn < 0 or maxconn < 1 or minconn > maxconn:
            raise ValueError(f"need 0 <= minconn <= maxconn and maxconn >= 1, "
                             f"got minconn={minconn}, maxconn={maxconn}")
        self.minconn = minconn
        self.maxconn = maxconn
        self.closed = False

        self._args = args
        self._kwargs = kwargs

        self._pool = []      # idle connections, the most recently returned last
        self._used = {}      # key -> connection lent out
        self._rused = {}     # id(connection) -> key
        self._opening = 0    # connections being opened for a caller
        self._waiting = 0    # threads waiting in getconn()

        try:
            for _ in range(minconn):
                self._pool.append(self._new_connection())
        except BaseException:
            self._closeall()
            raise

    def _new_connection(self):
        return tolvar2.connect(*self._args, **self._kwargs)

    def _connect(self, key=None):
        """Open a connection; lend it under `key`, or keep it idle without one."""
        conn = self._new_connection()
        if key is not None:
            self._lend(key, conn)
        else:
            self._pool.append(conn)
        return conn

    def _getkey(self):
        # A fresh object can never clash with a key chosen by the caller.
        return object()

    def _total(self):
        return len(self._pool) + len(self._used) + self._opening

    def _lend(self, key, conn):
        self._used[key] = conn
        self._rused[id(conn)] = key

    def _reuse(self, key):
        """``(key, conn)``: the connection already lent under `key` (a new key
        when None), or an idle one that still works, now lent under it; conn
        is None when a new connection is needed. PoolError once closed."""
        if self.closed:
            raise PoolError("connection pool is closed")
        if key is None:
            key = self._getkey()
        if key in self._used:
            return key, self._used[key]
        # Taking an idle connection may cost a round trip if it looks dead;
        # that is rare enough to stay under the threaded pool's lock.
        return key, self._take_idle(key)

    def _take_idle(self, key):
        """An idle connection that still works, lent under `key`, or None."""
        while self._pool:
            conn = self._pool.pop()
            if _usable(conn):
                self._lend(key, conn)
                return conn
            _close_quietly(conn)
        return None

    def _getconn(self, key=None):
        key, conn = self._reuse(key)
        if conn is not None:
            return conn
        if self._total() >= self.maxconn:
            raise PoolError("connection pool exhausted")
        return self._connect(key)

    def _check_key(self, conn, key):
        if key is None:
            key = self._rused.get(id(conn))
            if key is None:
                raise PoolError("trying to put unkeyed connection")
        elif self._used.get(key) is not conn:
            raise PoolError("trying to put a connection under a key it was not lent with")
        return key

    def _release(self, conn, key, keep):
        """Forget the loan of `conn`; keep it idle if asked and there is room."""
        self._used.pop(key, None)
        self._rused.pop(id(conn), None)
        # Beyond minconn, keep one only for a thread already waiting for it.
        if keep and not self.closed and len(self._pool) < max(self.minconn, self._waiting):
            self._pool.append(conn)
        else:
            _close_quietly(conn)

    def _putconn(self, conn, key=None, close=False):
        if self.closed and id(conn) not in self._rused:
            # closeall() already closed it; nothing to give back to.
            _close_quietly(conn)
            return
        key = self._check_key(conn, key)
        keep = not close and not self.closed and _reset(conn)
        self._release(conn, key, keep)

    def _closeall(self):
        conns = self._pool + list(self._used.values())
        self._pool = []
        self._used = {}
        self._rused = {}
        self.closed = True
        for conn in conns:
            _close_quietly(conn)


def _close_quietly(conn):
    try:
        conn.close()
    except Exception:
        pass


def _reset(conn):
    """Make `conn` fit for the next user: True if it can be kept."""
    if conn.closed:
        return False
    try:
        status = conn.info.transaction_status
        if status == TRANSACTION_STATUS_UNKNOWN:
            return False
        if status != TRANSACTION_STATUS_IDLE:
            conn.rollback()
    except Exception:
        return False
    return not conn.closed


def _readable(fd):
    # poll() has no limit on descriptor numbers, unlike select().
    if hasattr(select, "poll"):
        p = select.poll()
        p.register(fd, select.POLLIN)
        return bool(p.poll(0))
    readable, _w, _x = select.select([fd], [], [], 0)
    return bool(readable)


def _usable(conn):
    """False for an idle connection known, or found, to be dead.

    A live idle connection has nothing to read: readable means the server
    sent something meanwhile, usually the notice that it ended the session.
    Only then is a round trip spent to tell.
    """
    if conn.closed:
        return False
    try:
        if not _readable(conn.fileno()):
            return True
        cur = conn.cursor()
        try:
            cur.execute("SELECT 1")
        finally:
            cur.close()
        conn.rollback()
    except Exception:
        return False
    return not conn.closed


class SimpleConnectionPool(AbstractConnectionPool):
    """A pool for a program with a single thread (no locking at all).

    The methods raise PoolError "connection pool is closed" after
    :meth:`closeall`.
    """

    def getconn(self, key=None):
        """Lend a connection: an idle one, or a new one while under `maxconn`.

        With a `key`, the same connection is returned for the same key until
        it is given back. Raise PoolError "connection pool exhausted" when
        `maxconn` connections are lent out, and the connection error if a
        new connection cannot be opened.
        """
        return self._getconn(key)

    def putconn(self, conn, key=None, close=False):
        """Give `conn` back to the pool.

        A connection in a transaction is rolled back; a closed or broken one
        is discarded; with ``close=True``, or when `minconn` idle connections
        are already kept, it is closed. Raise PoolError for a connection the
        pool did not lend.
        """
        self._putconn(conn, key, close)

    def closeall(self):
        """Close every connection, idle or lent out, and close the pool.

        Calling it again does nothing.
        """
        if not self.closed:
            self._closeall()


class ThreadedConnectionPool(AbstractConnectionPool):
    """A pool that threads can share.

    Besides the pool API, :meth:`getconn` can wait for a connection to be
    given back (`timeout`) instead of failing at once. Connections are
    opened, rolled back and closed outside the pool's lock, so a slow server
    does not hold up threads that give connections back.
    """

    def __init__(self, minconn, maxconn, *args, **kwargs):
        self._lock = threading.Lock()
        self._freed = threading.Condition(self._lock)
        super().__init__(minconn, maxconn, *args, **kwargs)

    def getconn(self, key=None, timeout=None):
        """Lend a connection: an idle one, or a new one while under `maxconn`.

        With a `key`, the same connection is returned for the same key until
        it is given back. When `maxconn` connections are lent out, wait up to
        `timeout` seconds for one to come back (None or 0: do not wait) and
        then raise PoolError "connection pool exhausted". Raise PoolError
        "connection pool is closed" after :meth:`closeall`, and the
        connection error if a new connection cannot be opened.
        """
        deadline = None if not timeout else time.monotonic() + timeout
        with self._lock:
            while True:
                key, conn = self._reuse(key)
                if conn is not None:
                    return conn
                if self._total() < self.maxconn:
                    self._opening += 1
                    break
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is None or remaining <= 0:
                    raise PoolError("connection pool exhausted")
                self._waiting += 1
                try:
                    self._freed.wait(remaining)
                finally:
                    self._waiting -= 1

        # Connect without the lock: it can take long.
        try:
            conn = self._new_connection()
        except BaseException:
            with self._lock:
                self._opening -= 1
                self._freed.notify()
            raise
        with self._lock:
            self._opening -= 1
            if self.closed:
                self._freed.notify()
                _close_quietly(conn)
                raise PoolError("connection pool is closed")
            self._lend(key, conn)
        return conn

    def putconn(self, conn=None, key=None, close=False):
        """Give `conn` (or the connection lent under `key`) back to the pool.

        A connection in a transaction is rolled back; a closed or broken one
        is discarded; with ``close=True``, or when `minconn` idle connections
        are already kept, it is closed. A thread waiting in :meth:`getconn`
        is woken, and gets this connection. Raise PoolError for a connection the pool did not lend.
        """
        with self._lock:
            if conn is None:
                if key is None or key not in self._used:
                    raise PoolError("trying to put unkeyed connection")
                conn = self._used[key]
            if self.closed and id(conn) not in self._rused:
                _close_quietly(conn)
                return
            key = self._check_key(conn, key)
        # The rollback is a round trip: outside the lock. The connection
        # still counts as lent meanwhile, so maxconn holds.
        keep = not close and _reset(conn)
        with self._lock:
            self._release(conn, key, keep)
            self._freed.notify()

    def closeall(self):
        """Close every connection, idle or lent out, and close the pool.

        Threads waiting in :meth:`getconn` get PoolError "connection pool is
        closed". Calling it again does nothing.
        """
        with self._lock:
            if self.closed:
                return
            conns = self._pool + list(self._used.values())
            self._pool = []
            self._used = {}
            self._rused = {}
            self.closed = True
            self._freed.notify_all()
        for conn in conns:
            _close_quietly(conn)
