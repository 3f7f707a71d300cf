"""Streaming replication: replication connections and cursors against the
throwaway server (logical with test_decoding and pgoutput, physical, idle
streams, a server going away), and the stream's wire format against a
scripted walsender (tools/fake_walsender.py) for what no real server sends.
"""

import contextlib
import datetime
import inspect
import itertools
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tolvar2
import tolvar2._replication
from tolvar2 import errors, extensions, extras
from tolvar2.extras import (
    REPLICATION_LOGICAL, REPLICATION_PHYSICAL, LogicalReplicationConnection,
    PhysicalReplicationConnection, ReplicationCursor, StopReplication, format_lsn, parse_lsn)
from tools.fake_walsender import FakeWalSender, keepalive, xlogdata
from tools.pgserver import PgServer

_names = itertools.count()


class Hung(Exception):
    """A blocking call outlived its deadline."""


@contextlib.contextmanager
def deadline(seconds):
    """Interrupts a blocking consume_stream() still running after `seconds`.

    The consume loop runs signal handlers while it waits, so a hang fails the
    test with Hung instead of stopping the suite.
    """
    def expire(signum, frame):
        raise Hung(f"still blocked after {seconds} s")

    old = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def wait_readable(cur, seconds):
    select.select([cur], [], [], seconds)


def pump(cur, until, timeout=30):
    """read_message() (waiting on the socket in between) until `until(messages)`
    is true; returns the messages read."""
    msgs = []
    end = time.monotonic() + timeout
    while not until(msgs):
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s with {len(msgs)} messages")
        msg = cur.read_message()
        if msg is None:
            wait_readable(cur, 0.2)
        else:
            msgs.append(msg)
    return msgs


def poll_until_ok(conn, timeout=30):
    """Drives an asynchronous connection with poll() and select() until POLL_OK."""
    end = time.monotonic() + timeout
    while True:
        state = conn.poll()
        if state == extensions.POLL_OK:
            return
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"poll() not done after {timeout} s")
        if state == extensions.POLL_READ:
            select.select([conn], [], [], left)
        elif state == extensions.POLL_WRITE:
            select.select([], [conn], [], left)
        else:
            raise AssertionError(f"unexpected poll() result {state}")


def run(conn, sql, args=None):
    cur = conn.cursor()
    cur.execute(sql, args)
    return cur.fetchall() if cur.description else None


def wait_for(what, predicate, timeout=30):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def unique(prefix):
    return f"{prefix}_{os.getpid()}_{next(_names)}"


# ---------------------------------------------------------------------------
# Fixtures


@pytest.fixture
def repl_dsn(dsn, require_local_server):
    require_local_server("creates replication slots and publications")
    return dsn


@pytest.fixture
def admin(repl_dsn):
    """An autocommitting connection: an open transaction would hold up slot creation."""
    c = tolvar2.connect(repl_dsn)
    c.autocommit = True
    yield c
    c.close()


def drop_slot(admin, name):
    end = time.monotonic() + 30
    while True:
        rows = run(admin, "SELECT active_pid FROM pg_replication_slots WHERE slot_name = %s",
                   (name,))
        if not rows:
            return
        if rows[0][0] is None:
            with contextlib.suppress(errors.UndefinedObject, errors.ObjectInUse):
                run(admin, "SELECT pg_drop_replication_slot(%s)", (name,))
            continue
        run(admin, "SELECT pg_terminate_backend(%s)", (rows[0][0],))
        if time.monotonic() > end:
            raise AssertionError(f"slot {name} stays active")
        time.sleep(0.05)


@pytest.fixture
def slot(admin):
    """Names a slot for the test (created by the test); dropped afterwards."""
    names = []

    def name():
        names.append(unique("tv_slot"))
        return names[-1]

    yield name
    for n in names:
        drop_slot(admin, n)


@pytest.fixture
def lconn(repl_dsn):
    c = tolvar2.connect(repl_dsn, connection_factory=LogicalReplicationConnection)
    yield c
    c.close()


@pytest.fixture
def table(admin):
    name = unique("tv_repl")
    run(admin, f"CREATE TABLE {name} (id int PRIMARY KEY, v text)")
    yield name
    run(admin, f"DROP TABLE IF EXISTS {name}")


def slot_row(admin, name):
    rows = run(admin, "SELECT active, confirmed_flush_lsn::text FROM pg_replication_slots "
                      "WHERE slot_name = %s", (name,))
    return rows[0] if rows else None


def walsender_pid(admin, application_name):
    rows = wait_for("the walsender", lambda: run(
        admin, "SELECT pid FROM pg_stat_replication WHERE application_name = %s",
        (application_name,)))
    return rows[0][0]


# ---------------------------------------------------------------------------
# The changes of the big streaming tests: 10,000 single-row statements in
# 100 transactions, each kind with a recognisable payload.

def change_transactions(n_blocks=50, block=100):
    """[[(op, id), ...] per transaction]: a block of inserts, then updates
    (even ids) and deletes (odd ids) of that block."""
    txs = []
    for b in range(n_blocks):
        ids = range(b * block + 1, (b + 1) * block + 1)
        txs.append([("I", i) for i in ids])
        txs.append([("U" if i % 2 == 0 else "D", i) for i in ids])
    return txs


def value(op, i):
    return f"{'v' if op == 'I' else 'w'}'{i} ü字"


def apply_changes(conn, table, txs):
    cur = conn.cursor()
    for tx in txs:
        stmts = ["BEGIN"]
        for op, i in tx:
            if op == "I":
                stmts.append(cur.mogrify(f"INSERT INTO {table} VALUES (%s, %s)",
                                         (i, value(op, i))).decode())
            elif op == "U":
                stmts.append(cur.mogrify(f"UPDATE {table} SET v = %s WHERE id = %s",
                                         (value(op, i), i)).decode())
            else:
                stmts.append(f"DELETE FROM {table} WHERE id = {i}")
        stmts.append("COMMIT")
        cur.execute(";\n".join(stmts))


def decoded_payloads(table, tx):
    out = ["BEGIN"]
    for op, i in tx:
        if op == "D":
            out.append(f"table public.{table}: DELETE: id[integer]:{i}")
        else:
            kind = "INSERT" if op == "I" else "UPDATE"
            quoted = value(op, i).replace("'", "''")
            out.append(f"table public.{table}: {kind}: id[integer]:{i} v[text]:'{quoted}'")
    out.append("COMMIT")
    return out


# ---------------------------------------------------------------------------
# Connections


