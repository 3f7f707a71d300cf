"""asyncio support: tolvar2 connections for coroutines, without threads.

::

    import asyncio
    from tolvar2 import aio

    async def main():
        async with aio.Pool("dbname=test", min_size=1, max_size=4) as pool:
            async with pool.connection() as conn:
                async with conn.transaction():
                    async with conn.cursor() as cur:
                        await cur.execute("SELECT %s + %s", (1, 2))
                        print(await cur.fetchone())

    asyncio.run(main())

Queries, their arguments and their results are those of the blocking API;
only the waiting changes. A connection of this module is an asynchronous
connection of the core (``connect(dsn, async_=True)``): the query is sent at
once, and the event loop watches the connection's socket
(``loop.add_reader`` / ``loop.add_writer`` on ``fileno()``) and calls
``poll()`` whenever it is ready, until the result is in. The socket stays
registered with the loop while the connection is open, so a query costs no
registration, and what arrives while it is idle (notifications, notices,
the end of the connection) is read at once; other callbacks must not be
registered on its ``fileno()``.

One convention for every cursor: what may talk to the server is a
coroutine (``execute``, the fetch methods, ``scroll``, ``close``), and
``async for row in cur`` iterates. A client-side cursor has its rows on
the client once ``execute`` returns; a named (server-side) cursor,
``conn.cursor("name")``, fetches them as they are asked for, ``itersize``
rows a round trip when iterated.

Transactions. A connection of this module is in autocommit mode unless
told otherwise (``connect(..., autocommit=False)`` or ``conn.autocommit =
False``): an asyncio program keeps connections across awaits, and an
implicit transaction left open there holds locks and snapshots for as long
as the task does something else. ``async with conn.transaction():`` runs
a block in a transaction (committed at the end, rolled back on an
exception or a cancellation; nested blocks are savepoints). With
``autocommit=False`` the first statement opens a transaction, as the
blocking connection does, with the session characteristics set
(``isolation_level``, ``readonly``, ``deferrable``); ``await
conn.commit()`` or ``await conn.rollback()`` ends it.

Queries on one connection run one at a time: concurrent ``execute()``
calls on one connection (from any of its cursors, any task) are queued and
run in the order they were made, inside whatever transaction is open; use
one connection per task (a :class:`Pool`) for real concurrency.

Timeouts and cancellation. ``await cur.execute(q, vars, timeout=s)`` (and
the `timeout` of the fetch methods of a named cursor) raises
``asyncio.TimeoutError`` when the time is up; cancelling the awaiting task
(``task.cancel()``, ``asyncio.wait_for``) does the same with
``CancelledError``. Either way the query is cancelled on the server and the
connection is read until it is idle again, for `cancel_timeout` seconds at
most, so it stays usable; if that cannot be done in time the connection is
closed. The cancel request goes through a short-lived second connection
made with the same parameters (``pg_cancel_backend``), as libpq's own
cancel call would block the event loop.

``async for n in conn.notifies()`` gives the LISTEN/NOTIFY notifications
received by the connection, in the order the server sent them; queries can
run meanwhile.

COPY never blocks the loop: ``async for chunk in cur.copy_out(sql)``
streams a ``COPY ... TO STDOUT``, ``await cur.copy_in(sql, source)`` feeds
a ``COPY ... FROM STDIN`` from an async (or plain) iterable of bytes or
str, and ``copy_expert``, ``copy_from`` and ``copy_to`` take files whose
``read``/``write`` are plain or coroutines (aiofiles-style).

Not available on these connections: large objects, two-phase commit.
"""

from __future__ import annotations

import asyncio
import io
import itertools
import os
import select
import time
import weakref
from collections import deque
from collections.abc import AsyncIterator, Callable, Generator, Iterable
from typing import TYPE_CHECKING, Any, Generic, TypeVar

from tolvar2 import extensions as _ext
from tolvar2._tolvar import (
    _connect, ConnectionInfo, Error, InterfaceError, Notify, OperationalError,
    ProgrammingError)
from tolvar2._tolvar import connection as _connection, cursor as _cursor
from tolvar2.pool import PoolError

if TYPE_CHECKING:
    from tolvar2._tolvar import _Params, _Query

__all__ = ["connect", "Connection", "Cursor", "Transaction", "Pool", "PoolTimeout",
           "PoolClosed"]

# The type of a cursor's rows, for type checkers (tuples by default).
_Row = TypeVar("_Row")
_T = TypeVar("_T")

_POLL_OK = _ext.POLL_OK
_POLL_READ = _ext.POLL_READ
_POLL_WRITE = _ext.POLL_WRITE
_IDLE = _ext.TRANSACTION_STATUS_IDLE
_INTRANS = _ext.TRANSACTION_STATUS_INTRANS
_INERROR = _ext.TRANSACTION_STATUS_INERROR

_ISOLATION = {
    _ext.ISOLATION_LEVEL_READ_COMMITTED: "READ COMMITTED",
    _ext.ISOLATION_LEVEL_REPEATABLE_READ: "REPEATABLE READ",
    _ext.ISOLATION_LEVEL_SERIALIZABLE: "SERIALIZABLE",
    _ext.ISOLATION_LEVEL_READ_UNCOMMITTED: "READ UNCOMMITTED",
}


def connect(dsn: str | None = None, *, cancel_timeout: float = 10.0,
            autocommit: bool = True, **kwargs: Any) -> _Connecting:
    """Open a connection for asyncio: ``await aio.connect(dsn, **kwargs)``.

    `dsn` and `kwargs` are the connection parameters of
    :func:`tolvar2.connect` (a libpq connection string or URI, and keyword
    parameters that override it); ``connect_timeout`` bounds the attempt
    on each host, as libpq does. `cancel_timeout` bounds, in seconds, the
    clean-up that follows a cancelled query (see the module documentation).
    `autocommit` is the connection's initial mode.

    The result can be awaited, giving a :class:`Connection`, or used
    directly as ``async with aio.connect(...) as conn:``, which closes the
    connection at the end of the block.

    Raises OperationalError when the server cannot be reached, refuses the
    connection or does not answer in time; cancelling the task while it
    connects closes the attempt.
    """
    return _Connecting(dsn, cancel_timeout, autocommit, kwargs)


class _Connecting:
    """The awaitable returned by connect(), also an async context manager."""

    def __init__(self, dsn: str | None, cancel_timeout: float, autocommit: bool,
                 kwargs: dict[str, Any]) -> None:
        self._args = (dsn, cancel_timeout, kwargs)
        self._autocommit = autocommit
        self._conn: Connection | None = None

    async def _open(self) -> Connection:
        conn = await _open(*self._args)
        conn.autocommit = self._autocommit
        return conn

    def __await__(self) -> Generator[Any, None, Connection]:
        return self._open().__await__()

    async def __aenter__(self) -> Connection:
        self._conn = await self._open()
        return self._conn

    async def __aexit__(self, *exc: object) -> None:
        if self._conn is not None:
            self._conn.close()


