"""Streaming replication: connections in replication mode and the cursor
that creates slots, starts a stream and reads it.

The public names are re-exported by :mod:`tolvar2.extras`.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, Union

from tolvar2 import _tolvar as _core
from tolvar2._tolvar import ProgrammingError, ReplicationMessage, quote_ident  # noqa: F401
from tolvar2._typeutil import publish_in

__all__ = [
    "REPLICATION_PHYSICAL", "REPLICATION_LOGICAL", "StopReplication", "ReplicationConnection",
    "LogicalReplicationConnection", "PhysicalReplicationConnection", "ReplicationCursor",
    "ReplicationMessage", "parse_lsn", "format_lsn",
]

REPLICATION_PHYSICAL = _core.REPLICATION_PHYSICAL
REPLICATION_LOGICAL = _core.REPLICATION_LOGICAL

_LSN_MAX = (1 << 64) - 1

_Lsn = Union[int, str]
_OptionValue = Union[str, int, float, bool, None]


class StopReplication(Exception):
    """Raise it from a consumer to leave ``consume_stream()`` cleanly.

    ``ReplicationCursor.consume_stream()`` catches it and returns None; the
    stream stays open (``read_message()`` can go on reading it) until the
    next command on the connection ends it. Not an :class:`Error`: stopping
    is not a failure.
    """


def parse_lsn(lsn: _Lsn) -> int:
    """Return the WAL position `lsn` as an int.

    `lsn` is an int from 0 to 2**64-1 or the text form PostgreSQL prints,
    two hexadecimal halves such as ``"16/B374D848"``. Raises TypeError for
    other types and ValueError for a value out of range or malformed text.
    """
    if isinstance(lsn, bool) or not isinstance(lsn, (int, str)):
        raise TypeError(f"an LSN must be an int or a str like '16/B374D848', not "
                        f"{type(lsn).__name__}")
    if isinstance(lsn, int):
        if not 0 <= lsn <= _LSN_MAX:
            raise ValueError("an LSN must be between 0 and 2**64-1")
        return lsn
    hi, sep, lo = lsn.partition("/")
    if not sep or not _is_hex_half(hi) or not _is_hex_half(lo):
        raise ValueError(f"invalid LSN: {lsn!r} (expected the form '16/B374D848')")
    return (int(hi, 16) << 32) | int(lo, 16)


def _is_hex_half(text: str) -> bool:
    return 1 <= len(text) <= 8 and all(c in "0123456789abcdefABCDEF" for c in text)


def format_lsn(lsn: _Lsn) -> str:
    """Return the WAL position `lsn` (int or text) in PostgreSQL's text form, e.g. "16/B374D848".

    Raises what :func:`parse_lsn` raises for an invalid `lsn`.
    """
    lsn = parse_lsn(lsn)
    return f"{lsn >> 32:X}/{lsn & 0xFFFFFFFF:X}"


def _check_text(what: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\x00" in value:
        raise ValueError(f"{what} cannot contain NUL (0x00) characters")
    return value


def _literal(value: object) -> str:
    # The replication command grammar knows only standard strings, where a
    # quote is doubled and a backslash is an ordinary character.
    if isinstance(value, bool):
        value = "true" if value else "false"
    elif isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError("replication option values must be str or numbers, not bytes")
    elif not isinstance(value, str):
        value = str(value)
    text = _check_text("a replication option value", value)
    return "'" + text.replace("'", "''") + "'"


class ReplicationConnection(_core.ReplicationConnection):
    """A connection in replication mode; its cursors are :class:`ReplicationCursor`.

    Use :class:`LogicalReplicationConnection` or
    :class:`PhysicalReplicationConnection` (``connection_factory`` of
    :func:`tolvar2.connect`), or pass ``replication_type`` yourself.
    The connection always autocommits; ``autocommit``, ``isolation_level``,
    ``set_session()``, ``set_isolation_level()`` and ``reset()`` raise
    AttributeError.

    With ``async_=True`` (or ``async=True``) nothing ever blocks: connect by
    calling ``poll()`` until POLL_OK; every command (creating or dropping a
    slot, starting a stream) is only sent, and ``poll()`` completes it, as
    for any asynchronous connection (:func:`tolvar2.extras.wait_select`
    waits for it). Then read the stream with ``read_message()``, waiting on
    the connection with ``select()`` in between; ``send_feedback()`` never
    blocks either (what the socket does not take at once goes out with the
    next read or feedback). ``consume_stream()`` blocks and is refused. No
    command can follow a stream on an asynchronous connection (ending it
    means waiting for the server): use a new connection.
    """


class LogicalReplicationConnection(ReplicationConnection):
    """A connection for logical replication of the database named in the dsn.

    ``LogicalReplicationConnection(dsn, async_=False)`` (``async`` also
    accepted as a keyword); asynchronous connections work as described for
    :class:`ReplicationConnection`. Raises what
    :class:`tolvar2.extensions.connection` raises when connecting fails.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs["replication_type"] = REPLICATION_LOGICAL
        super().__init__(*args, **kwargs)