@pytest.mark.parametrize("factory, kind, params", [
    (LogicalReplicationConnection, REPLICATION_LOGICAL, ["replication=database"]),
    (PhysicalReplicationConnection, REPLICATION_PHYSICAL, ["replication=true",
                                                           "dbname=replication"]),
])
def test_replication_connections(repl_dsn, factory, kind, params):
    conn = tolvar2.connect(repl_dsn, connection_factory=factory)
    try:
        assert conn.replication_type == kind
        assert isinstance(conn, extensions.ReplicationConnection)
        for p in params:
            assert p in conn.dsn.split()
        # The logical kind keeps the database of the dsn.
        assert ("dbname=tolvar_test" in conn.dsn.split()) == (kind == REPLICATION_LOGICAL)
        assert repr(conn).startswith("<ReplicationConnection object at ")
        assert repr(conn).endswith(f"dsn: '{conn.dsn}', closed: 0>")
        cur = conn.cursor()
        assert type(cur) is ReplicationCursor
        assert repr(cur).startswith("<ReplicationCursor object at ") and repr(cur).endswith(
            "closed: 0>")
        # The server sees a replication session of that kind.
        cur.execute("IDENTIFY_SYSTEM")
        systemid, timeline, xlogpos, dbname = cur.fetchone()
        assert timeline >= 1 and parse_lsn(xlogpos) > 0
        assert dbname == ("tolvar_test" if kind == REPLICATION_LOGICAL else None)
    finally:
        conn.close()


@pytest.mark.parametrize("kind", [1, 0, -1, REPLICATION_LOGICAL + 1, None])
def test_invalid_replication_type_fails_before_connecting(kind):
    # Nothing listens on port 1: connecting would raise OperationalError.
    kwargs = {} if kind is None else {"replication_type": kind}
    with pytest.raises(TypeError, match="replication_type must be either REPLICATION_PHYSICAL "
                                        "or REPLICATION_LOGICAL"):
        extensions.ReplicationConnection("host=127.0.0.1 port=1", **kwargs)


@pytest.mark.parametrize("name", ["autocommit", "isolation_level", "set_session",
                                  "set_isolation_level", "reset"])
def test_session_characteristics_are_hidden(lconn, name):
    with pytest.raises(AttributeError):
        getattr(lconn, name)
    with pytest.raises(AttributeError):
        setattr(lconn, name, True)


def test_replication_connection_autocommits(lconn, admin, table):
    lconn.cursor().execute(f"INSERT INTO {table} VALUES (1, 'x')")
    assert run(admin, f"SELECT v FROM {table}") == [("x",)]


# ---------------------------------------------------------------------------
# Logical replication end to end


def test_test_decoding_every_change_once_in_commit_order_ack_and_resume(
        lconn, admin, table, slot, repl_dsn):
    name = slot()
    cur = lconn.cursor()
    cur.create_replication_slot(name, output_plugin="test_decoding")
    assert cur.fetchone()[0] == name
    txs = change_transactions()
    apply_changes(admin, table, txs)
    expected = [decoded_payloads(table, tx) for tx in txs]
    assert sum(len(tx) for tx in txs) == 10000

    options = [("include-xids", False), ("skip-empty-xacts", True)]
    cur.start_replication(name, options=options, decode=True)
    got, acked = [], []

    def consume(msg):
        got.append(msg.payload)
        if msg.payload == "COMMIT" and got.count("COMMIT") == 50:
            msg.cursor.send_feedback(flush_lsn=msg.data_start, force=True)
            acked.append(msg.data_start)
            raise StopReplication

    with deadline(180):
        assert cur.consume_stream(consume) is None
    assert got == [p for tx in expected[:50] for p in tx]

    # The server takes the acknowledged position for the slot.
    wait_for("the acknowledgement", lambda: parse_lsn(slot_row(admin, name)[1]) == acked[0])

    # The slot is released once the stream ends (the next command ends it).
    cur.execute("IDENTIFY_SYSTEM")
    wait_for("the slot to be released", lambda: slot_row(admin, name)[0] is False)

    # A new stream from the slot resumes after the acknowledged position. A
    # new session: the server ends a second logical stream of a session at
    # once.
    with contextlib.closing(tolvar2.connect(
            repl_dsn, connection_factory=LogicalReplicationConnection)) as again:
        cur = again.cursor()
        cur.start_replication(name, options=dict(options), decode=True)
        rest = [m.payload for m in pump(
            cur, lambda msgs: sum(m.payload == "COMMIT" for m in msgs) == 50, timeout=180)]
    assert rest == [p for tx in expected[50:] for p in tx]


def test_decode_is_read_as_its_lowest_bit(lconn, admin, table, slot, repl_dsn):
    name = slot()
    lconn.cursor().create_replication_slot(name, output_plugin="test_decoding")
    run(admin, f"INSERT INTO {table} VALUES (1, 'ü字')")
    change = f"table public.{table}: INSERT: id[integer]:1 v[text]:'ü字'"
    options = {"include-xids": False}
    # Nothing is acknowledged: every stream replays the same transaction.
    # A new session each time: the server ends a second logical stream of a
    # session at once.
    for decode, payload in [(False, change.encode()), (True, change), (0, change.encode()),
                            (1, change), (2, change.encode()), (3, change),
                            (-2, change.encode()), (-1, change)]:
        with contextlib.closing(tolvar2.connect(
                repl_dsn, connection_factory=LogicalReplicationConnection)) as c:
            cur = c.cursor()
            cur.start_replication(name, options=options, decode=decode)
            got = [m.payload for m in pump(cur, lambda msgs: len(msgs) == 3)]
        assert got[1] == payload, decode
        assert type(got[0]) is type(got[2]) is type(payload), decode


def parse_pgoutput(payload):
    """A pgoutput (protocol 1) message as a tuple: ('B',), ('C',),
    ('R', name), ('I'|'U', id, v) or ('D', id)."""
    kind = payload[:1].decode()
    if kind in "BC":
        return (kind,)
    if kind == "R":
        _oid, = struct.unpack("!I", payload[1:5])
        ns, name = payload[5:].split(b"\x00")[:2]
        return ("R", name.decode())
    if kind in "IUD":
        pos = 5
        marker = payload[pos:pos + 1]
        pos += 1
        if kind == "U" and marker in (b"K", b"O"):
            pos = skip_tuple(payload, pos) + 1
        values, pos = read_tuple(payload, pos)
        if kind == "D":
            return ("D", int(values[0]))
        return (kind, int(values[0]), values[1])
    raise AssertionError(f"unexpected pgoutput message {payload[:1]!r}")


def read_tuple(payload, pos):
    ncols, = struct.unpack("!h", payload[pos:pos + 2])
    pos += 2
    values = []
    for _ in range(ncols):
        kind = payload[pos:pos + 1]
        pos += 1
        if kind == b"t":
            size, = struct.unpack("!i", payload[pos:pos + 4])
            values.append(payload[pos + 4:pos + 4 + size].decode())
            pos += 4 + size
        else:
            values.append(None)
    return values, pos


def skip_tuple(payload, pos):
    return read_tuple(payload, pos)[1]