async def _open(dsn: str | None, cancel_timeout: float, kwargs: dict[str, Any],
                recover: bool = True) -> Connection:
    raw, attempt = await _open_raw(dsn, cancel_timeout, kwargs)
    # The cancel connection goes to the host that answered.
    return Connection(raw, attempt, cancel_timeout, recover)


async def _open_raw(dsn: str | None, cancel_timeout: float,
                    kwargs: dict[str, Any]) -> tuple[_connection, str]:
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
        return raw, attempt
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


def _bounded(aw: Any, timeout: float | None) -> Any:
    # A timeout costs a task (asyncio.wait_for): only when asked for.
    return aw if timeout is None else asyncio.wait_for(aw, timeout)


def _session_value(value: Any, kind: str) -> Any:
    # The values the blocking set_session() takes: None or "default" for
    # the server's default, else a level (number or name) or a boolean.
    if value is None or (isinstance(value, str) and value.lower() == "default"):
        return None
    if kind == "isolation_level":
        if isinstance(value, str):
            name = " ".join(value.upper().split())
            for level, text in _ISOLATION.items():
                if text == name:
                    return level
            raise ValueError(f"bad value for isolation_level: {value!r}")
        if isinstance(value, int) and not isinstance(value, bool) and value in _ISOLATION:
            return value
        raise ValueError(f"bad value for isolation_level: {value!r}")
    if isinstance(value, bool):
        return value
    raise ValueError(f"bad value for {kind}: {value!r}")


