"""A scripted walsender for tests of the replication stream's wire format.

A real server never sends a truncated XLogData message, an unknown message
type or a keepalive of exactly the size limit, and it decides by itself
when to ask for a reply. This speaks just enough of the PostgreSQL protocol
(version 3, trust authentication, no TLS) to accept one connection, answer
one START_REPLICATION with a COPY BOTH stream and then play a script: send
chosen messages, read what the client sends, end the stream, fail, or drop
the connection.

    with FakeWalSender(script) as srv:
        conn = ReplicationConnection(srv.dsn, replication_type=...)
        ...

`recv_buffer` sets the receive buffer of the server's socket (bytes).
`script(stream)` runs in the server's thread once the stream has started
(with ``expect_query=False``: right after the start-up, for scripts that
check that no query comes); `stream` is the :class:`Stream` below. The
queries received are in ``srv.queries``. Everything the client sent as
CopyData is kept in ``srv.received`` (the parsed standby status updates in
``srv.feedback``); an exception in the script is re-raised by ``join()``.
"""

from __future__ import annotations

import queue
import socket
import struct
import threading
import time

# Microseconds from the POSIX epoch to 2000-01-01, the protocol's epoch.
PG_EPOCH_OFFSET_US = 946684800 * 1000000

_SSL_REQUEST = 80877103
_GSSENC_REQUEST = 80877104
_PROTOCOL_3 = 196608


def xlogdata(data_start: int, wal_end: int, send_time: int, payload: bytes) -> bytes:
    """An XLogData ('w') message."""
    return b"w" + struct.pack("!QQq", data_start, wal_end, send_time) + payload


def keepalive(wal_end: int, send_time: int = 0, reply: bool = False) -> bytes:
    """A primary keepalive ('k') message."""
    return b"k" + struct.pack("!Qq?", wal_end, send_time, reply)


class Feedback(tuple):
    """A standby status update: (write_lsn, flush_lsn, apply_lsn, client_time, reply)."""

    @property
    def write_lsn(self):
        return self[0]

    @property
    def flush_lsn(self):
        return self[1]

    @property
    def apply_lsn(self):
        return self[2]

    @property
    def client_time(self):
        """The client's clock, microseconds since the POSIX epoch."""
        return self[3] + PG_EPOCH_OFFSET_US

    @property
    def reply(self):
        return self[4]