def test_pgoutput_changes_made_while_streaming(lconn, admin, table, slot, repl_dsn):
    publication = f"pub ü'{table}"
    run(admin, f'CREATE PUBLICATION "{publication}" FOR TABLE {table}')
    try:
        name = slot()
        cur = lconn.cursor()
        cur.create_replication_slot(name, output_plugin="pgoutput")
        # The publication name is a quoted identifier inside an option value
        # that itself holds a quote and non-ASCII characters.
        publication_names = '"' + publication.replace('"', '""') + '"'
        cur.start_replication(name, options={"proto_version": 1,
                                             "publication_names": publication_names})
        txs = change_transactions()
        failure = []

        def writer():
            try:
                with contextlib.closing(tolvar2.connect(repl_dsn)) as c:
                    c.autocommit = True
                    apply_changes(c, table, txs)
            except Exception as e:  # reported below
                failure.append(e)

        got = []

        def consume(msg):
            assert isinstance(msg.payload, bytes) and msg.data_size == len(msg.payload)
            parsed = parse_pgoutput(msg.payload)
            if parsed[0] != "R":
                got.append(parsed)
            if got.count(("C",)) == len(txs):
                raise StopReplication

        t = threading.Thread(target=writer)
        t.start()
        try:
            with deadline(240):
                cur.consume_stream(consume)
        finally:
            t.join(240)
        assert not failure
        # Transactions of other sessions carry nothing of the publication.
        got = [m for i, m in enumerate(got)
               if not (m == ("B",) and got[i + 1:i + 2] == [("C",)])
               and not (m == ("C",) and got[i - 1:i] == [("B",)])]
        expected = []
        for tx in txs:
            expected.append(("B",))
            for op, i in tx:
                expected.append((op, i) if op == "D" else (op, i, value(op, i)))
            expected.append(("C",))
        assert got == expected
    finally:
        run(admin, f'DROP PUBLICATION IF EXISTS "{publication}"')


def test_physical_replication_receives_new_wal(repl_dsn, admin, slot, table):
    conn = tolvar2.connect(repl_dsn, connection_factory=PhysicalReplicationConnection)
    try:
        cur = conn.cursor()
        name = slot()
        cur.create_replication_slot(name)
        cur.execute("IDENTIFY_SYSTEM")
        _sysid, timeline, xlogpos, _db = cur.fetchone()
        cur.start_replication(slot_name=name, start_lsn=xlogpos, timeline=timeline)
        msgs = pump(cur, lambda m: cur.wal_end > 0 or m, timeout=60)
        before = cur.wal_end

        # Committed with a flush, so that the server can send it at once.
        run(admin, "SET synchronous_commit TO on")
        run(admin, f"INSERT INTO {table} SELECT g, repeat('x', 100) FROM generate_series(1, 2000) g")
        target = parse_lsn(run(admin, "SELECT pg_current_wal_flush_lsn()::text")[0][0])
        msgs += pump(cur, lambda m: m and m[-1].data_start + m[-1].data_size >= target,
                     timeout=60)
        assert cur.wal_end >= target > before
        # The WAL arrives in one piece, from where it was asked for.
        assert msgs[0].data_start == parse_lsn(xlogpos)
        for prev, nxt in zip(msgs, msgs[1:]):
            assert nxt.data_start == prev.data_start + prev.data_size
            assert nxt.wal_end >= prev.wal_end
    finally:
        conn.close()


@pytest.mark.parametrize("status_interval", [1, 60], ids=["periodic-feedback", "keepalive-replies"])
def test_idle_stream_stays_alive(repl_dsn, admin, table, slot, status_interval):
    app = unique("tv_idle")
    # The server ends a stream that stays silent for 3 s.
    conn = tolvar2.connect(repl_dsn, connection_factory=LogicalReplicationConnection,
                           options="-c wal_sender_timeout=3s", application_name=app)
    try:
        cur = conn.cursor()
        cur.execute("SHOW wal_sender_timeout")
        assert cur.fetchone() == ("3s",)
        name = slot()
        cur.create_replication_slot(name, output_plugin="test_decoding")
        cur.start_replication(name, options={"skip-empty-xacts": 1},
                              status_interval=status_interval, decode=True)
        pid = walsender_pid(admin, app)
        stamps = set()
        end = time.monotonic() + 5
        while time.monotonic() < end:
            cur.read_message()  # nothing changes in the tables meanwhile
            stamps.add(cur.feedback_timestamp)
            wait_readable(cur, 0.1)
        assert len(stamps) >= 3, "feedback stopped while the stream was idle"
        assert cur.io_timestamp >= min(stamps)
        # Still the same stream: a change made now arrives.
        run(admin, f"INSERT INTO {table} VALUES (1, 'alive')")
        msgs = pump(cur, lambda m: any("alive" in x.payload for x in m))
        assert any("alive" in m.payload for m in msgs)
        assert walsender_pid(admin, app) == pid
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# Ends of a stream


def start_stream(conn, admin, slot, table, changes=1):
    cur = conn.cursor()
    name = slot()
    cur.create_replication_slot(name, output_plugin="test_decoding")
    for i in range(changes):
        run(admin, f"INSERT INTO {table} VALUES ({i}, 'x')")
    cur.start_replication(name)
    return cur, name


def start_stream_async(conn, slot, **kwargs):
    """Connects, creates a test_decoding slot and starts streaming from it, all
    without blocking (poll() and select()); returns the cursor."""
    poll_until_ok(conn)
    cur = conn.cursor()
    name = slot()
    cur.create_replication_slot(name, output_plugin="test_decoding")
    poll_until_ok(conn)
    assert cur.fetchone()[0] == name
    cur.start_replication(name, **kwargs)
    poll_until_ok(conn)
    return cur


@pytest.mark.parametrize("raised", [StopReplication, KeyError, tolvar2.DataError])
def test_consumer_exception_ends_the_loop_and_the_slot_can_be_dropped(
        lconn, admin, table, slot, raised):
    cur, name = start_stream(lconn, admin, slot, table)
    seen = []

    def consume(msg):
        seen.append(msg)
        raise raised("consumer says stop")

    with deadline(30):
        if raised is StopReplication:
            assert cur.consume_stream(consume) is None
        else:
            with pytest.raises(raised, match="consumer says stop"):
                cur.consume_stream(consume)
    assert len(seen) == 1 and seen[0].payload.startswith(b"BEGIN")
    assert slot_row(admin, name)[0] is True
    # The stream still open on the connection ends before the command.
    cur.drop_replication_slot(name)
    assert slot_row(admin, name) is None
    cur.execute("IDENTIFY_SYSTEM")
    assert cur.fetchone()[3] == "tolvar_test"
    assert lconn.closed == 0


@pytest.mark.sanitize
@pytest.mark.parametrize("reader", ["consume_stream", "read_message", "read_message-async"])
def test_terminated_walsender_raises_operational_error(repl_dsn, admin, table, slot, reader):
    app = unique("tv_term")
    asynchronous = reader.endswith("async")
    conn = tolvar2.connect(repl_dsn, connection_factory=LogicalReplicationConnection,
                           application_name=app, async_=asynchronous)
    try:
        if asynchronous:
            cur = start_stream_async(conn, slot)
        else:
            cur, _ = start_stream(conn, admin, slot, table, changes=0)
        pid = walsender_pid(admin, app)
        if reader == "consume_stream":
            killer = threading.Timer(0.5, run, (admin, "SELECT pg_terminate_backend(%s)", (pid,)))
            killer.start()
            try:
                with deadline(20), pytest.raises(tolvar2.OperationalError):
                    cur.consume_stream(lambda msg: None, keepalive_interval=1)
            finally:
                killer.join()
        else:
            run(admin, "SELECT pg_terminate_backend(%s, 10000)", (pid,))
            with pytest.raises(tolvar2.OperationalError):
                pump(cur, lambda msgs: False, timeout=20)
        assert conn.closed == 2
    finally:
        conn.close()