class Connection:
    """A connection to the database for asyncio; made by :func:`connect`
    or lent by a :class:`Pool`.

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
        self._returned: str | None = None  # why it may no longer be used
        self._autocommit = True
        self._isolation_level: int | None = None
        self._readonly: bool | None = None
        self._deferrable: bool | None = None
        self._blocks = 0  # transaction() blocks open
        self._savepoints = itertools.count(1)
        self._commands: _cursor | None = None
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

    def _check(self) -> None:
        if self._returned is not None:
            raise InterfaceError(self._returned)
        if self._raw.closed:
            raise InterfaceError("connection already closed")

    # -- what the core connection tells -----------------------------------

    @property
    def raw(self) -> _connection:
        """The asynchronous connection of the core underneath."""
        return self._raw

    @property
    def closed(self) -> int:
        """0 when open, 1 when closed (or given back to its pool), 2 when
        the connection broke."""
        if self._returned is not None:
            return 1
        return self._raw.closed

    @property
    def dsn(self) -> str:
        """The connection string, its password hidden."""
        return self._raw.dsn

    @property
    def info(self) -> ConnectionInfo:
        """The :class:`~tolvar2.extensions.ConnectionInfo` of the connection
        (``info.transaction_status`` among others)."""
        if self._returned is not None:
            raise InterfaceError(self._returned)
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
        self._check()
        return self._raw.get_backend_pid()

    def fileno(self) -> int:
        """The socket of the connection."""
        self._check()
        return self._raw.fileno()

    # -- transactions and the session ------------------------------------

    @property
    def autocommit(self) -> bool:
        """True (the default here) when every statement commits by itself;
        False when the first statement opens a transaction that
        ``commit()`` or ``rollback()`` ends. Raises ProgrammingError when
        changed inside a transaction."""
        return self._autocommit

    @autocommit.setter
    def autocommit(self, value: bool) -> None:
        self._set_session("autocommit", bool(value))

    @property
    def isolation_level(self) -> int | None:
        """The isolation level of the transactions opened here (one of the
        ``ISOLATION_LEVEL_*`` numbers of :mod:`tolvar2.extensions`), None for
        the server's default. Takes a number, a level's name or "default"."""
        return self._isolation_level

    @isolation_level.setter
    def isolation_level(self, value: int | str | None) -> None:
        self._set_session("isolation_level", _session_value(value, "isolation_level"))

    @property
    def readonly(self) -> bool | None:
        """True for READ ONLY transactions, False for READ WRITE, None for
        the server's default."""
        return self._readonly

    @readonly.setter
    def readonly(self, value: bool | str | None) -> None:
        self._set_session("readonly", _session_value(value, "readonly"))

    @property
    def deferrable(self) -> bool | None:
        """True for DEFERRABLE transactions, False for NOT DEFERRABLE, None
        for the server's default."""
        return self._deferrable

    @deferrable.setter
    def deferrable(self, value: bool | str | None) -> None:
        self._set_session("deferrable", _session_value(value, "deferrable"))

    def set_session(self, isolation_level: int | str | None = None,
                    readonly: bool | str | None = None,
                    deferrable: bool | str | None = None,
                    autocommit: bool | None = None) -> None:
        """Set the characteristics of the transactions opened from now on,
        as the blocking ``set_session()`` does; an argument left None is
        not changed ("default" sets the server's default). They apply to
        ``transaction()`` blocks and, with autocommit off, to the
        transaction the first statement opens.

        Raises ProgrammingError inside a transaction, ValueError for a bad
        value.
        """
        values = {k: _session_value(v, k) for k, v in
                  (("isolation_level", isolation_level), ("readonly", readonly),
                   ("deferrable", deferrable)) if v is not None}
        self._check_no_transaction("set_session")
        for key, value in values.items():
            setattr(self, "_" + key, value)
        if autocommit is not None:
            self._autocommit = bool(autocommit)

    def _set_session(self, key: str, value: Any) -> None:
        self._check_no_transaction(key)
        setattr(self, "_" + key, value)

    def _check_no_transaction(self, what: str) -> None:
        self._check()
        if self._blocks or self._raw.get_transaction_status() != _IDLE:
            raise ProgrammingError(f"{what} cannot be changed inside a transaction")

    def _begin_statement(self) -> str:
        sql = "BEGIN"
        if self._isolation_level is not None:
            sql += " ISOLATION LEVEL " + _ISOLATION[self._isolation_level]
        if self._readonly is not None:
            sql += " READ ONLY" if self._readonly else " READ WRITE"
        if self._deferrable is not None:
            sql += " DEFERRABLE" if self._deferrable else " NOT DEFERRABLE"
        return sql

    async def commit(self) -> None:
        """Commit the transaction open, if any.

        Raises ProgrammingError inside a ``transaction()`` block (its end
        commits), the server's error when the commit fails.
        """
        await self._end("COMMIT", "commit")

    async def rollback(self) -> None:
        """Roll back the transaction open, if any.

        Raises ProgrammingError inside a ``transaction()`` block (an
        exception rolls it back).
        """
        await self._end("ROLLBACK", "rollback")

    async def _end(self, sql: str, what: str) -> None:
        self._check()
        if self._blocks:
            raise ProgrammingError(
                f"{what}() cannot be used inside a transaction() block: "
                "the block ends the transaction")
        if self._raw.get_transaction_status() != _IDLE or self._busy:
            await self._command(sql, begin=False)

    def transaction(self) -> Transaction:
        """A block run in a transaction: ``async with conn.transaction():``.

        Outside a transaction the block opens one (BEGIN with the session
        characteristics, whatever `autocommit` says) and commits it at the
        end, or rolls it back when the block raises or its task is
        cancelled. Inside a transaction (an outer block, or the implicit
        transaction of ``autocommit=False``) it is a savepoint, released
        at the end or rolled back to. ``commit()`` and ``rollback()`` are
        refused inside a block.
        """
        return Transaction(self)

    # -- cursors, cancel, close -------------------------------------------

    def cursor(self, name: str | None = None,
               cursor_factory: Callable[..., _cursor] | None = None, *,
               scrollable: bool | None = None, withhold: bool = False) -> Cursor[Any]:
        """A new :class:`Cursor`. With a `name` it is a server-side cursor:
        ``execute`` declares it (``DECLARE name [NO] SCROLL CURSOR [WITH
        HOLD]``) and its rows are fetched from the server as asked for.
        `cursor_factory` makes the core cursor underneath (a subclass of
        :class:`tolvar2.extensions.cursor`: DictCursor, RealDictCursor,
        NamedTupleCursor of :mod:`tolvar2.extras`), which makes the rows.

        Raises InterfaceError when the connection is closed.
        """
        self._check()
        raw = self._raw.cursor(cursor_factory=cursor_factory)
        if name is None:
            return Cursor(self, raw)
        return Cursor(self, raw, name=name, scrollable=scrollable, withhold=withhold)

    async def cancel(self) -> None:
        """Ask the server to cancel the query running now, if any.

        Returns once the server has the request; the ``execute()`` running
        the query then raises QueryCanceledError. Raises OperationalError
        if the cancel request cannot be delivered.
        """
        self._check()
        await self._send_cancel()

    def close(self) -> None:
        """Close the connection; closing a closed connection does nothing.
        A connection lent by a pool is closed, and the pool replaces it.

        A query awaited meanwhile raises InterfaceError; ``notifies()``
        iterations end.
        """
        if self._returned is not None:
            return
        self._stop_watching()
        self._unwatch.detach()
        self._raw.close()
        self._wake_all()

    def _wake_all(self) -> None:
        # Whoever waits must see it now, not at the next readable event.
        for fut in (self._read_waiter, self._write_waiter):
            if fut is not None and not fut.done():
                fut.set_result(None)
        self._notified.set()

    def _hand_back(self, why: str) -> None:
        # The pool takes the core connection back: this object is done, and
        # says so to whoever still holds it.
        self._stop_watching()
        self._unwatch.detach()
        self._returned = why
        self._wake_all()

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
        self._check()
        self._listeners += 1
        if not self._busy:
            self._start_reading()
        try:
            while True:
                while self._raw.notifies:
                    yield self._raw.notifies.pop(0)
                if self._idle_error is not None:
                    raise self._idle_error
                if self._raw.closed or self._returned is not None:
                    return
                self._notified.clear()
                await self._notified.wait()
        finally:
            self._listeners -= 1

    # -- running a query --------------------------------------------------

    async def _execute(self, raw_cursor: _cursor, query: _Query, vars: _Params | None) -> None:
        # _hold_turn() and _start() written out: the path of every query.
        if self._returned is not None or self._raw.closed:
            self._check()
        if self._busy or self._turns:
            await self._take_turn()
        else:
            self._busy = True
        try:
            if not self._autocommit and self._raw.get_transaction_status() == _IDLE:
                await self._run(self._command_cursor(), self._begin_statement(), None)
            await self._run(raw_cursor, query, vars)
        finally:
            self._pass_turn()

    async def _hold_turn(self) -> None:
        self._check()
        if self._busy or self._turns:
            await self._take_turn()
        else:
            self._busy = True

    async def _start(self, raw_cursor: _cursor, query: _Query, vars: _Params | None) -> None:
        # The turn held: the statement, after the BEGIN autocommit=False asks for.
        if not self._autocommit and self._raw.get_transaction_status() == _IDLE:
            await self._run(self._command_cursor(), self._begin_statement(), None)
        await self._run(raw_cursor, query, vars)

    async def _command(self, sql: str, begin: bool = True) -> None:
        # Transaction statements, in turn with the queries.
        if begin:
            await self._execute(self._command_cursor(), sql, None)
            return
        self._check()
        if self._busy or self._turns:
            await self._take_turn()
        else:
            self._busy = True
        try:
            await self._run(self._command_cursor(), sql, None)
        finally:
            self._pass_turn()

    def _command_cursor(self) -> _cursor:
        if self._commands is None:
            self._commands = self._raw.cursor()
        return self._commands

    async def _run(self, raw_cursor: _cursor, query: _Query, vars: _Params | None) -> None:
        if self._returned is not None:
            raise InterfaceError(self._returned)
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
                await self._abandon_query(raw_cursor)
                raise
            if self._returned is not None:
                raise InterfaceError(self._returned)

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
        if not self._reading and self._returned is None:
            self._start_reading()

    async def _abandon_query(self, raw_cursor: _cursor) -> None:
        # The task awaiting the query was cancelled: end the query on the
        # server and read up to its end, so the connection is idle again.
        if not self._recover:
            self.close()
            return
        try:
            await asyncio.wait_for(self._cancel_and_drain(raw_cursor), self.cancel_timeout)
        except asyncio.CancelledError:
            self.close()
            raise
        except Exception:
            # Out of time, or the cancel connection failed: the query may
            # still be running, so the connection cannot be used any more.
            self.close()

    async def _cancel_and_drain(self, raw_cursor: _cursor) -> None:
        await self._send_cancel()
        while True:
            try:
                state = self._raw.poll()
            except Error:
                return  # the query ended with its error (cancelled, or lost)
            finally:
                self._after_poll()
            if state == _POLL_OK:
                break
            await self._wait_io(state == _POLL_WRITE)
        # A COPY that started meanwhile is read (or ended) to its end too.
        while raw_cursor._async_copy:
            try:
                step = (raw_cursor._copy_end("COPY cancelled by the client")
                        if raw_cursor._async_copy == 2 else raw_cursor._copy_read())
            except Error:
                return
            if isinstance(step, int) and step != _POLL_OK:
                await self._wait_io(step == _POLL_WRITE)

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
        if (self._reading or self._idle_error is not None or self._raw.closed
                or self._returned is not None):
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


