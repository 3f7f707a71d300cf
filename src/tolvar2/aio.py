"""asyncio support: tolvar2 connections for coroutines, without threads.

::

    import asyncio
    from tolvar2 import aio

    async def main():
        async with aio.connect("dbname=test") as conn:
            async with conn.cursor() as cur:
                await cur.execute("SELECT %s + %s", (1, 2))
                print(cur.fetchone())

    asyncio.run(main())

Queries, their arguments and their results are those of the blocking API;
only the waiting changes. A connection of this module is an asynchronous
connection of the core (``connect(dsn, async_=True)``): the query is sent at
once, and the event loop watches the connection's socket
(``loop.add_reader`` / ``loop.add_writer`` on ``fileno()``) and calls
``poll()`` whenever it is ready, until the result is in. Once it is,
``fetchone()``, ``fetchmany()`` and ``fetchall()`` are plain synchronous
calls: the rows are on the client already. The socket stays registered
with the loop while the connection is open, so a query costs no
registration, and what arrives while it is idle (notifications, notices,
the end of the connection) is read at once; other callbacks must not be
registered on its ``fileno()``.

Cancelling the task that awaits a query (``task.cancel()``, the timeout of
``asyncio.wait_for``) cancels the query on the server and waits, for
`cancel_timeout` seconds at most, until the connection is idle again, so it
stays usable; if that cannot be done in time the connection is closed. The
cancel request goes through a short-lived second connection made with the
same parameters (``pg_cancel_backend``), as libpq's own cancel call would
block the event loop.

``async for n in conn.notifies()`` gives the LISTEN/NOTIFY notifications
received by the connection, in the order the server sent them.

Limits that come from asynchronous connections:

- autocommit only: every statement commits by itself; ``commit()``,
  ``rollback()`` and the session setters are not available. A transaction
  can still be run with explicit ``BEGIN`` and ``COMMIT`` statements.
- one query at a time per connection: concurrent ``execute()`` calls on one
  connection (from any of its cursors) wait for their turn; use one
  connection per task for real concurrency.
- no named (server-side) cursors, no COPY, no large objects, no two-phase
  commit.
"""

from __future__ import annotations

import asyncio
import os
import weakref
from collections import deque
from collections.abc import AsyncIterator, Callable, Generator, Iterable, Iterator
from typing import TYPE_CHECKING, Any, Generic, TypeVar

from tolvar2 import extensions as _ext
from tolvar2._tolvar import (
    _connect, ConnectionInfo, Error, InterfaceError, Notify, OperationalError)
from tolvar2._tolvar import connection as _connection, cursor as _cursor

if TYPE_CHECKING:
    from tolvar2._tolvar import _Params, _Query

__all__ = ["connect", "Connection", "Cursor"]

# The type of a cursor's rows, for type checkers (tuples by default).
_Row = TypeVar("_Row")

_POLL_OK = _ext.POLL_OK
_POLL_READ = _ext.POLL_READ
_POLL_WRITE = _ext.POLL_WRITE


def connect(dsn: str | None = None, *, cancel_timeout: float = 10.0,
            **kwargs: Any) -> _Connecting:
    """Open a connection for asyncio: ``await aio.connect(dsn, **kwargs)``.

    `dsn` and `kwargs` are the connection parameters of
    :func:`tolvar2.connect` (a libpq connection string or URI, and keyword
    parameters that override it). `cancel_timeout` bounds, in seconds, the
    clean-up that follows a cancelled query (see the module documentation).

    The result can be awaited, giving a :class:`Connection`, or used
    directly as ``async with aio.connect(...) as conn:``, which closes the
    connection at the end of the block.

    Raises OperationalError when the server cannot be reached or refuses
    the connection; cancelling the task while it connects closes the
    attempt.
    """
    return _Connecting(dsn, cancel_timeout, kwargs)


class _Connecting:
    """The awaitable returned by connect(), also an async context manager."""

    def __init__(self, dsn: str | None, cancel_timeout: float,
                 kwargs: dict[str, Any]) -> None:
        self._args = (dsn, cancel_timeout, kwargs)
        self._conn: Connection | None = None

    def __await__(self) -> Generator[Any, None, Connection]:
        return _open(*self._args).__await__()

    async def __aenter__(self) -> Connection:
        self._conn = await _open(*self._args)
        return self._conn

    async def __aexit__(self, *exc: object) -> None:
        if self._conn is not None:
            self._conn.close()