@pytest.mark.sanitize
def test_stopped_server_raises_operational_error(require_local_server):
    require_local_server("starts and stops a server of its own")
    srv = PgServer()
    try:
        srv.start()
        conn = tolvar2.connect(srv.dsn, connection_factory=LogicalReplicationConnection)
        cur = conn.cursor()
        cur.create_replication_slot("tv_stopped", output_plugin="test_decoding")
        cur.start_replication("tv_stopped")
        stopper = threading.Timer(0.5, srv.stop)
        stopper.start()
        try:
            with deadline(90), pytest.raises(tolvar2.OperationalError):
                cur.consume_stream(lambda msg: None, keepalive_interval=1)
        finally:
            stopper.join()
        assert conn.closed == 2
        conn.close()
    finally:
        srv.stop()


@pytest.mark.parametrize("how", ["plain-cursor", "plain-connection", "plain-cursor-async"])
def test_stream_started_outside_a_replication_cursor_is_ended(repl_dsn, admin, slot, how):
    name = slot()
    run(admin, "SELECT pg_create_logical_replication_slot(%s, 'test_decoding')", (name,))
    asynchronous = how.endswith("async")
    if how.startswith("plain-cursor"):
        conn = tolvar2.connect(repl_dsn, connection_factory=LogicalReplicationConnection,
                               async_=asynchronous)
        if asynchronous:
            poll_until_ok(conn)
        cur = conn.cursor(cursor_factory=extensions.cursor)
    else:
        conn = tolvar2.connect(repl_dsn, replication="database")
        conn.autocommit = True
        cur = conn.cursor()
    try:
        with pytest.raises(tolvar2.ProgrammingError, match="replication cursor"):
            cur.execute(f"START_REPLICATION SLOT {name} LOGICAL 0/0")
            if asynchronous:
                poll_until_ok(conn)
        assert conn.closed == 0
        cur.execute("SELECT 42")
        if asynchronous:
            poll_until_ok(conn)
        assert cur.fetchone() == (42,)
        wait_for("the slot to be released", lambda: slot_row(admin, name)[0] is False)
    finally:
        conn.close()


def test_a_command_ends_the_open_stream(lconn, admin, table, slot):
    cur, name = start_stream(lconn, admin, slot, table)
    pump(cur, lambda msgs: len(msgs) >= 1)
    other = lconn.cursor()
    other.execute("IDENTIFY_SYSTEM")
    assert other.fetchone()[3] == "tolvar_test"
    wait_for("the slot to be released", lambda: slot_row(admin, name)[0] is False)
    with pytest.raises(tolvar2.ProgrammingError,
                       match="read_message: not replicating, call start_replication first"):
        cur.read_message()
    with pytest.raises(tolvar2.ProgrammingError, match="not replicating"):
        cur.send_feedback(force=True)


@pytest.mark.sanitize
def test_command_from_another_thread_during_consume_stream(lconn, admin, table, slot):
    cur, name = start_stream(lconn, admin, slot, table, changes=0)
    result = {}

    def other():
        time.sleep(0.5)
        try:
            c = lconn.cursor()
            c.execute("IDENTIFY_SYSTEM")
            result["row"] = c.fetchone()
        except Exception as e:  # examined below
            result["exc"] = e

    t = threading.Thread(target=other)
    t.start()
    try:
        with deadline(30), pytest.raises(tolvar2.ProgrammingError, match="not replicating"):
            cur.consume_stream(lambda msg: None, keepalive_interval=1)
    finally:
        t.join(30)
    assert result.get("row", [None] * 4)[3] == "tolvar_test", result
    assert lconn.closed == 0


# ---------------------------------------------------------------------------
# Building the replication commands


@pytest.mark.parametrize("name", ["we'ird", "with space", "ünï字", "UPPER", "semi;colon",
                                  "x\\y"])
def test_slot_names_reach_the_server_intact(lconn, name):
    cur = lconn.cursor()
    with pytest.raises(errors.InvalidName) as ei:
        cur.create_replication_slot(name, output_plugin="test_decoding")
    assert f'replication slot name "{name}" contains invalid character' in str(ei.value)
    cur.execute("IDENTIFY_SYSTEM")  # the connection is fine


@pytest.mark.parametrize("name, value, shown", [
    ("it's", "x", "x"),
    ("a b", "it's", "it's"),
    ("q", 'dou"ble', 'dou"ble'),
    ("ünï", "字 ü", "字 ü"),
    ("sp ace", "back\\slash", "back\\slash"),
    ("semi;", "')--", "')--"),
    ("flag", None, "(null)"),
    ("n", 42, "42"),
    ("b", True, "true"),
])
def test_option_names_and_values_reach_the_plugin_intact(lconn, admin, slot, name, value, shown):
    cur = lconn.cursor()
    slot_name = slot()
    cur.create_replication_slot(slot_name, output_plugin="test_decoding")
    with pytest.raises(errors.InvalidParameterValue) as ei:
        cur.start_replication(slot_name, options={name: value})
    assert f'option "{name}" = "{shown}" is unknown' in str(ei.value)
    assert slot_row(admin, slot_name)[0] is False
    cur.execute("IDENTIFY_SYSTEM")


def idle_script(stream):
    stream.wait_for_client_end()


@pytest.mark.parametrize("physical, kwargs, command", [
    (False, dict(slot_name="s"), 'START_REPLICATION SLOT "s" LOGICAL 0/0'),
    (False, dict(slot_name="s", start_lsn="16/b374d848"),
     'START_REPLICATION SLOT "s" LOGICAL 16/B374D848'),
    (False, dict(slot_name="s", start_lsn=0x16B374D848),
     'START_REPLICATION SLOT "s" LOGICAL 16/B374D848'),
    (False, dict(slot_name="S'x", options=[("a", 1), ("b'", "it's"), ("c", None),
                                           ("d", False)]),
     'START_REPLICATION SLOT "S\'x" LOGICAL 0/0 ("a" \'1\', "b\'" \'it\'\'s\', "c", '
     '"d" \'false\')'),
    (False, dict(slot_name="s", options={}), 'START_REPLICATION SLOT "s" LOGICAL 0/0'),
    (True, dict(), "START_REPLICATION PHYSICAL 0/0"),
    (True, dict(slot_name="p", start_lsn="0/1000000", timeline=3),
     'START_REPLICATION SLOT "p" PHYSICAL 0/1000000 TIMELINE 3'),
    (False, dict(slot_type=REPLICATION_PHYSICAL, start_lsn=2 ** 64 - 1),
     "START_REPLICATION PHYSICAL FFFFFFFF/FFFFFFFF"),
])
def test_start_replication_commands(physical, kwargs, command):
    with FakeWalSender(idle_script) as srv:
        factory = PhysicalReplicationConnection if physical else LogicalReplicationConnection
        conn = factory(srv.dsn)
        try:
            cur = conn.cursor()
            cur.start_replication(**kwargs)
            assert srv.queries == [command]
            assert cur.query == command.encode()
        finally:
            conn.close()