class Transaction:
    """A ``transaction()`` block of a :class:`Connection`; see there."""

    def __init__(self, conn: Connection) -> None:
        self._conn = conn
        self._savepoint: str | None = None
        self._entered = False

    @property
    def connection(self) -> Connection:
        """The connection of the block."""
        return self._conn

    @property
    def savepoint(self) -> str | None:
        """The savepoint's name when the block is nested, else None."""
        return self._savepoint

    async def __aenter__(self) -> Transaction:
        conn = self._conn
        conn._check()
        if self._entered:
            raise ProgrammingError("a transaction() block cannot be entered twice")
        self._entered = True
        if conn._blocks or conn._raw.get_transaction_status() != _IDLE:
            self._savepoint = f"tolvar_savepoint_{next(conn._savepoints)}"
            await conn._command(f"SAVEPOINT {self._savepoint}")
        else:
            await conn._command(conn._begin_statement(), begin=False)
        conn._blocks += 1
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: object) -> None:
        conn = self._conn
        conn._blocks -= 1
        if conn.closed:
            if exc_type is None:
                raise InterfaceError("the connection closed inside the transaction() block")
            return  # the exception of the block says why
        sp = self._savepoint
        if exc_type is None:
            await conn._command(f"RELEASE SAVEPOINT {sp}" if sp else "COMMIT", begin=False)
            return
        try:
            if sp:
                await conn._command(f"ROLLBACK TO SAVEPOINT {sp}", begin=False)
                await conn._command(f"RELEASE SAVEPOINT {sp}", begin=False)
            else:
                await conn._command("ROLLBACK", begin=False)
        except Error:
            # The block's own exception is the one to see; a connection
            # that could not roll back is of no further use.
            conn.close()


async def _chunks(source: Any) -> AsyncIterator[Any]:
    # An async iterable or a plain one, as one async iterator.
    if hasattr(source, "__aiter__"):
        async for chunk in source:
            yield chunk
    else:
        for chunk in source:
            yield chunk


def _is_text(file: Any) -> bool:
    # Text files get and give str: io's text files, or a mode without "b"
    # (aiofiles and the like).
    if isinstance(file, io.TextIOBase):
        return True
    if isinstance(file, (io.RawIOBase, io.BufferedIOBase)):
        return False
    mode = getattr(file, "mode", None)
    return isinstance(mode, str) and "b" not in mode