async def _open(dsn: str | None, cancel_timeout: float, kwargs: dict[str, Any],
                recover: bool = True) -> Connection:
    full = _ext.make_dsn(dsn, **kwargs)
    attempts, timeout = _attempts(full)
    failures: list[str] = []
    for attempt in attempts:
        try:
            raw = await _connect_one(attempt, timeout)
        except OperationalError as exc:
            if len(attempts) == 1:
                raise
            failures.append(str(exc).strip())
            continue
        # The cancel connection goes to the host that answered.
        return Connection(raw, attempt, cancel_timeout, recover)
    raise OperationalError("\n".join(failures))


async def _connect_one(dsn: str, timeout: float | None) -> _connection:
    raw = _connect(dsn, async_=1)
    try:
        if timeout is None:
            await _drive_connect(raw)
        else:
            try:
                await asyncio.wait_for(_drive_connect(raw), timeout)
            except asyncio.TimeoutError:
                raise OperationalError(f"{_where(dsn)}: timeout expired") from None
    except BaseException:
        # Cancelled or failed: the socket goes now, whatever state it is in.
        raw.close()
        raise
    return raw


async def _drive_connect(raw: _connection) -> None:
    loop = asyncio.get_running_loop()
    while True:
        state = raw.poll()
        if state == _POLL_OK:
            return
        # libpq may move to another socket while it tries the addresses.
        await _wait_fd(loop, raw.fileno(), state == _POLL_WRITE)


def _where(dsn: str) -> str:
    params = _ext.parse_dsn(dsn)
    host = params.get("host") or params.get("hostaddr") or "the local socket"
    port = params.get("port")
    return f"connection to server at {host}" + (f", port {port}" if port else "")


def _attempts(dsn: str) -> tuple[list[str], float | None]:
    # libpq leaves connect_timeout to whoever drives an asynchronous
    # attempt. It applies to each host of a multi-host string in turn, so
    # each host becomes an attempt of its own, with its own deadline; the
    # first that answers (and suits target_session_attrs) wins.
    params = _ext.parse_dsn(dsn)
    value = params.get("connect_timeout", os.environ.get("PGCONNECT_TIMEOUT", ""))
    try:
        seconds = int(value)
    except ValueError:
        return [dsn], None  # none, or one that libpq reports itself
    if seconds <= 0:
        return [dsn], None
    # As libpq: a second may be over at once, so two at least.
    timeout = float(max(seconds, 2))
    lists: dict[str, list[str]] = {}
    for key, env in (("host", "PGHOST"), ("hostaddr", "PGHOSTADDR"), ("port", "PGPORT")):
        given = params.get(key, os.environ.get(env))
        if given is not None:
            lists[key] = given.split(",")
    count = max(len(lists.get("host", [])), len(lists.get("hostaddr", [])))
    if count <= 1 or any(len(v) not in (1, count) for v in lists.values()):
        return [dsn], timeout  # one host, or lists libpq will refuse
    attempts = []
    for i in range(count):
        one = dict(params)
        for key, values in lists.items():
            one[key] = values[i] if len(values) == count else values[0]
        attempts.append(_ext.make_dsn(**one))
    return attempts, timeout


async def _wait_fd(loop: asyncio.AbstractEventLoop, fd: int, write: bool) -> None:
    fut: asyncio.Future[None] = loop.create_future()

    def ready() -> None:
        if not fut.done():
            fut.set_result(None)

    if write:
        loop.add_writer(fd, ready)
    else:
        loop.add_reader(fd, ready)
    try:
        await fut
    finally:
        if write:
            loop.remove_writer(fd)
        else:
            loop.remove_reader(fd)