@pytest.mark.parametrize("physical, call, exc, match", [
    (False, lambda c: c.start_replication(), tolvar2.ProgrammingError,
     "slot name is required for logical replication"),
    (False, lambda c: c.start_replication("s", timeline=1), tolvar2.ProgrammingError,
     "cannot specify timeline for logical replication"),
    (False, lambda c: c.start_replication("s", slot_type=REPLICATION_PHYSICAL,
                                          options={"a": 1}),
     tolvar2.ProgrammingError, "cannot specify output plugin options for physical replication"),
    (True, lambda c: c.start_replication("s", slot_type=REPLICATION_LOGICAL),
     tolvar2.ProgrammingError, "cannot start logical replication over physical"),
    (False, lambda c: c.start_replication("s", slot_type=3), tolvar2.ProgrammingError,
     "unrecognized replication type"),
    (False, lambda c: c.start_replication("s", start_lsn="1/2/3"), ValueError, "invalid LSN"),
    (False, lambda c: c.start_replication("s", start_lsn=-1), ValueError, "between 0 and"),
    (False, lambda c: c.start_replication("s", start_lsn=1.5), TypeError, "an LSN must be"),
    (False, lambda c: c.start_replication("s", timeline=-1), ValueError, "timeline"),
    (False, lambda c: c.start_replication("s", timeline="1"), TypeError, "timeline"),
    (False, lambda c: c.start_replication("s", options={"a": b"x"}), TypeError, "bytes"),
    (False, lambda c: c.start_replication("s", options=["a"]), TypeError, "pairs"),
    (False, lambda c: c.start_replication("s\x00x"), ValueError, "NUL"),
    (False, lambda c: c.start_replication(b"s"), TypeError, "must be a str"),
    (False, lambda c: c.start_replication('a"b'), ValueError, "double quotes"),
    (False, lambda c: c.start_replication("s", options={'a"': 1}), ValueError, "double quotes"),
    (False, lambda c: c.drop_replication_slot('x" PHYSICAL'), ValueError, "double quotes"),
    (False, lambda c: c.start_replication("s", options={"a": "x\x00"}), ValueError, "NUL"),
    (False, lambda c: c.create_replication_slot("s"), tolvar2.ProgrammingError,
     "output plugin name is required"),
    (False, lambda c: c.create_replication_slot("s", REPLICATION_PHYSICAL, "test_decoding"),
     tolvar2.ProgrammingError, "cannot specify output plugin name"),
    (True, lambda c: c.create_replication_slot("s", REPLICATION_LOGICAL, "test_decoding"),
     tolvar2.ProgrammingError, "cannot create logical replication slot over physical"),
    (False, lambda c: c.start_replication_expert("START_REPLICATION\x00 x"), ValueError, "NUL"),
    (False, lambda c: c.start_replication_expert("x", status_interval=0.5),
     tolvar2.ProgrammingError, r"status_interval must be >= 1 \(sec\)"),
    (False, lambda c: c.start_replication_expert("x", status_interval=float("nan")),
     tolvar2.ProgrammingError, r"status_interval must be >= 1 \(sec\)"),
    (False, lambda c: c.start_replication_expert(""), tolvar2.ProgrammingError,
     "can't execute an empty query"),
])
def test_invalid_replication_requests_send_nothing(physical, call, exc, match):
    def script(stream):
        # The next thing the client says is goodbye.
        assert stream.read_message(timeout=30)[0] == b"X"

    with FakeWalSender(script, expect_query=False) as srv:
        factory = PhysicalReplicationConnection if physical else LogicalReplicationConnection
        conn = factory(srv.dsn)
        try:
            cur = conn.cursor()
            with pytest.raises(exc, match=match):
                call(cur)
            assert cur.query is None
        finally:
            conn.close()
    assert srv.queries == []


@pytest.mark.parametrize("text, lsn", [
    ("0/0", 0), ("16/B374D848", 0x16B374D848), ("16/b374d848", 0x16B374D848),
    ("FFFFFFFF/FFFFFFFF", 2 ** 64 - 1), ("0/1", 1), ("1/0", 1 << 32),
])
def test_lsn_text_form(text, lsn):
    assert parse_lsn(text) == lsn
    assert parse_lsn(lsn) == lsn
    assert format_lsn(lsn) == text.upper()
    assert format_lsn(text) == text.upper()


@pytest.mark.parametrize("bad, exc", [
    ("", ValueError), ("1", ValueError), ("1/", ValueError), ("/1", ValueError),
    ("g/0", ValueError), ("123456789/0", ValueError), ("1/2/3", ValueError), (" 1/2", ValueError),
    ("+1/2", ValueError), (-1, ValueError), (2 ** 64, ValueError), (1.5, TypeError),
    (None, TypeError), (True, TypeError), (b"0/0", TypeError),
])
def test_invalid_lsns(bad, exc):
    with pytest.raises(exc):
        parse_lsn(bad)


# ---------------------------------------------------------------------------
# The wire format, against the scripted walsender


@contextlib.contextmanager
def fake_stream(script, decode=False, status_interval=60, physical=False, async_=False,
                recv_buffer=None):
    with FakeWalSender(script, recv_buffer=recv_buffer) as srv:
        factory = PhysicalReplicationConnection if physical else LogicalReplicationConnection
        conn = factory(srv.dsn, async_=async_)
        try:
            if async_:
                poll_until_ok(conn)
            cur = conn.cursor()
            cur.start_replication_expert("START_REPLICATION SLOT fake LOGICAL 0/0",
                                         decode=decode, status_interval=status_interval)
            if async_:
                poll_until_ok(conn)
            yield srv, cur
        finally:
            conn.close()


def sending(*messages):
    """A script that sends `messages` once the client's first feedback has come."""
    def script(stream):
        stream.expect_feedback()
        for m in messages:
            stream.send_copy(m)
        stream.wait_for_client_end()
    return script


@pytest.mark.sanitize
@pytest.mark.parametrize("message, error", [
    (xlogdata(1, 1, 0, b"")[:25], "data message header too small"),
    (b"w", "data message header too small"),
    (keepalive(1)[:17], "keepalive message header too small"),
    (b"k", "keepalive message header too small"),
    (b"x" + bytes(40), "unrecognized replication message type"),
    (b"\x00", "unrecognized replication message type"),
])
@pytest.mark.parametrize("reader", ["read_message", "consume_stream"])
def test_malformed_messages(message, error, reader):
    with fake_stream(sending(xlogdata(8, 8, 0, b"ok"), message)) as (srv, cur):
        if reader == "read_message":
            assert pump(cur, lambda m: m)[0].payload == b"ok"
            with pytest.raises(tolvar2.OperationalError, match=error) as ei:
                pump(cur, lambda m: False, timeout=15)
        else:
            seen = []
            with deadline(15), pytest.raises(tolvar2.OperationalError, match=error) as ei:
                cur.consume_stream(lambda msg: seen.append(msg.payload))
            assert seen == [b"ok"]
        assert ei.value.cursor is cur
        assert cur.connection.closed == 0