def _quote_name(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


class Cursor(Generic[_Row]):
    """A cursor for asyncio; made by :meth:`Connection.cursor`.

    ``await execute()`` runs a query; ``await fetchone()``,
    ``fetchmany()``, ``fetchall()`` read its rows, ``async for row in cur``
    iterates over them. A client-side cursor (no `name`) has all its rows
    once ``execute`` returns; a named cursor is a server-side cursor whose
    rows are fetched as asked for, `itersize` rows a round trip when
    iterated, so the rows of a large result are never all in memory.
    Used as ``async with conn.cursor() as cur:``, the cursor is closed at
    the end of the block. The core cursor underneath is `raw`. For type
    checkers the cursor is generic in the type of its rows: ``Cursor``
    alone has tuple rows, a cursor made with a `cursor_factory`
    ``Cursor[Any]``.
    """

    itersize: int
    """The number of rows a named cursor fetches a round trip when iterated."""

    def __init__(self, conn: Connection, raw: _cursor, name: str | None = None,
                 scrollable: bool | None = None, withhold: bool = False) -> None:
        self._conn = conn
        self._raw = raw
        self._rowcount: int | None = None  # set by executemany
        self._name = name
        self._scrollable = scrollable
        self._withhold = withhold
        self.itersize = 2000
        self._declared = False
        self._closed = False
        self._buffer: deque[Any] = deque()  # fetched, not yet handed out
        self._pos = 0  # rows handed out (a named cursor's position)
        self._fetched = 0  # rows read from the server (a named cursor)
        self._description: Any = None

    def __repr__(self) -> str:
        kind = f" {self._name!r}" if self._name is not None else ""
        return f"<tolvar2.aio.Cursor{kind}, closed: {self.closed}>"

    @property
    def raw(self) -> _cursor:
        """The core cursor underneath."""
        return self._raw

    @property
    def connection(self) -> Connection:
        """The :class:`Connection` of the cursor."""
        return self._conn

    @property
    def name(self) -> str | None:
        """The name of a server-side cursor, None for a client-side one."""
        return self._name

    @property
    def scrollable(self) -> bool | None:
        """SCROLL (True), NO SCROLL (False) or the server's default (None)."""
        return self._scrollable

    @property
    def withhold(self) -> bool:
        """True when the server-side cursor outlives its transaction."""
        return self._withhold

    def _check(self) -> None:
        if self._closed:
            raise InterfaceError("cursor already closed")
        self._conn._check()

    async def execute(self, query: _Query, vars: _Params | None = None, *,
                      timeout: float | None = None) -> None:
        """Run `query` with the arguments `vars` bound, as the blocking
        ``cursor.execute()`` does, and wait for its result; a named cursor
        declares itself for the query (once: it cannot run another).

        `timeout` (seconds) bounds the call, waiting for the connection's
        turn included: once it is over the query is cancelled on the server
        and asyncio.TimeoutError raised; the connection stays usable.

        Raises the error of the query (the class chosen by its SQLSTATE),
        OperationalError when the connection is lost, QueryCanceledError
        when the query was cancelled (``conn.cancel()``), InterfaceError
        when the cursor or connection is closed.
        """
        self._check()
        self._rowcount = None
        if self._name is None:
            await _bounded(self._conn._execute(self._raw, query, vars), timeout)
            return
        if self._declared:
            raise ProgrammingError("a named cursor runs one query: use another cursor")
        scroll = ("" if self._scrollable is None
                  else " SCROLL" if self._scrollable else " NO SCROLL")
        hold = " WITH HOLD" if self._withhold else ""
        body = self._raw.mogrify(query, vars)
        declare = (f"DECLARE {_quote_name(self._name)}{scroll} CURSOR{hold} FOR ".encode()
                   + body)
        await _bounded(self._conn._execute(self._raw, declare, None), timeout)
        self._declared = True
        self._buffer.clear()
        self._pos = self._fetched = 0

    async def executemany(self, query: _Query, vars_list: Iterable[_Params], *,
                          timeout: float | None = None) -> None:
        """Run `query` once for each item of `vars_list`, one after the
        other; `rowcount` is the total of the rows affected (-1 when one
        execution could not tell), also when iterating `vars_list` raises
        after some ran. No rows are left to fetch. `timeout` bounds each
        execution. Not for named cursors.

        Raises the first error met; the executions before it stay done.
        """
        self._check()
        if self._name is not None:
            raise ProgrammingError("executemany() cannot be used on a named cursor")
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
            await _bounded(self._conn._execute(self._raw, query, vars), timeout)
            rc = self._raw.rowcount
            if rc == -1:
                total = -1
            elif total >= 0:
                total += rc
        self._rowcount = total

    # -- rows --------------------------------------------------------------

    async def _fetch_server(self, count: str, timeout: float | None) -> list[Any]:
        # One FETCH from the named cursor; its rows through the core cursor
        # (typecasters, row factory).
        if not self._declared:
            raise ProgrammingError("no results to fetch: execute() first")
        sql = f"FETCH FORWARD {count} FROM {_quote_name(self._name or '')}"
        await _bounded(self._conn._execute(self._raw, sql, None), timeout)
        rows = self._raw.fetchall()
        self._fetched += len(rows)
        if self._description is None:
            self._description = self._raw.description
        return rows

    def _take(self, n: int | None) -> list[Any]:
        buf = self._buffer
        if n is None or n >= len(buf):
            rows = list(buf)
            buf.clear()
        else:
            rows = [buf.popleft() for _ in range(n)]
        self._pos += len(rows)
        return rows

    async def fetchone(self, *, timeout: float | None = None) -> _Row | None:
        """The next row of the result, or None when there are no more.
        `timeout` bounds a named cursor's round trip, as in ``execute``."""
        self._check()
        if self._name is None:
            row: Any = self._raw.fetchone()
            return row  # type: ignore[no-any-return]
        if not self._buffer:
            self._buffer.extend(await self._fetch_server("1", timeout))
        rows = self._take(1)
        return rows[0] if rows else None

    async def fetchmany(self, size: int | None = None, *,
                        timeout: float | None = None) -> list[_Row]:
        """A list of the next `size` rows (`arraysize` by default)."""
        self._check()
        if size is None:
            size = self._raw.arraysize
        if self._name is None:
            many: list[Any] = self._raw.fetchmany(size)
            return many
        missing = size - len(self._buffer)
        if missing > 0:
            self._buffer.extend(await self._fetch_server(str(missing), timeout))
        return self._take(size)

    async def fetchall(self, *, timeout: float | None = None) -> list[_Row]:
        """A list of the remaining rows of the result."""
        self._check()
        if self._name is None:
            every: list[Any] = self._raw.fetchall()
            return every
        rows = self._take(None)
        rows.extend(await self._fetch_server("ALL", timeout))
        self._pos = self._fetched
        return rows

    async def scroll(self, value: int, mode: str = "relative", *,
                     timeout: float | None = None) -> None:
        """Move the position in the result by `value` rows (mode
        "relative") or to the row of index `value` (mode "absolute"). A
        named cursor moves on the server (MOVE): going backwards needs
        ``scrollable=True``.

        Raises IndexError when a client-side cursor would leave its result,
        ValueError for a bad mode.
        """
        self._check()
        if mode not in ("relative", "absolute"):
            raise ValueError(f"scroll mode must be 'relative' or 'absolute', not {mode!r}")
        if self._name is None:
            self._raw.scroll(value, mode)
            return
        if not self._declared:
            raise ProgrammingError("no results to scroll: execute() first")
        target = self._pos + value if mode == "relative" else value
        if self._pos <= target <= self._pos + len(self._buffer):
            self._take(target - self._pos)  # within what was fetched already
            return
        self._buffer.clear()
        name = _quote_name(self._name or "")
        if mode == "absolute":
            sql = f"MOVE ABSOLUTE {target} FROM {name}"
        else:
            step = target - self._fetched
            sql = (f"MOVE FORWARD {step} FROM {name}" if step >= 0
                   else f"MOVE BACKWARD {-step} FROM {name}")
        await _bounded(self._conn._execute(self._raw, sql, None), timeout)
        self._pos = self._fetched = target

    def __aiter__(self) -> AsyncIterator[_Row]:
        return self._rows()

    async def _rows(self) -> AsyncIterator[_Row]:
        if self._name is None:
            self._check()
            while (row := self._raw.fetchone()) is not None:
                yield row  # type: ignore[misc]
            return
        buf = self._buffer
        while True:
            self._check()
            if not buf:
                buf.extend(await self._fetch_server(str(self.itersize), None))
                if not buf:
                    return
            # Taken one by one: what is left stays for the fetch methods.
            while buf:
                row = buf.popleft()
                self._pos += 1
                yield row

    # -- COPY ----------------------------------------------------------------

    def _check_copy(self, method: str) -> None:
        self._check()
        if self._name is not None:
            raise ProgrammingError(f"{method}() cannot be used on a named cursor")

    async def _copy_start(self, query: _Query, vars: _Params | None, want: int,
                          method: str) -> None:
        # The turn held: runs the statement, which must open the COPY `want`.
        raw = self._raw
        await self._conn._start(raw, query, vars)
        state = raw._async_copy
        if state == want:
            return
        if state:
            await self._abandon_copy(state)
        raise ProgrammingError(
            f"{method}() needs a COPY ... {'TO STDOUT' if want == 1 else 'FROM STDIN'} "
            "statement")

    async def _abandon_copy(self, state: int) -> None:
        # A COPY left half way (an error of the file or the source, a
        # cancellation): a COPY TO is cancelled on the server, a COPY FROM
        # ended with an error, and the answers read to the end, within
        # cancel_timeout; else the connection is closed.
        conn, raw = self._conn, self._raw

        async def drain() -> None:
            if state == 1:
                await conn._send_cancel()
            while raw._async_copy:
                try:
                    step = (raw._copy_read() if state == 1
                            else raw._copy_end("COPY abandoned by the client"))
                except Error:
                    return
                if isinstance(step, int) and step != _POLL_OK:
                    await conn._wait_io(step == _POLL_WRITE)

        try:
            await asyncio.wait_for(drain(), conn.cancel_timeout)
        except asyncio.CancelledError:
            conn.close()
            raise
        except Exception:
            conn.close()

    async def _copy_wait(self, write: bool) -> None:
        await self._conn._wait_io(write)
        if self._conn._returned is not None:
            raise InterfaceError(self._conn._returned)

    async def copy_out(self, query: _Query, vars: _Params | None = None, *,
                       timeout: float | None = None) -> AsyncIterator[bytes]:
        """Run `query`, a ``COPY ... TO STDOUT``, and iterate over its data:
        ``async for chunk in cur.copy_out(sql):``, each chunk bytes holding
        whole rows (about 64 KiB at most; a row at a time when they come
        slowly). The connection is the iteration's until it ends; leaving it
        early (``break``, an exception) cancels the rest of the COPY on the
        server once the iterator is closed (``aclose()``, or when it is
        collected). `rowcount` is the rows copied once it is over.
        `timeout` bounds the whole COPY, the time the loop body takes
        included: once it is over the COPY is cancelled and
        asyncio.TimeoutError raised.

        Raises ProgrammingError for a statement that is not a COPY TO
        STDOUT, the server's error when the COPY fails.
        """
        self._check_copy("copy_out")
        conn, raw = self._conn, self._raw
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout

        def left() -> float | None:
            return None if deadline is None else max(deadline - loop.time(), 0.0)

        await conn._hold_turn()
        try:
            await _bounded(self._copy_start(query, vars, 1, "copy_out"), left())
            try:
                while True:
                    step = raw._copy_read()
                    if isinstance(step, bytes):
                        yield step
                    elif step == _POLL_OK:
                        return
                    else:
                        await _bounded(self._copy_wait(False), left())
            finally:
                if raw._async_copy and not raw.closed:
                    await self._abandon_copy(1)
        finally:
            conn._pass_turn()

    async def copy_in(self, query: _Query, source: Any, vars: _Params | None = None, *,
                      timeout: float | None = None) -> None:
        """Run `query`, a ``COPY ... FROM STDIN``, with the data of
        `source`: an async iterable or an iterable of bytes or str chunks
        (str is encoded in the connection's encoding). The socket is
        written as fast as the server takes it; the loop never blocks.
        `rowcount` is the rows copied. `timeout` bounds the whole call.

        An exception raised by `source` (or a cancellation) ends the COPY
        with an error, so nothing of it is loaded, and is raised. Raises
        ProgrammingError for a statement that is not a COPY FROM STDIN,
        the server's error when the data is refused.
        """
        self._check_copy("copy_in")
        await _bounded(self._copy_in(query, vars, _chunks(source)), timeout)

    async def _copy_in(self, query: _Query, vars: _Params | None,
                       chunks: AsyncIterator[Any]) -> None:
        conn = self._conn
        await conn._hold_turn()
        try:
            await self._copy_start(query, vars, 2, "copy_in")
            await self._copy_in_held(chunks)
        finally:
            conn._pass_turn()

    async def _copy_in_held(self, chunks: AsyncIterator[Any]) -> None:
        # The COPY FROM STDIN is open: the chunks, then its end.
        raw = self._raw
        encoding: str | None = None
        try:
            async for chunk in chunks:
                if isinstance(chunk, str):
                    if encoding is None:
                        encoding = _ext.encodings.get(raw.connection.encoding, "utf-8")
                    data = chunk.encode(encoding)
                else:
                    data = bytes(chunk)
                while True:
                    taken = raw._copy_write(data)
                    if taken is None:
                        await self._copy_wait(True)
                        continue
                    if taken == _POLL_WRITE:
                        await self._copy_wait(True)
                    break
        except BaseException:
            if raw._async_copy and not raw.closed:
                await self._abandon_copy(2)
            raise
        while True:
            step = raw._copy_end()
            if step == _POLL_OK:
                return
            await self._copy_wait(step == _POLL_WRITE)

    async def copy_expert(self, sql: _Query, file: Any, size: int = 8192, *,
                          timeout: float | None = None) -> None:
        """Run the COPY statement `sql` with `file`, as the blocking
        ``copy_expert()`` does: a ``COPY ... TO STDOUT`` writes its data to
        ``file.write()``, a ``COPY ... FROM STDIN`` reads it from
        ``file.read(size)``. Either method may be a coroutine (an
        aiofiles-style file); a text file (``io.TextIOBase``, or a mode
        without "b") gets or gives str. `timeout` bounds the whole call.

        Raises ProgrammingError for a statement that is not such a COPY,
        the server's error, or the file's.
        """
        self._check_copy("copy_expert")
        await _bounded(self._copy_file(sql, None, file, size), timeout)

    async def copy_from(self, file: Any, table: str, sep: str = "\t", null: str = "\\N",
                        size: int = 8192, columns: Iterable[str] | None = None, *,
                        timeout: float | None = None) -> None:
        """Load `table` (its `columns`, all when None) from `file` in the
        text format, with the separator `sep` and the null text `null`, as
        the blocking ``copy_from()`` does; `file` as in
        :meth:`copy_expert`."""
        self._check_copy("copy_from")
        sql = self._copy_statement(table, columns, "FROM STDIN", sep, null)
        await _bounded(self._copy_file(sql, None, file, size), timeout)

    async def copy_to(self, file: Any, table: str, sep: str = "\t", null: str = "\\N",
                      columns: Iterable[str] | None = None, *,
                      timeout: float | None = None) -> None:
        """Write `table` (its `columns`, all when None) to `file` in the
        text format, as the blocking ``copy_to()`` does; `file` as in
        :meth:`copy_expert`."""
        self._check_copy("copy_to")
        sql = self._copy_statement(table, columns, "TO STDOUT", sep, null)
        await _bounded(self._copy_file(sql, None, file, 8192), timeout)

    def _copy_statement(self, table: str, columns: Iterable[str] | None, direction: str,
                        sep: str, null: str) -> str:
        raw_conn = self._raw.connection
        names = ""
        if columns is not None:
            quoted = [_ext.quote_ident(c, raw_conn) for c in columns]
            names = f" ({', '.join(quoted)})" if quoted else ""
        codec = _ext.encodings.get(raw_conn.encoding, "utf-8")
        sep_lit = self._raw.mogrify("%s", (sep,)).decode(codec)
        null_lit = self._raw.mogrify("%s", (null,)).decode(codec)
        return (f"COPY {_ext.quote_ident(table, raw_conn)}{names} {direction} "
                f"WITH DELIMITER AS {sep_lit} NULL AS {null_lit}")

    async def _copy_file(self, sql: _Query, vars: _Params | None, file: Any, size: int) -> None:
        conn, raw = self._conn, self._raw
        text = _is_text(file)
        await conn._hold_turn()
        try:
            await self._conn._start(raw, sql, vars)
            state = raw._async_copy
            if state == 1:
                encoding = _ext.encodings.get(raw.connection.encoding, "utf-8")
                try:
                    while True:
                        step = raw._copy_read()
                        if isinstance(step, bytes):
                            done = file.write(step.decode(encoding) if text else step)
                            if hasattr(done, "__await__"):
                                await done
                        elif step == _POLL_OK:
                            return
                        else:
                            await self._copy_wait(False)
                finally:
                    if raw._async_copy and not raw.closed:
                        await self._abandon_copy(1)
            elif state == 2:
                async def reading() -> AsyncIterator[Any]:
                    while True:
                        got = file.read(size)
                        if hasattr(got, "__await__"):
                            got = await got
                        if not got:
                            return
                        yield got

                await self._copy_in_held(reading())
            else:
                raise ProgrammingError("copy_expert() needs a COPY ... TO STDOUT or "
                                       "COPY ... FROM STDIN statement")
        finally:
            conn._pass_turn()

    def mogrify(self, query: _Query, vars: _Params | None = None) -> bytes:
        """The query as it would be sent, arguments bound (bytes)."""
        return self._raw.mogrify(query, vars)

    async def close(self) -> None:
        """Close the cursor; a named cursor is closed on the server too
        (when it still exists there: a cursor without hold ends with its
        transaction). Closing a closed cursor does nothing."""
        if self._closed:
            return
        self._closed = True
        self._buffer.clear()
        conn = self._conn
        try:
            if (self._declared and not conn.closed
                    and (self._withhold
                         or conn._raw.get_transaction_status() == _INTRANS)):
                await conn._command(f"CLOSE {_quote_name(self._name or '')}", begin=False)
        finally:
            self._raw.close()

    async def __aenter__(self) -> Cursor[_Row]:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    @property
    def closed(self) -> bool:
        """True when the cursor or its connection is closed."""
        return self._closed or self._raw.closed or bool(self._conn.closed)

    @property
    def description(self) -> Any:
        """The columns of the result (DB-API description), or None (a named
        cursor's, once it has fetched)."""
        if self._name is not None:
            return self._description
        return self._raw.description

    @property
    def rowcount(self) -> int:
        """Rows returned or affected by the last execution, -1 if unknown;
        for a named cursor, the rows fetched from the server so far."""
        if self._name is not None:
            return self._fetched if self._declared else -1
        return self._raw.rowcount if self._rowcount is None else self._rowcount

    @property
    def rownumber(self) -> int:
        """The index of the next row to fetch."""
        if self._name is not None:
            return self._pos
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


class PoolTimeout(PoolError):
    """No connection of the pool became free within the acquire timeout."""


class PoolClosed(PoolError):
    """The pool is closed: it lends no more connections."""


class _Slot:
    # A core connection owned by the pool, lent or idle.
    __slots__ = ("raw", "dsn", "created", "idle_since")

    def __init__(self, raw: _connection, dsn: str, now: float) -> None:
        self.raw = raw
        self.dsn = dsn
        self.created = now
        self.idle_since = now


_RETURNED = "the connection was given back to its pool and may not be used any more"


class Pool:
    """A pool of asyncio connections: ``async with aio.Pool(dsn, 1, 10) as
    pool:`` then ``async with pool.connection() as conn:``.

    `dsn` and `kwargs` are the connection parameters of :func:`connect`.
    The pool keeps `min_size` connections open and opens more on demand,
    `max_size` at most (`min_size` when None). A task asking for a
    connection when all are lent waits its turn, first come first served,
    `timeout` seconds at most, then gets :class:`PoolTimeout`. Each lease
    is a :class:`Connection` object of its own: once given back, using it
    raises InterfaceError, while the pool lends the connection underneath
    again.

    A connection given back inside a transaction is rolled back (within
    `cancel_timeout`), one given back closed, broken or still running a
    query is closed and replaced; a connection older than `max_lifetime`
    seconds is replaced when it comes back, one idle longer than
    `max_idle` seconds is closed while the pool has more than `min_size`.
    An idle connection whose server went away (terminated backend,
    restarted server) is noticed when it would be lent and replaced, so
    the pool recovers by itself. Connections are lent with `autocommit` as
    given (True by default, as :func:`connect`).

    The pool is opened by ``await pool.open()`` or ``async with``, which
    waits for `min_size` connections; ``await pool.close()`` stops lending
    and waits for the lent connections, then closes everything.
    """

    def __init__(self, dsn: str | None = None, min_size: int = 4, max_size: int | None = None,
                 *, timeout: float = 30.0, max_lifetime: float = 3600.0,
                 max_idle: float = 600.0, cancel_timeout: float = 10.0,
                 autocommit: bool = True, **kwargs: Any) -> None:
        if max_size is None:
            max_size = max(min_size, 1)
        if min_size < 0 or max_size < 1 or max_size < min_size:
            raise ValueError(f"bad pool sizes: min_size={min_size}, max_size={max_size}")
        self._dsn = dsn
        self._kwargs = kwargs
        self.min_size = min_size
        """The number of connections kept open."""
        self.max_size = max_size
        """The most connections open at once."""
        self.timeout = timeout
        """Seconds an acquire waits before PoolTimeout."""
        self.max_lifetime = max_lifetime
        """Seconds after which a connection is replaced."""
        self.max_idle = max_idle
        """Seconds after which an idle connection beyond min_size is closed."""
        self.cancel_timeout = cancel_timeout
        """The cancel_timeout of the connections, and the bound of a rollback."""
        self.autocommit = autocommit
        """The autocommit mode of the connections lent."""
        self._idle: deque[_Slot] = deque()
        self._waiters: deque[asyncio.Future[_Slot]] = deque()
        self._lent: dict[Connection, _Slot] = {}
        self._size = 0  # open or being opened
        self._opened = False
        self._closed = False
        self._tasks: set[asyncio.Task[None]] = set()
        self._all_back: asyncio.Event | None = None

    def __repr__(self) -> str:
        return (f"<tolvar2.aio.Pool size {self._size}, idle {len(self._idle)}, "
                f"lent {len(self._lent)}, closed: {self._closed}>")

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._closed

    @property
    def size(self) -> int:
        """The connections open or being opened, lent or not."""
        return self._size

    @property
    def idle(self) -> int:
        """The connections open and not lent."""
        return len(self._idle)

    @property
    def waiting(self) -> int:
        """The tasks waiting for a connection."""
        return sum(1 for f in self._waiters if not f.done())

    async def open(self) -> None:
        """Open `min_size` connections (at once, concurrently). Opening an
        open pool does nothing.

        Raises PoolClosed after close(), OperationalError when a
        connection cannot be made (those made are closed).
        """
        if self._closed:
            raise PoolClosed("the pool is closed")
        if self._opened:
            return
        self._opened = True
        need = self.min_size - self._size
        self._size += need
        made = await asyncio.gather(*(self._connect() for _ in range(need)),
                                    return_exceptions=True)
        failure = next((m for m in made if isinstance(m, BaseException)), None)
        for m in made:
            if isinstance(m, _Slot):
                if failure is None:
                    self._give(m)
                else:
                    m.raw.close()
        if failure is not None:
            self._size -= need
            self._opened = False
            raise failure

    async def __aenter__(self) -> Pool:
        await self.open()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def _connect(self) -> _Slot:
        raw, dsn = await _open_raw(self._dsn, self.cancel_timeout, self._kwargs)
        return _Slot(raw, dsn, time.monotonic())

    def connection(self, timeout: float | None = None) -> _Lease:
        """``async with pool.connection() as conn:``: a connection lent for
        the block and given back at its end (see :meth:`getconn` and
        :meth:`putconn`)."""
        return _Lease(self, timeout)

    async def getconn(self, timeout: float | None = None) -> Connection:
        """Borrow a connection; give it back with :meth:`putconn`.

        Waits, `timeout` seconds at most (the pool's `timeout` when None),
        for one to be free, in the order the tasks asked.

        Raises PoolTimeout when none is free in time, PoolClosed when the
        pool is closed, OperationalError when a new connection cannot be
        made. A task cancelled while it waits takes nothing away.
        """
        if self._closed:
            raise PoolClosed("the pool is closed")
        if not self._opened:
            await self.open()
        loop = asyncio.get_running_loop()
        limit = self.timeout if timeout is None else timeout
        deadline = loop.time() + limit
        slot = self._take_idle()
        if slot is None and not self.waiting and self._size < self.max_size:
            self._size += 1
            try:
                slot = await asyncio.wait_for(self._connect(), max(deadline - loop.time(), 0))
            except BaseException as exc:
                self._size -= 1
                self._replenish()
                if isinstance(exc, asyncio.TimeoutError):
                    raise PoolTimeout(f"no connection in {limit} s: connecting took too long"
                                      ) from None
                raise
        if slot is None:
            fut: asyncio.Future[_Slot] = loop.create_future()
            self._waiters.append(fut)
            try:
                done, _ = await asyncio.wait((fut,), timeout=max(deadline - loop.time(), 0))
            except BaseException:
                self._forget_waiter(fut)
                raise
            if not done:
                self._forget_waiter(fut)
                raise PoolTimeout(
                    f"no connection free in {limit} s ({self._size} open, all lent)")
            slot = fut.result()
        self._replenish()
        return self._lend(slot)

    def _lend(self, slot: _Slot) -> Connection:
        # Notifications that came while it was idle were for no one.
        del slot.raw.notifies[:]
        conn = Connection(slot.raw, slot.dsn, self.cancel_timeout)
        conn._autocommit = self.autocommit
        self._lent[conn] = slot
        if self._all_back is not None:
            self._all_back.clear()
        return conn

    def _forget_waiter(self, fut: asyncio.Future[_Slot]) -> None:
        if fut.done() and not fut.cancelled() and fut.exception() is None:
            self._give(fut.result())  # handed over, but too late: the next one's
            return
        fut.cancel()
        try:
            self._waiters.remove(fut)
        except ValueError:
            pass

    def _take_idle(self) -> _Slot | None:
        now = time.monotonic()
        # The longest idle first: closed when beyond min_size for too long.
        while self._idle and self._size > self.min_size and \
                now - self._idle[0].idle_since > self.max_idle:
            self._discard(self._idle.popleft(), replace=False)
        while self._idle:
            slot = self._idle.pop()  # the most recently used: its peers may idle out
            if now - slot.created > self.max_lifetime or not _alive(slot.raw):
                self._discard(slot)
                continue
            return slot
        return None

    async def putconn(self, conn: Connection) -> None:
        """Give back a connection borrowed with :meth:`getconn`. A
        transaction left open is rolled back; a connection closed, broken,
        running a query or too old is closed and replaced. From then on
        `conn` raises InterfaceError when used.

        Raises PoolError for a connection this pool did not lend (or one
        given back already).
        """
        slot = self._lent.get(conn)
        if slot is None:
            raise PoolError("this connection was not lent by this pool, "
                            "or was given back already")
        keep = False
        try:
            raw = slot.raw
            if not raw.closed and (conn._busy or conn._turns):
                # Given back with a query running: closing the socket alone
                # would leave the query running on the server until it
                # tries to send. The task awaiting it is told first.
                conn._hand_back(_RETURNED)
                try:
                    await asyncio.wait_for(conn._send_cancel(), self.cancel_timeout)
                except Exception:
                    pass
            elif not raw.closed:
                if raw.get_transaction_status() != _IDLE:
                    try:
                        await asyncio.wait_for(conn._command("ROLLBACK", begin=False),
                                               self.cancel_timeout)
                    except Exception:
                        pass
                keep = (not raw.closed and raw.get_transaction_status() == _IDLE
                        and not self._closed
                        and time.monotonic() - slot.created <= self.max_lifetime)
        finally:
            del self._lent[conn]
            conn._hand_back(_RETURNED)
            if keep:
                self._give(slot)
            else:
                self._discard(slot)
            if not self._lent and self._all_back is not None:
                self._all_back.set()

    def _give(self, slot: _Slot) -> None:
        # To the first task waiting, else idle.
        while self._waiters:
            fut = self._waiters.popleft()
            if not fut.done():
                fut.set_result(slot)
                return
        if self._closed:
            self._discard(slot, replace=False)
            return
        slot.idle_since = time.monotonic()
        self._idle.append(slot)

    def _discard(self, slot: _Slot, replace: bool = True) -> None:
        slot.raw.close()
        self._size -= 1
        if replace:
            self._replenish()

    def _replenish(self) -> None:
        # New connections for the tasks waiting and up to min_size, made in
        # the background: a failure goes to the first task waiting.
        if self._closed or not self._opened:
            return
        waiting = self.waiting
        while self._size < self.max_size and (self._size < self.min_size or waiting > 0):
            waiting -= 1
            self._size += 1
            task = asyncio.ensure_future(self._grow())
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def _grow(self) -> None:
        try:
            slot = await self._connect()
        except asyncio.CancelledError:
            self._size -= 1
            raise
        except Exception as exc:
            self._size -= 1
            while self._waiters:
                fut = self._waiters.popleft()
                if not fut.done():
                    fut.set_exception(exc)
                    break
            return
        if self._closed:
            self._discard(slot, replace=False)
        else:
            self._give(slot)

    async def close(self, timeout: float = 10.0) -> None:
        """Close the pool: no more lending (waiting tasks get PoolClosed),
        idle connections closed, then wait `timeout` seconds at most for the
        lent connections to come back; those still out then are closed
        (their queries raise InterfaceError). Closing a closed pool waits
        for the lent connections the same way.
        """
        self._closed = True
        while self._waiters:
            fut = self._waiters.popleft()
            if not fut.done():
                fut.set_exception(PoolClosed("the pool is closed"))
        while self._idle:
            self._discard(self._idle.popleft(), replace=False)
        tasks = list(self._tasks)
        for t in tasks:
            t.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)
        if self._lent:
            if self._all_back is None:
                self._all_back = asyncio.Event()
            try:
                await asyncio.wait_for(self._all_back.wait(), timeout)
            except asyncio.TimeoutError:
                for conn in list(self._lent):
                    conn.close()


def _alive(raw: _connection) -> bool:
    # Reads what arrived while the connection was idle, without waiting:
    # a backend that went away has left its error and the end of the stream.
    # The server's goodbye and the end of the stream may take a read each.
    for _ in range(8):
        if raw.closed:
            return False
        try:
            raw.poll()
        except Error:
            return False
        if raw.closed or not select.select([raw.fileno()], [], [], 0)[0]:
            break
    return not raw.closed


class _Lease:
    """The async context manager of Pool.connection()."""

    def __init__(self, pool: Pool, timeout: float | None) -> None:
        self._pool = pool
        self._timeout = timeout
        self._conn: Connection | None = None

    async def __aenter__(self) -> Connection:
        self._conn = await self._pool.getconn(self._timeout)
        return self._conn

    async def __aexit__(self, *exc: object) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            await self._pool.putconn(conn)