class Connection:
    """A connection to the database for asyncio; made by :func:`connect`.

    Its cursors run queries with ``await cur.execute(...)``. The underlying
    asynchronous connection of the core is `raw`. Used as
    ``async with conn:``, the connection is closed at the end of the block.
    """

    def __init__(self, raw: _connection, dsn: str, cancel_timeout: float = 10.0,
                 recover: bool = True) -> None:
        self._raw = raw
        self._dsn = dsn  # with its password: the cancel connection needs it
        self.cancel_timeout = cancel_timeout
        self._recover = recover
        self._loop = asyncio.get_running_loop()
        self._fd = raw.fileno()
        self._busy = False  # a task holds the turn to run a query
        self._turns: deque[asyncio.Future[None]] = deque()  # tasks waiting for it
        self._read_waiter: asyncio.Future[None] | None = None
        self._write_waiter: asyncio.Future[None] | None = None
        self._reading = self._writing = False
        self._listeners = 0
        self._notified = asyncio.Event()
        self._idle_error: Exception | None = None
        # The socket stays registered with the loop while the connection is
        # open, so that a query costs no registration. The loop holds only a
        # weak reference: a connection dropped without close() can still be
        # collected, and then leaves the loop.
        self._selfref = weakref.ref(self)
        self._unwatch = weakref.finalize(self, _forget_fd, self._loop, self._fd)
        self._unwatch.atexit = False
        self._start_reading()

    def __repr__(self) -> str:
        return f"<tolvar2.aio.Connection {self._raw.dsn!r}, closed: {self.closed}>"

    # -- what the core connection tells -----------------------------------

    @property
    def raw(self) -> _connection:
        """The asynchronous connection of the core underneath."""
        return self._raw

    @property
    def closed(self) -> int:
        """0 when open, 1 when closed, 2 when the connection broke."""
        return self._raw.closed

    @property
    def dsn(self) -> str:
        """The connection string, its password hidden."""
        return self._raw.dsn

    @property
    def info(self) -> ConnectionInfo:
        """The :class:`~tolvar2.extensions.ConnectionInfo` of the connection."""
        return self._raw.info

    @property
    def server_version(self) -> int:
        """The server version as an int (e.g. 150004)."""
        return self._raw.server_version

    @property
    def notices(self) -> list[str]:
        """The server's notices received so far (the last 50)."""
        return self._raw.notices

    def get_backend_pid(self) -> int:
        """The process id of the server backend of this connection."""
        return self._raw.get_backend_pid()

    def fileno(self) -> int:
        """The socket of the connection."""
        return self._raw.fileno()

    # -- cursors, cancel, close -------------------------------------------

    def cursor(self, cursor_factory: Callable[..., _cursor] | None = None) -> Cursor:
        """A new :class:`Cursor`; `cursor_factory` makes the core cursor
        underneath (a subclass of :class:`tolvar2.extensions.cursor`).

        Raises InterfaceError when the connection is closed.
        """
        raw = self._raw.cursor(cursor_factory=cursor_factory)
        return Cursor(self, raw)

    async def cancel(self) -> None:
        """Ask the server to cancel the query running now, if any.

        Returns once the server has the request; the ``execute()`` running
        the query then raises QueryCanceledError. Raises OperationalError
        if the cancel request cannot be delivered.
        """
        if self._raw.closed:
            raise InterfaceError("connection already closed")
        await self._send_cancel()

    def close(self) -> None:
        """Close the connection; closing a closed connection does nothing.

        A query awaited meanwhile raises InterfaceError; ``notifies()``
        iterations end.
        """
        self._stop_watching()
        self._unwatch.detach()
        self._raw.close()
        # Whoever waits must see it now, not at the next readable event.
        for fut in (self._read_waiter, self._write_waiter):
            if fut is not None and not fut.done():
                fut.set_result(None)
        self._notified.set()

    async def __aenter__(self) -> Connection:
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    # -- notifications ----------------------------------------------------

    async def notifies(self) -> AsyncIterator[Notify]:
        """Iterate asynchronously over the notifications received.

        ``async for n in conn.notifies():`` yields every
        :class:`~tolvar2.extensions.Notify` the connection receives after a
        LISTEN, in the order the server sent them, waiting for the next one
        while there is none; queries can run on the connection meanwhile.
        The iteration ends when the connection is closed; it raises
        OperationalError when the connection is lost. Several iterations on
        one connection share its notifications: each goes to one of them.
        """
        self._listeners += 1
        if not self._busy:
            self._start_reading()
        try:
            while True:
                while self._raw.notifies:
                    yield self._raw.notifies.pop(0)
                if self._idle_error is not None:
                    raise self._idle_error
                if self._raw.closed:
                    return
                self._notified.clear()
                await self._notified.wait()
        finally:
            self._listeners -= 1

    # -- running a query --------------------------------------------------

    async def _execute(self, raw_cursor: _cursor, query: _Query, vars: _Params | None) -> None:
        if self._busy or self._turns:
            await self._take_turn()
        else:
            self._busy = True
        try:
            # Sends it; a query that cannot be sent raises here.
            raw_cursor.execute(query, vars)
            # Written out here rather than through _wait_io(): this is the
            # path every query takes.
            raw = self._raw
            while True:
                try:
                    state = raw.poll()
                except Exception as exc:
                    self._lost(exc)
                    raise
                finally:
                    if raw.notifies:
                        self._notified.set()
                if state == _POLL_OK:
                    return
                try:
                    if state == _POLL_WRITE:
                        await self._wait_io(True)
                    else:
                        fut = self._loop.create_future()
                        self._read_waiter = fut
                        if not self._reading:
                            self._start_reading()
                        try:
                            await fut
                        finally:
                            self._read_waiter = None
                except asyncio.CancelledError:
                    await self._abandon_query()
                    raise
        finally:
            self._pass_turn()

    async def _take_turn(self) -> None:
        # Queries on one connection run one at a time, in the order asked.
        fut = self._loop.create_future()
        self._turns.append(fut)
        try:
            await fut
        except asyncio.CancelledError:
            if fut.cancelled():
                try:
                    self._turns.remove(fut)
                except ValueError:
                    pass
            else:
                # Handed the turn, but cancelled before using it.
                self._pass_turn()
            raise

    def _pass_turn(self) -> None:
        while self._turns:
            fut = self._turns.popleft()
            if not fut.done():
                fut.set_result(None)  # busy stays set: the turn goes to its task
                return
        self._busy = False
        if not self._reading:
            self._start_reading()

    async def _abandon_query(self) -> None:
        # The task awaiting the query was cancelled: end the query on the
        # server and read up to its end, so the connection is idle again.
        if not self._recover:
            self.close()
            return
        try:
            await asyncio.wait_for(self._cancel_and_drain(), self.cancel_timeout)
        except asyncio.CancelledError:
            self.close()
            raise
        except Exception:
            # Out of time, or the cancel connection failed: the query may
            # still be running, so the connection cannot be used any more.
            self.close()

    async def _cancel_and_drain(self) -> None:
        await self._send_cancel()
        while True:
            try:
                state = self._raw.poll()
            except Error:
                return  # the query ended with its error (cancelled, or lost)
            finally:
                self._after_poll()
            if state == _POLL_OK:
                return
            await self._wait_io(state == _POLL_WRITE)

    async def _send_cancel(self) -> None:
        pid = self._raw.get_backend_pid()
        helper = await _open(self._dsn, self.cancel_timeout, {}, recover=False)
        try:
            cur = helper.cursor()
            await cur.execute("SELECT pg_catalog.pg_cancel_backend(%s)", (pid,))
        finally:
            helper.close()

    # -- watching the socket ----------------------------------------------

    async def _wait_io(self, write: bool) -> None:
        fut = self._loop.create_future()
        if write:
            self._write_waiter = fut
            if not self._writing:
                self._loop.add_writer(self._fd, _writable, self._selfref)
                self._writing = True
        else:
            self._read_waiter = fut
            if not self._reading:
                self._start_reading()
        try:
            await fut
        finally:
            if write:
                self._write_waiter = None
            else:
                self._read_waiter = None

    def _start_reading(self) -> None:
        # One reader and one writer per socket: the loop keeps only the last
        # callback registered for a descriptor, so every waiter of this
        # connection goes through these two.
        if self._reading or self._idle_error is not None or self._raw.closed:
            return
        self._loop.add_reader(self._fd, _readable, self._selfref)
        self._reading = True

    def _stop_reading(self) -> None:
        if self._reading:
            self._loop.remove_reader(self._fd)
            self._reading = False

    def _stop_watching(self) -> None:
        self._stop_reading()
        if self._writing:
            self._loop.remove_writer(self._fd)
            self._writing = False

    def _on_readable(self) -> None:
        fut = self._read_waiter
        if fut is not None:
            # The task of the query polls when it resumes; the reader stays
            # for the next query.
            if not fut.done():
                fut.set_result(None)
            return
        if self._raw.closed:
            self._stop_watching()
            return
        if self._busy:
            # The task holding the turn does not wait on the socket now (it
            # has yet to start, or cleans up after a cancellation): the loop
            # would call this again and again until it does.
            self._stop_reading()
            return
        # Idle: what arrived are notifications, notices, or the end of the
        # connection.
        try:
            self._raw.poll()
        except Exception as exc:
            self._idle_error = exc
            self._notified.set()
            self._stop_watching()
            return
        if self._raw.notifies:
            self._notified.set()

    def _lost(self, exc: Exception) -> None:
        # A query found the connection gone: the iterations over the
        # notifications end with the same error. libpq has closed the socket
        # already: it leaves the loop now, before its number can be reused.
        if self._raw.closed:
            self._stop_watching()
        if self._raw.closed == 2 and self._idle_error is None:
            self._idle_error = exc
            self._notified.set()

    def _on_writable(self) -> None:
        # A socket is writable nearly always: the writer is there only while
        # a task waits for it.
        fut = self._write_waiter
        if fut is not None and not fut.done():
            fut.set_result(None)
        self._loop.remove_writer(self._fd)
        self._writing = False

    def _after_poll(self) -> None:
        if self._raw.notifies:
            self._notified.set()