@pytest.mark.sanitize
def test_smallest_messages_are_accepted():
    script = sending(keepalive(5)[:18], xlogdata(7, 9, 0, b"z"), keepalive(11))
    with fake_stream(script) as (srv, cur):
        msg = pump(cur, lambda m: m)[0]
        assert (msg.payload, msg.data_size, msg.data_start, msg.wal_end) == (b"z", 1, 7, 9)
        wait_for("the last keepalive", lambda: cur.read_message() is None and cur.wal_end == 11,
                 timeout=15)


@pytest.mark.parametrize("data_start, wal_end, send_time, shown, when", [
    ((1 << 32) | 0xA0, 0xA0, 0, "data_start: 1/a0; wal_end: 0/a0; send_time: 0", 0),
    (0, (0xDEAD << 32) | 0xBEEF, 1000000, "data_start: 0/0; wal_end: dead/beef; send_time: 1000000",
     1),
    (2 ** 64 - 1, 2 ** 64 - 1, -1000000,
     "data_start: ffffffff/ffffffff; wal_end: ffffffff/ffffffff; send_time: -1000000", -1),
])
def test_message_fields(data_start, wal_end, send_time, shown, when):
    with fake_stream(sending(xlogdata(data_start, wal_end, send_time, b"abc"))) as (srv, cur):
        msg = pump(cur, lambda m: m)[0]
        assert msg.cursor is cur
        assert (msg.data_start, msg.wal_end, msg.data_size) == (data_start, wal_end, 3)
        assert repr(msg).startswith("<ReplicationMessage object at ")
        assert repr(msg).endswith(f"; data_size: 3; {shown}>")
        assert msg.send_time == datetime.datetime.fromtimestamp(946684800 + when)
        assert cur.wal_end == wal_end


@pytest.mark.parametrize("decode, payload", [(False, "ü字x".encode()), (True, "ü字x")])
def test_payload_decoding(decode, payload):
    with fake_stream(sending(xlogdata(1, 1, 0, "ü字x".encode())), decode=decode) as (srv, cur):
        msg = pump(cur, lambda m: m)[0]
        assert msg.payload == payload and type(msg.payload) is type(payload)
        assert msg.data_size == 6


def test_keepalive_asking_for_a_reply_is_answered_at_once():
    done = threading.Event()
    seen = {}

    def script(stream):
        first = stream.expect_feedback()
        stream.send_copy(keepalive(0x500, reply=True))
        seen["answer"] = stream.expect_feedback(timeout=15)
        seen["first"] = first
        done.set()
        stream.wait_for_client_end()

    # A minute between periodic updates: only the request explains an answer.
    with fake_stream(script, status_interval=60) as (srv, cur):
        pump(cur, lambda m: done.is_set())
    answer = seen["answer"]
    assert answer.reply is False
    assert answer.client_time - seen["first"].client_time < 30 * 1000000
    assert abs(answer.client_time / 1e6 - time.time()) < 60


@pytest.mark.parametrize("ack, flush", [
    (0x100, 0x500),   # everything received is confirmed: the position moves on
    (0x180, 0x500),
    (0x80, 0x80),     # the last data message is not confirmed yet
    (0x600, 0x600),   # confirmed beyond the server's end already
    (None, 0),
])
def test_keepalive_moves_the_confirmed_position(ack, flush):
    acked = threading.Event()
    done = threading.Event()
    seen = {}

    def script(stream):
        stream.expect_feedback()
        stream.send_copy(xlogdata(0x100, 0x100, 0, b"a"))
        acked.wait(15)
        stream.send_copy(keepalive(0x500, reply=True))
        seen["feedback"] = stream.expect_feedback(timeout=15)
        done.set()
        stream.wait_for_client_end()

    with fake_stream(script) as (srv, cur):
        pump(cur, lambda m: m)
        if ack is not None:
            cur.send_feedback(flush_lsn=ack)
        acked.set()
        pump(cur, lambda m: done.is_set())
    assert seen["feedback"].flush_lsn == flush


@pytest.mark.parametrize("calls, expected", [
    ([dict(flush_lsn=100, force=True)], [(0, 100, 0, False)]),
    ([dict(flush_lsn=100), dict(flush_lsn=50, force=True)], [(0, 100, 0, False)]),
    ([dict(write_lsn="1/A0", apply_lsn=7, reply=True)], [(0x1000000A0, 0, 7, True)]),
    ([dict(write_lsn=9, force=True), dict(write_lsn=3, apply_lsn="0/10", flush_lsn=4,
                                          force=True)],
     [(9, 0, 0, False), (9, 4, 16, False)]),
    ([dict(), dict(flush_lsn=5)], []),
])
def test_send_feedback(calls, expected):
    done = threading.Event()

    def script(stream):
        stream.expect_feedback()
        for _ in expected:
            stream.expect_feedback(timeout=15)
        assert stream.no_feedback_for(1.0)
        done.set()
        stream.wait_for_client_end()

    with fake_stream(script) as (srv, cur):
        assert cur.read_message() is None  # sends the first update
        for kwargs in calls:
            assert cur.send_feedback(**kwargs) is None
        assert done.wait(30)
    assert [fb[:3] + (fb.reply,) for fb in srv.feedback[1:]] == expected


@pytest.mark.parametrize("kwargs, exc", [
    (dict(flush_lsn=-1), ValueError),
    (dict(flush_lsn=2 ** 64), ValueError),
    (dict(write_lsn="nope"), ValueError),
    (dict(apply_lsn=1.0), TypeError),
    (dict(flush_lsn=None), TypeError),
])
def test_send_feedback_rejects_bad_positions(kwargs, exc):
    done = threading.Event()

    def script(stream):
        stream.expect_feedback()
        assert stream.no_feedback_for(1.0)
        done.set()
        stream.wait_for_client_end()

    with fake_stream(script) as (srv, cur):
        assert cur.read_message() is None
        with pytest.raises(exc):
            cur.send_feedback(force=True, **kwargs)
        assert done.wait(30)


@pytest.mark.parametrize("reader", ["read_message", "read_message-async", "consume_stream"])
def test_server_ends_the_stream(reader):
    def script(stream):
        stream.expect_feedback()
        stream.send_copy(xlogdata(1, 1, 0, b"last"))
        stream.end_copy()
        stream.wait_for_client_end()

    with fake_stream(script, async_=reader.endswith("async")) as (srv, cur):
        if reader.startswith("read_message"):
            msgs = pump(cur, lambda m: m)
            # None from now on: the stream is over, and then it is not there.
            end = time.monotonic() + 15
            with pytest.raises(tolvar2.ProgrammingError, match="not replicating"):
                while time.monotonic() < end:
                    assert cur.read_message() is None
                    wait_readable(cur, 0.1)
        else:
            msgs = []
            with deadline(15):
                assert cur.consume_stream(msgs.append) is None
        assert [m.payload for m in msgs] == [b"last"]
        assert cur.connection.closed == 0
        with pytest.raises(tolvar2.ProgrammingError, match="not replicating"):
            if reader.endswith("async"):
                cur.send_feedback(force=True)
            else:
                cur.consume_stream(msgs.append)