class Stream:
    """The server side of one COPY BOTH stream, for the script."""

    def __init__(self, server: "FakeWalSender", sock: socket.socket):
        self._server = server
        self._sock = sock
        self._buf = b""

    # -- sending
    def send_copy(self, payload: bytes) -> None:
        """Sends `payload` as one CopyData message."""
        self._send(b"d", payload)

    def end_copy(self) -> None:
        """Ends the server's half of the stream (CopyDone) and, once the client
        has ended its own, completes the command."""
        self._send(b"c", b"")
        while True:
            kind, _body = self.read_message(timeout=10)
            if kind == b"c":
                break
        self._send(b"C", b"START_REPLICATION\x00")
        self._send(b"Z", b"I")

    def send_error(self, sqlstate: str, message: str, severity: str = "FATAL") -> None:
        """Sends an ErrorResponse; with FATAL the server then hangs up, with
        ERROR it is ready for the next query."""
        fields = b"".join(
            code + value.encode() + b"\x00"
            for code, value in ((b"S", severity), (b"V", severity), (b"C", sqlstate),
                                (b"M", message)))
        self._send(b"E", fields + b"\x00")
        if severity == "FATAL":
            self.hang_up()
        else:
            self._send(b"Z", b"I")

    def hang_up(self) -> None:
        """Closes the connection without a word."""
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    # -- receiving
    def read_message(self, timeout: float):
        """The next message from the client as (type byte, body); TimeoutError
        when none comes within `timeout` seconds, EOFError when the client
        has gone. CopyData messages are also recorded on the server."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self._buf) >= 5:
                (length,) = struct.unpack("!i", self._buf[1:5])
                if len(self._buf) >= 1 + length:
                    kind, body = self._buf[:1], self._buf[5:1 + length]
                    self._buf = self._buf[1 + length:]
                    if kind == b"d":
                        self._server._record(body)
                    elif kind == b"Q":
                        self._server.queries.append(body.rstrip(b"\x00").decode())
                    return kind, body
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the client sent nothing")
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("the client sent nothing") from None
            if not chunk:
                raise EOFError("the client closed the connection")
            self._buf += chunk

    def expect_feedback(self, timeout: float = 10) -> Feedback:
        """The next standby status update the client sends."""
        deadline = time.monotonic() + timeout
        while True:
            kind, body = self.read_message(max(0.0, deadline - time.monotonic()))
            if kind == b"d" and body[:1] == b"r":
                return _parse_feedback(body)

    def no_feedback_for(self, seconds: float) -> bool:
        """True when the client sends no status update for `seconds`."""
        try:
            self.expect_feedback(seconds)
        except TimeoutError:
            return True
        return False

    def wait_for_client_end(self, timeout: float = 30) -> None:
        """Reads (and records) what the client sends until it hangs up."""
        try:
            while True:
                self.read_message(timeout)
        except (EOFError, OSError):
            pass

    def _send(self, kind: bytes, body: bytes) -> None:
        self._sock.sendall(kind + struct.pack("!i", len(body) + 4) + body)


def _parse_feedback(body: bytes) -> Feedback:
    if len(body) != 34:
        raise AssertionError(f"a status update of {len(body)} bytes: {body!r}")
    return Feedback(struct.unpack("!QQQq?", body[1:]))


class FakeWalSender:
    """Accepts one replication connection on 127.0.0.1 and plays `script`."""

    def __init__(self, script, parameters=None, expect_query=True, recv_buffer=None):
        self._script = script
        self._expect_query = expect_query
        self.parameters = {
            "server_version": "15.0", "server_encoding": "UTF8", "client_encoding": "UTF8",
            "standard_conforming_strings": "on", "DateStyle": "ISO, MDY",
            "integer_datetimes": "on",
        }
        self.parameters.update(parameters or {})
        self.queries = []
        self.received = []
        self.feedback = []
        self._errors = queue.Queue()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if recv_buffer is not None:
            # Inherited by the accepted socket: a script that stops reading
            # then soon leaves the client unable to send.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def dsn(self) -> str:
        return (f"host=127.0.0.1 port={self.port} user=fake dbname=fake sslmode=disable "
                f"gssencmode=disable connect_timeout=10")

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._listener.close()
        self.join(raise_errors=exc[0] is None)

    def join(self, timeout: float = 30, raise_errors: bool = True) -> None:
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError("the fake walsender did not finish")
        if raise_errors and not self._errors.empty():
            raise self._errors.get()

    def _record(self, body: bytes) -> None:
        self.received.append(body)
        if body[:1] == b"r" and len(body) == 34:
            self.feedback.append(_parse_feedback(body))

    def _serve(self) -> None:
        try:
            self._listener.settimeout(30)
            sock, _ = self._listener.accept()
        except OSError as e:
            self._errors.put(e)
            return
        with sock:
            try:
                self._handshake(sock)
                stream = Stream(self, sock)
                if self._expect_query:
                    # The first query must start the stream.
                    kind, _body = stream.read_message(timeout=30)
                    if kind != b"Q":
                        raise AssertionError(f"expected a query, got {kind!r}")
                    stream._send(b"W", struct.pack("!bh", 0, 0))
                self._script(stream)
            except Exception as e:  # handed to the test by join()
                self._errors.put(e)

    def _handshake(self, sock: socket.socket) -> None:
        sock.settimeout(30)
        while True:
            (length,) = struct.unpack("!i", _recv_exactly(sock, 4))
            body = _recv_exactly(sock, length - 4)
            (code,) = struct.unpack("!i", body[:4])
            if code in (_SSL_REQUEST, _GSSENC_REQUEST):
                sock.sendall(b"N")
                continue
            if code != _PROTOCOL_3:
                raise AssertionError(f"unexpected start-up code {code}")
            break
        out = [b"R" + struct.pack("!ii", 8, 0)]
        for name, value in self.parameters.items():
            payload = name.encode() + b"\x00" + value.encode() + b"\x00"
            out.append(b"S" + struct.pack("!i", len(payload) + 4) + payload)
        out.append(b"K" + struct.pack("!iii", 12, 4242, 1234))
        out.append(b"Z" + struct.pack("!i", 5) + b"I")
        sock.sendall(b"".join(out))


def _recv_exactly(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the client closed the connection")
        data += chunk
    return data