def _readable(conn_ref: weakref.ref[Connection]) -> None:
    conn = conn_ref()
    if conn is not None:
        conn._on_readable()


def _writable(conn_ref: weakref.ref[Connection]) -> None:
    conn = conn_ref()
    if conn is not None:
        conn._on_writable()


def _forget_fd(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    # A connection collected without close(): its socket leaves the loop
    # before the core connection closes it (a closed loop has nothing to do).
    try:
        loop.remove_reader(fd)
        loop.remove_writer(fd)
    except Exception:
        pass


class Cursor(Generic[_Row]):
    """A cursor for asyncio; made by :meth:`Connection.cursor`.

    ``await execute()`` runs a query; the fetch methods then read its rows
    without waiting. Used as ``async with conn.cursor() as cur:``, the
    cursor is closed at the end of the block. The core cursor underneath is
    `raw`. For type checkers the cursor is generic in the type of its rows:
    ``Cursor`` alone has tuple rows, a cursor made with a `cursor_factory`
    ``Cursor[Any]``.
    """

    def __init__(self, conn: Connection, raw: _cursor) -> None:
        self._conn = conn
        self._raw = raw
        self._rowcount: int | None = None  # set by executemany

    def __repr__(self) -> str:
        return f"<tolvar2.aio.Cursor, closed: {self.closed}>"

    @property
    def raw(self) -> _cursor:
        """The core cursor underneath."""
        return self._raw

    @property
    def connection(self) -> Connection:
        """The :class:`Connection` of the cursor."""
        return self._conn

    async def execute(self, query: _Query, vars: _Params | None = None) -> None:
        """Run `query` with the arguments `vars` bound, as the blocking
        ``cursor.execute()`` does, and wait for its result.

        Raises the error of the query (the class chosen by its SQLSTATE),
        OperationalError when the connection is lost, QueryCanceledError
        when the query was cancelled (``conn.cancel()``).
        """
        self._rowcount = None
        await self._conn._execute(self._raw, query, vars)

    async def executemany(self, query: _Query, vars_list: Iterable[_Params]) -> None:
        """Run `query` once for each item of `vars_list`, one after the
        other; `rowcount` is the total of the rows affected (-1 when one
        execution could not tell), also when iterating `vars_list` raises
        after some ran. No rows are left to fetch.

        Raises the first error met; the executions before it stay done.
        """
        total = 0
        self._rowcount = None
        items = iter(vars_list)
        while True:
            try:
                vars = next(items)
            except StopIteration:
                break
            except BaseException:
                # The executions that ran still count.
                self._rowcount = total
                raise
            await self._conn._execute(self._raw, query, vars)
            rc = self._raw.rowcount
            if rc == -1:
                total = -1
            elif total >= 0:
                total += rc
        self._rowcount = total

    def fetchone(self) -> Any:
        """The next row of the result, or None when there are no more."""
        return self._raw.fetchone()

    def fetchmany(self, size: int | None = None) -> list[Any]:
        """A list of the next `size` rows (`arraysize` by default)."""
        if size is None:
            return self._raw.fetchmany()
        return self._raw.fetchmany(size)

    def fetchall(self) -> list[Any]:
        """A list of the remaining rows of the result."""
        return self._raw.fetchall()

    def __iter__(self) -> Iterator[Any]:
        return iter(self._raw)

    def mogrify(self, query: _Query, vars: _Params | None = None) -> bytes:
        """The query as it would be sent, arguments bound (bytes)."""
        return self._raw.mogrify(query, vars)

    def close(self) -> None:
        """Close the cursor."""
        self._raw.close()

    async def __aenter__(self) -> Cursor[_Row]:
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True when the cursor or its connection is closed."""
        return self._raw.closed

    @property
    def description(self) -> Any:
        """The columns of the result (DB-API description), or None."""
        return self._raw.description

    @property
    def rowcount(self) -> int:
        """Rows returned or affected by the last execution, -1 if unknown."""
        return self._raw.rowcount if self._rowcount is None else self._rowcount

    @property
    def rownumber(self) -> int:
        """The index of the next row to fetch."""
        return self._raw.rownumber

    @property
    def statusmessage(self) -> str | None:
        """The command status of the last execution (e.g. 'INSERT 0 1')."""
        return self._raw.statusmessage

    @property
    def query(self) -> bytes | None:
        """The last query sent (bytes)."""
        return self._raw.query

    @property
    def arraysize(self) -> int:
        """The default number of rows of fetchmany()."""
        return self._raw.arraysize

    @arraysize.setter
    def arraysize(self, value: int) -> None:
        self._raw.arraysize = value