@pytest.mark.sanitize
@pytest.mark.parametrize("ending, exc, closed", [
    (lambda s: s.send_error("57P01", "terminating connection due to administrator command"),
     errors.AdminShutdown, 2),
    (lambda s: s.send_error("XX000", "boom", "ERROR"), errors.InternalError_, 0),
    (lambda s: s.hang_up(), tolvar2.OperationalError, 2),
])
@pytest.mark.parametrize("reader", ["read_message", "read_message-async", "consume_stream"])
def test_stream_failures(ending, exc, closed, reader):
    def script(stream):
        stream.expect_feedback()
        stream.send_copy(xlogdata(1, 1, 0, b"x"))
        ending(stream)
        stream.wait_for_client_end()

    with fake_stream(script, async_=reader.endswith("async")) as (srv, cur):
        with pytest.raises(exc) as ei:
            if reader.startswith("read_message"):
                pump(cur, lambda m: False, timeout=15)
            else:
                with deadline(15):
                    cur.consume_stream(lambda msg: None)
        assert ei.value.cursor is cur
        assert cur.connection.closed == closed


# ---------------------------------------------------------------------------
# Asynchronous connections and wait callbacks


@pytest.mark.parametrize("spelling", ["async_", "async"])
def test_asynchronous_logical_round_trip(repl_dsn, admin, table, slot, spelling):
    conn = LogicalReplicationConnection(repl_dsn, **{spelling: True})
    try:
        assert conn.async_ == 1
        poll_until_ok(conn)
        cur = conn.cursor()
        assert isinstance(cur, ReplicationCursor)
        name = slot()
        cur.create_replication_slot(name, output_plugin="test_decoding")
        poll_until_ok(conn)
        assert cur.fetchone()[0] == name
        cur.start_replication(name, options={"include-xids": False, "skip-empty-xacts": True},
                              decode=True)
        # Only sent: the stream is there once poll() has completed the command.
        with pytest.raises(tolvar2.ProgrammingError,
                           match="read_message cannot be used while an asynchronous query"):
            cur.read_message()
        poll_until_ok(conn)

        txs = change_transactions(n_blocks=4, block=10)
        commits = lambda n: lambda msgs: sum(m.payload == "COMMIT" for m in msgs) == n  # noqa: E731
        apply_changes(admin, table, txs[:4])
        msgs = pump(cur, commits(4))
        # poll() in the middle of the stream reads without disturbing it.
        assert conn.poll() == extensions.POLL_OK
        apply_changes(admin, table, txs[4:])
        msgs += pump(cur, commits(4))
        assert [m.payload for m in msgs] == [p for tx in txs for p in decoded_payloads(table, tx)]

        last = msgs[-1].data_start
        assert parse_lsn(slot_row(admin, name)[1]) < last
        assert cur.send_feedback(flush_lsn=last, force=True) is None
        wait_for("the acknowledgement", lambda: (
            cur.read_message(), parse_lsn(slot_row(admin, name)[1]) >= last)[1])
        assert cur.feedback_timestamp > datetime.datetime.fromtimestamp(0)

        # Ending the stream would mean waiting for the server: refused, and
        # the connection is left as it was.
        with pytest.raises(tolvar2.ProgrammingError, match="replication stream is open"):
            cur.execute("IDENTIFY_SYSTEM")
        assert conn.closed == 0
        assert cur.read_message() is None
    finally:
        conn.close()


@pytest.mark.sanitize
def test_feedback_the_socket_cannot_take_yet_is_sent_later():
    n = 3000
    stalled, resume, done = threading.Event(), threading.Event(), threading.Event()

    def script(stream):
        stream.expect_feedback()
        stalled.set()
        # Not reading meanwhile: the client's socket fills up.
        resume.wait(30)
        while stream.expect_feedback(timeout=15).write_lsn < n:
            pass
        done.set()
        stream.wait_for_client_end()

    with fake_stream(script, async_=True, recv_buffer=4096) as (srv, cur):
        with socket.socket(fileno=os.dup(cur.connection.fileno())) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        assert cur.read_message() is None  # sends the first update
        assert stalled.wait(15)
        for i in range(1, n + 1):
            # Neither blocks nor fails: what the socket refuses waits in libpq.
            assert cur.send_feedback(write_lsn=i, force=True) is None
        assert select.select([], [cur], [], 0)[1] == [], "the socket never filled up"
        resume.set()
        # Later reads send the rest.
        pump(cur, lambda m: done.is_set())
        assert cur.connection.closed == 0
    assert [fb.write_lsn for fb in srv.feedback[1:]] == list(range(1, n + 1))


@pytest.mark.parametrize("method, call", [
    ("start_replication_expert",
     lambda c: c.start_replication_expert("START_REPLICATION SLOT x LOGICAL 0/0")),
    ("consume_stream", lambda c: c.consume_stream(lambda m: None)),
    ("read_message", lambda c: c.read_message()),
])
def test_stream_methods_refused_with_a_wait_callback(lconn, method, call):
    cur = lconn.cursor()
    extensions.set_wait_callback(extras.wait_select)
    try:
        with pytest.raises(tolvar2.ProgrammingError) as ei:
            call(cur)
        assert str(ei.value) == f"{method} cannot be used with an asynchronous callback."
    finally:
        extensions.set_wait_callback(None)
    # Nothing was sent: the connection runs commands as before.
    cur.execute("IDENTIFY_SYSTEM")
    assert cur.fetchone()[3] == "tolvar_test"


@pytest.mark.sanitize
@pytest.mark.parametrize("setup, call, exc, message", [
    # A closed cursor is reported before the wait callback.
    ("closed", lambda c: c.read_message(), tolvar2.InterfaceError, "cursor already closed"),
    # consume_stream on an asynchronous connection: the mode comes first.
    ("async", lambda c: c.consume_stream(lambda m: None), tolvar2.ProgrammingError,
     "consume_stream cannot be used in asynchronous mode"),
    # Asynchronous connections may read, but not under a wait callback.
    ("async", lambda c: c.read_message(), tolvar2.ProgrammingError,
     "read_message cannot be used with an asynchronous callback."),
    ("async", lambda c: c.start_replication_expert("START_REPLICATION SLOT x LOGICAL 0/0"),
     tolvar2.ProgrammingError,
     "start_replication_expert cannot be used with an asynchronous callback."),
])
def test_order_of_refusals(repl_dsn, setup, call, exc, message):
    conn = LogicalReplicationConnection(repl_dsn, async_=setup == "async")
    try:
        if setup == "async":
            poll_until_ok(conn)
        cur = conn.cursor()
        if setup == "closed":
            cur.close()
        extensions.set_wait_callback(extras.wait_select)
        try:
            with pytest.raises(exc) as ei:
                call(cur)
        finally:
            extensions.set_wait_callback(None)
        assert str(ei.value) == message
        assert conn.closed == 0
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# Misuse