class PhysicalReplicationConnection(ReplicationConnection):
    """A connection for physical replication (streaming the whole cluster's WAL).

    ``PhysicalReplicationConnection(dsn, async_=False)`` (``async`` also
    accepted as a keyword); the database name of the dsn is replaced by
    "replication". Asynchronous connections work as described for
    :class:`ReplicationConnection`. Raises what
    :class:`tolvar2.extensions.connection` raises when connecting fails.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs["replication_type"] = REPLICATION_PHYSICAL
        super().__init__(*args, **kwargs)


class ReplicationCursor(_core.ReplicationCursor):
    """The cursor of replication connections: slots, starting and reading a stream.

    Besides the native ``start_replication_expert()``, ``read_message()``,
    ``send_feedback()``, ``wal_end``, ``io_timestamp`` and
    ``feedback_timestamp``, it builds the replication commands with quoted
    names and values, and lets a consumer stop ``consume_stream()`` with
    :class:`StopReplication`.
    """

    def _replication_type(self, slot_type: int | None) -> int:
        if slot_type is None:
            slot_type = self.connection.replication_type
        if slot_type not in (REPLICATION_LOGICAL, REPLICATION_PHYSICAL):
            raise ProgrammingError("unrecognized replication type")
        return slot_type

    def _ident(self, what: str, name: object) -> str:
        name = _check_text(what, name)
        # The replication command grammar reads a quoted name up to the
        # next double quote, with no escape for one inside it.
        if '"' in name:
            raise ValueError(f"{what} cannot contain double quotes in a replication command")
        return quote_ident(name, self)

    def create_replication_slot(self, slot_name: str, slot_type: int | None = None,
                                output_plugin: str | None = None) -> None:
        """Create a replication slot named `slot_name`.

        `slot_type` is REPLICATION_LOGICAL or REPLICATION_PHYSICAL (default:
        the connection's type); a logical slot needs `output_plugin` (such
        as "test_decoding" or "pgoutput"), a physical one takes none. The
        server's answer (slot_name, consistent_point, snapshot_name,
        output_plugin) can be fetched from the cursor afterwards. On an
        asynchronous connection the command is only sent: ``poll()`` the
        connection until POLL_OK before fetching or sending the next one. Raises
        ProgrammingError for an invalid combination and the server's error
        (for instance errors.DuplicateObject) when the slot cannot be made.
        """
        slot_type = self._replication_type(slot_type)
        command = "CREATE_REPLICATION_SLOT " + self._ident("slot_name", slot_name)
        if slot_type == REPLICATION_LOGICAL:
            if output_plugin is None:
                raise ProgrammingError(
                    "output plugin name is required to create logical replication slot")
            if self.connection.replication_type == REPLICATION_PHYSICAL:
                raise ProgrammingError(
                    "cannot create logical replication slot over physical replication connection")
            command += " LOGICAL " + self._ident("output_plugin", output_plugin)
        else:
            if output_plugin is not None:
                raise ProgrammingError(
                    "cannot specify output plugin name when creating physical replication slot")
            command += " PHYSICAL"
        self.execute(command)

    def drop_replication_slot(self, slot_name: str) -> None:
        """Drop the replication slot named `slot_name`.

        A stream still open on this connection is ended first. On an
        asynchronous connection the command is only sent and ``poll()``
        completes it (and no stream may have run on it). Raises the
        server's error (errors.UndefinedObject for an unknown slot,
        errors.ObjectInUse for a slot another session streams from).
        """
        self.execute("DROP_REPLICATION_SLOT " + self._ident("slot_name", slot_name))

    def start_replication(
            self, slot_name: str | None = None, slot_type: int | None = None, start_lsn: _Lsn = 0,
            timeline: int = 0,
            options: Mapping[str, _OptionValue] | Iterable[tuple[str, _OptionValue]] | None = None,
            decode: bool = False, status_interval: float = 10) -> None:
        """Start replication from `start_lsn` and leave the stream to be read.

        Logical replication (the default on a logical connection) needs
        `slot_name` and passes `options` to the output plugin: a mapping or
        a sequence of (name, value) pairs, values as str, numbers or bool
        (None: the option alone). Physical replication reads from the slot
        when one is named and from `timeline` when it is not 0.
        `start_lsn` is an int or "X/Y" text; 0 lets the slot decide where
        logical replication resumes. `decode` makes payloads str (an
        int is read by its lowest bit), else they are bytes;
        `status_interval` (seconds, >= 1) paces the feedback sent to the
        server. Read the stream with consume_stream() or read_message().
        On an asynchronous connection the command is only sent: ``poll()``
        until POLL_OK starts the stream; then use read_message().
        A stream still open on the connection ends first; start a new
        logical stream on a new connection, though: PostgreSQL ends a
        second logical stream of the same session at once. Raises
        ProgrammingError for an invalid combination, TypeError or
        ValueError for malformed names, positions or options, and the
        server's error when it refuses the stream.
        """
        slot_type = self._replication_type(slot_type)
        lsn = format_lsn(start_lsn)
        if isinstance(timeline, bool) or not isinstance(timeline, int):
            raise TypeError(f"timeline must be an int, not {type(timeline).__name__}")
        if not 0 <= timeline <= 0xFFFFFFFF:
            raise ValueError("timeline must be between 0 and 2**32-1")

        command = "START_REPLICATION "
        if slot_type == REPLICATION_LOGICAL:
            if slot_name is None:
                raise ProgrammingError("slot name is required for logical replication")
            if self.connection.replication_type == REPLICATION_PHYSICAL:
                raise ProgrammingError(
                    "cannot start logical replication over physical replication connection")
            if timeline:
                raise ProgrammingError("cannot specify timeline for logical replication")
            command += f"SLOT {self._ident('slot_name', slot_name)} LOGICAL {lsn}"
            if options:
                command += " (" + ", ".join(self._options(options)) + ")"
        else:
            if options:
                raise ProgrammingError(
                    "cannot specify output plugin options for physical replication")
            if slot_name is not None:
                command += f"SLOT {self._ident('slot_name', slot_name)} "
            command += f"PHYSICAL {lsn}"
            if timeline:
                command += f" TIMELINE {timeline}"
        self.start_replication_expert(command, decode=decode, status_interval=status_interval)

    def _options(
            self, options: Mapping[str, _OptionValue] | Iterable[tuple[str, _OptionValue]]
    ) -> Iterator[str]:
        pairs = options.items() if isinstance(options, Mapping) else options
        for pair in pairs:
            try:
                name, value = pair
            except (TypeError, ValueError):
                raise TypeError("options must be a mapping or a sequence of (name, value) "
                                "pairs") from None
            item = self._ident("a replication option name", name)
            if value is not None:
                item += " " + _literal(value)
            yield item

    def consume_stream(self, consume: Callable[[ReplicationMessage], object],
                       keepalive_interval: float | None = None) -> None:
        """Call `consume(msg)` with every message of the stream, blocking meanwhile.

        Returns None when `consume` raises :class:`StopReplication` or the
        server ends the stream; any other exception of `consume` propagates
        (the stream stays open; the next command on the connection ends
        it). `keepalive_interval` (seconds, >= 1) replaces the feedback
        interval of start_replication(). Raises ProgrammingError when no
        stream was started, on an asynchronous connection, or from inside
        the loop itself; OperationalError when the server goes away.
        """
        try:
            super().consume_stream(consume, keepalive_interval)
        except StopReplication:
            pass

    def fileno(self) -> int:
        """The connection's socket, to wait on between read_message() calls with select()."""
        return self.connection.fileno()


publish_in("tolvar2.extras", StopReplication, ReplicationConnection, LogicalReplicationConnection,
           PhysicalReplicationConnection, ReplicationCursor, parse_lsn, format_lsn)