def test_stream_methods_need_a_stream(lconn):
    cur = lconn.cursor()
    with pytest.raises(tolvar2.ProgrammingError,
                       match="consume_stream: not replicating, call start_replication first"):
        cur.consume_stream(lambda m: None)
    with pytest.raises(tolvar2.ProgrammingError, match="read_message: not replicating"):
        cur.read_message()
    assert cur.send_feedback(flush_lsn=10) is None  # kept for the next stream
    with pytest.raises(tolvar2.ProgrammingError, match="send_feedback: not replicating"):
        cur.send_feedback(reply=True)
    assert cur.wal_end == 0
    assert cur.feedback_timestamp == datetime.datetime.fromtimestamp(0)


@pytest.mark.sanitize
@pytest.mark.parametrize("kwargs, exc, match", [
    (dict(keepalive_interval="5"), tolvar2.ProgrammingError,
     "keepalive_interval must be int or float"),
    (dict(keepalive_interval=0.5), tolvar2.ProgrammingError,
     r"keepalive_interval must be >= 1 \(sec\)"),
    (dict(keepalive_interval=0), tolvar2.ProgrammingError, r"must be >= 1 \(sec\)"),
    (dict(keepalive_interval=float("nan")), tolvar2.ProgrammingError, r"must be >= 1 \(sec\)"),
    (dict(consume=42), TypeError, "callable"),
])
def test_consume_stream_arguments(kwargs, exc, match):
    with fake_stream(sending(xlogdata(1, 1, 0, b"x"))) as (srv, cur):
        kwargs.setdefault("consume", lambda msg: None)
        with pytest.raises(exc, match=match):
            cur.consume_stream(**kwargs)
        # The stream is untouched: it can still be read.
        assert pump(cur, lambda m: m)[0].payload == b"x"


@pytest.mark.sanitize
@pytest.mark.parametrize("nested, match", [
    (lambda c: c.consume_stream(lambda m: None),
     "consume_stream cannot be used when already in the consume loop"),
    (lambda c: c.read_message(), "read_message cannot be used when already in the consume loop"),
    (lambda c: c.start_replication_expert("START_REPLICATION SLOT x LOGICAL 0/0"),
     "start_replication_expert cannot be used when already in the consume loop"),
    (lambda c: c.execute("SELECT 1"), "busy"),
    (lambda c: c.close(), "busy"),
])
def test_nested_use_inside_the_consumer(nested, match):
    with fake_stream(sending(xlogdata(1, 1, 0, b"x"))) as (srv, cur):
        raised = []

        def consume(msg):
            try:
                nested(msg.cursor)
            except tolvar2.ProgrammingError as e:
                raised.append(str(e))
            msg.cursor.send_feedback(flush_lsn=1)  # allowed in the loop
            raise StopReplication

        with deadline(15):
            cur.consume_stream(consume)
        assert len(raised) == 1 and match in raised[0]


@pytest.mark.sanitize
def test_signal_handler_stops_the_consume_loop():
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    with fake_stream(idle_script) as (srv, cur):
        old = signal.signal(signal.SIGALRM, handler)
        # Repeated, so that a loop ignoring the first one still ends.
        signal.setitimer(signal.ITIMER_REAL, 0.5, 0.5)
        try:
            with pytest.raises(Interrupted):
                cur.consume_stream(lambda msg: None)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        # The stream is still there afterwards.
        assert cur.read_message() is None


@pytest.mark.sanitize
@pytest.mark.parametrize("call", [
    lambda c: c.start_replication_expert("START_REPLICATION SLOT x LOGICAL 0/0"),
    lambda c: c.consume_stream(lambda m: None),
    lambda c: c.read_message(),
    lambda c: c.send_feedback(),
    lambda c: c.io_timestamp,
    lambda c: c.feedback_timestamp,
])
@pytest.mark.parametrize("closing", ["cursor", "connection"])
def test_closed_cursor(lconn, call, closing):
    cur = lconn.cursor()
    (cur if closing == "cursor" else lconn).close()
    with pytest.raises(tolvar2.InterfaceError, match="cursor already closed"):
        call(cur)


@pytest.mark.sanitize
def test_consume_stream_refuses_asynchronous_connections(repl_dsn):
    conn = extensions.ReplicationConnection(repl_dsn, True, REPLICATION_LOGICAL)
    try:
        assert conn.async_ == 1
        cur = ReplicationCursor(conn)
        with pytest.raises(tolvar2.ProgrammingError,
                           match="consume_stream cannot be used in asynchronous mode"):
            cur.consume_stream(lambda msg: None)
    finally:
        conn.close()


def test_replication_message_type():
    from tolvar2.extensions import ReplicationMessage
    with pytest.raises(TypeError):
        ReplicationMessage(1, b"x")
    conn_less = ReplicationCursor.__new__(ReplicationCursor)
    msg = ReplicationMessage(conn_less, "payload")
    assert (msg.cursor, msg.payload, msg.data_size, msg.data_start, msg.wal_end) == (
        conn_less, "payload", 0, 0, 0)
    assert msg.send_time == datetime.datetime.fromtimestamp(946684800)
    with pytest.raises(AttributeError):
        msg.payload = b"y"


def test_signatures_and_docstrings():
    for name in ("start_replication_expert", "consume_stream", "read_message", "send_feedback"):
        method = getattr(extensions.ReplicationCursor, name)
        assert inspect.signature(method)
        assert method.__doc__.startswith(name + "(")
    assert list(inspect.signature(extensions.ReplicationCursor.send_feedback).parameters) == [
        "self", "write_lsn", "flush_lsn", "apply_lsn", "reply", "force"]
    for name in tolvar2._replication.__all__:
        obj = getattr(extras, name)
        assert isinstance(obj, int) or obj.__doc__, name
    for obj in (StopReplication, LogicalReplicationConnection, PhysicalReplicationConnection,
                ReplicationCursor, ReplicationCursor.start_replication,
                ReplicationCursor.create_replication_slot, ReplicationCursor.drop_replication_slot,
                ReplicationCursor.consume_stream, parse_lsn, format_lsn):
        assert obj.__doc__
    assert extras.REPLICATION_PHYSICAL == 12345678 and extras.REPLICATION_LOGICAL == 87654321
    assert extensions.ReplicationConnection.__doc__.startswith("A replication connection.")
    assert extensions.ReplicationCursor.__doc__ == "A database replication cursor."
    assert extensions.ReplicationMessage.__doc__ == "A replication protocol message."


def test_example_streams_and_acknowledges(repl_dsn, admin):
    script = Path(__file__).resolve().parent.parent / "examples" / "logical_replication.py"
    res = subprocess.run([sys.executable, str(script), repl_dsn], capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert any("INSERT: id[integer]:1 name[text]:'apple'" in line for line in lines)
    assert any("UPDATE: id[integer]:2 name[text]:'pear' price[numeric]:4.0" in line
               for line in lines)
    assert any("DELETE: id[integer]:3" in line for line in lines)
    # It leaves nothing behind.
    assert run(admin, "SELECT count(*) FROM pg_replication_slots "
                      "WHERE slot_name = 'tolvar_example'") == [(0,)]
