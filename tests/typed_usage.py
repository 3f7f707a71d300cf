"""Typed use of the tolvar2 API, checked by mypy --strict (tests/test_typing.py).

Not a test module: it is only type-checked, never run. The ``type: ignore``
comments mark misuse that the stubs must reject (mypy --strict reports an
ignore that is not needed, so each one proves an error).
"""

import datetime
import io
import ipaddress
import json
import logging
import uuid
from decimal import Decimal
from collections.abc import AsyncIterator
from typing import Any, NamedTuple

from typing_extensions import assert_type

import tolvar2
from tolvar2 import aio, errorcodes, errors, extensions, extras, pool, sql, tz
from tolvar2._tolvar import _type as Typecaster


def basics(dsn: str) -> None:
    conn = tolvar2.connect(dsn, application_name="typed")
    assert_type(conn, extensions.connection)
    cur = conn.cursor()
    assert_type(cur, extensions.cursor)
    cur.execute("SELECT %s, %s", (1, "a"))
    cur.execute(b"SELECT %(x)s", {"x": Decimal(1)})
    row = cur.fetchone()
    rows: list[tuple[int, str]] = cur.fetchall()
    assert_type(cur.mogrify("SELECT 1"), bytes)
    assert_type(cur.rowcount, int)
    if cur.description is not None:
        names: list[str] = [c.name for c in cur.description]
    cur.executemany("INSERT INTO t VALUES (%s)", [(1,), (2,)])
    cur.scroll(0, "absolute")
    cur.tzinfo_factory = tz.FixedOffsetTimezone
    cur.execute("SELECT %s, %s", (tolvar2.Date(2024, 2, 29), extensions.TimestampFromPy(
        datetime.datetime.now())))
    assert_type(tolvar2.TimeFromTicks(0.5).getquoted(), bytes)
    with conn:
        with conn.cursor("named", withhold=True) as named:
            named.itersize = 100
            for r in named:
                print(r, row, rows, names)
    conn.autocommit = True
    conn.set_session(readonly=True)
    assert_type(conn.info.backend_pid, int)
    assert_type(conn.server_version, int)
    conn.close()
    cur.execute(42)  # type: ignore[arg-type]
    conn.cursor(nam="x")  # type: ignore[call-overload]


def errors_and_codes(conn: extensions.connection) -> None:
    try:
        conn.cursor().execute("INSERT ...")
    except errors.UniqueViolation as e:
        assert_type(e.pgcode, str | None)
        assert e.diag.constraint_name is not None
    except tolvar2.IntegrityError as e:
        if e.pgcode == errorcodes.UNIQUE_VIOLATION:
            print(errorcodes.lookup(e.pgcode))
    except tolvar2.OperationalError:
        pass
    cls: type[tolvar2.Error] = errors.lookup("40P01")
    print(cls, errorcodes.CLASS_INTEGRITY_CONSTRAINT_VIOLATION)


def row_cursors(dsn: str) -> None:
    conn = tolvar2.connect(dsn, connection_factory=extras.RealDictConnection)
    assert_type(conn, extras.RealDictConnection)
    dcur = conn.cursor(cursor_factory=extras.DictCursor)
    assert_type(dcur, extras.DictCursor)
    dcur.execute("SELECT 1 AS a")
    drow = dcur.fetchone()
    if drow is not None:
        print(drow["a"], drow[0], list(drow.keys()), drow.get("b", 0))
    rcur = conn.cursor(cursor_factory=extras.RealDictCursor)
    rrows = rcur.fetchall()
    assert_type(rrows, list[extras.RealDictRow])
    ncur = conn.cursor("nt", cursor_factory=extras.NamedTupleCursor)
    for record in ncur:
        print(record.whatever)
    print(ncur.Record)


def typed_rows(conn: extensions.connection) -> None:
    # fetchone() gives None once the rows are all read: a row is used after
    # a check, and the check is demanded.
    cur = conn.cursor()
    cur.execute("SELECT 1, 'a'")
    row = cur.fetchone()
    assert_type(row, tuple[Any, ...] | None)
    if row is not None:
        first: int = row[0]
        print(first, row[1:])
    assert_type(cur.fetchmany(2), list[tuple[Any, ...]])
    assert_type(cur.fetchall(), list[tuple[Any, ...]])
    for r in cur:
        assert_type(r, tuple[Any, ...])
    cur.fetchone()[0]  # type: ignore[index]

    ncur = conn.cursor(cursor_factory=extras.NamedTupleCursor)
    ncur.execute("SELECT 1 AS id, 'a' AS name")
    rec = ncur.fetchone()
    if rec is not None:
        print(rec.id, rec[0], rec._fields, rec._asdict()["name"], rec._replace(id=2))
    for each in ncur.fetchall() + ncur.fetchmany(3):
        print(each.name, len(each))
    plain: tuple[Any, ...] | None = ncur.fetchone()
    print(plain, ncur.Record)
    ncur.fetchone().id  # type: ignore[union-attr]

    dcur = conn.cursor(cursor_factory=extras.DictCursor)
    assert_type(dcur.fetchone(), extras.DictRow | None)
    dcur.fetchone()["id"]  # type: ignore[index]


async def typed_aio_rows(dsn: str) -> None:
    async with aio.connect(dsn) as conn:
        async with conn.cursor() as cur:
            assert_type(cur, aio.Cursor[tuple[Any, ...]])
            await cur.execute("SELECT 1", timeout=2.5)
            row = await cur.fetchone()
            assert_type(row, tuple[Any, ...] | None)
            if row is not None:
                print(row[0])
            assert_type(await cur.fetchall(), list[tuple[Any, ...]])
            assert_type(await cur.fetchmany(), list[tuple[Any, ...]])
            async for r in cur:
                assert_type(r, tuple[Any, ...])
            (await cur.fetchone())[0]  # type: ignore[index]
            cur.fetchone()[0]  # type: ignore[index]
        bare: aio.Cursor = conn.cursor()
        print(await bare.fetchone())
        # The rows of a cursor_factory are the factory's: unknown here.
        dcur = conn.cursor(cursor_factory=extras.RealDictCursor)
        assert_type(dcur, aio.Cursor[Any])
        await dcur.execute("SELECT 1 AS a")
        print(await dcur.fetchone())
        conn.autocommit = False
        conn.set_session(isolation_level="serializable", readonly=True)
        await conn.commit()
        async with conn.transaction() as tx:
            assert_type(tx.savepoint, str | None)
            named = conn.cursor("big", scrollable=True, withhold=False)
            assert_type(named, aio.Cursor[tuple[Any, ...]])
            named.itersize = 500
            await named.execute("SELECT generate_series(1, 10)")
            await named.scroll(2, "absolute")
            async for r in named:
                assert_type(r, tuple[Any, ...])
            await named.close()
        assert_type(conn.info.transaction_status, int)
        async for chunk in cur.copy_out("COPY t TO STDOUT"):
            assert_type(chunk, bytes)

        async def lines() -> AsyncIterator[str]:
            yield "1\ta\n"

        await cur.copy_in("COPY t FROM STDIN", lines(), timeout=5.0)
        await cur.copy_in("COPY t FROM STDIN", [b"1\ta\n"])
        await cur.copy_expert("COPY t TO STDOUT", io.BytesIO())
        await cur.copy_from(io.StringIO("1\ta\n"), "t", columns=["id", "name"])
        await cur.copy_to(io.StringIO(), "t", sep="|")


async def typed_aio_pool(dsn: str) -> None:
    async with aio.Pool(dsn, 1, 4, timeout=5.0, application_name="app") as pool:
        async with pool.connection(timeout=1.0) as conn:
            assert_type(conn, aio.Connection)
        conn = await pool.getconn()
        await pool.putconn(conn)
        try:
            await pool.getconn(timeout=0.1)
        except aio.PoolTimeout as exc:
            assert_type(exc, aio.PoolTimeout)
        assert_type(pool.size, int)
    await pool.close(timeout=1.0)


def helpers(cur: extensions.cursor) -> None:
    extras.execute_batch(cur, "INSERT INTO t VALUES (%s, %s)", [(1, "a")], page_size=10)
    got = extras.execute_values(cur, sql.SQL("INSERT INTO {} VALUES %s RETURNING id").format(
        sql.Identifier("t")), [(1, "a")], template="(%s, %s)", fetch=True)
    assert_type(got, list[Any])
    print(len(got), got[0])
    assert_type(extras.execute_values(cur, "SELECT * FROM (VALUES %s) v", [(1,)], None, 10, True),
                list[Any])
    assert_type(extras.execute_values(cur, "INSERT INTO t VALUES %s", [(1,)]), None)
    assert_type(extras.execute_values(cur, "INSERT INTO t VALUES %s", [(1,)], fetch=False), None)
    fetch = len(got) > 1
    maybe = extras.execute_values(cur, "INSERT INTO t VALUES %s", [(1,)], fetch=fetch)
    assert_type(maybe, list[Any] | None)
    extras.execute_values(cur, "INSERT INTO t VALUES %s", 5)  # type: ignore[call-overload]


def composition(conn: extensions.connection) -> None:
    q = sql.SQL("SELECT {} FROM {} WHERE {} = {}").format(
        sql.SQL(", ").join([sql.Identifier("a"), sql.Identifier("s", "b")]),
        sql.Identifier("t"), sql.Identifier("id"), sql.Placeholder("id"))
    assert_type(q, sql.Composed)
    assert_type(q.as_string(conn), str)
    text: str = (sql.Literal(datetime.date.today()) + sql.NULL).as_string(conn.cursor())
    conn.cursor().execute(q, {"id": 1})
    print(text, sql.Identifier("a").strings)
    sql.SQL(5)  # type: ignore[arg-type]


def pools(dsn: str) -> None:
    p = pool.ThreadedConnectionPool(1, 4, dsn, connect_timeout=5)
    conn = p.getconn(timeout=2.5)
    assert_type(conn, extensions.connection)
    p.putconn(conn, close=False)
    simple = pool.SimpleConnectionPool(0, 1, dsn)
    simple.putconn(simple.getconn("key"), "key")
    try:
        p.getconn()
    except pool.PoolError:
        pass
    p.closeall()
    print(p.closed, p.minconn, p.maxconn)


def logging_conn(dsn: str) -> None:
    conn = tolvar2.connect(dsn, connection_factory=extras.LoggingConnection)
    conn.initialize(logging.getLogger("sql"))
    conn.initialize(io.StringIO())
    slow = tolvar2.connect(dsn, connection_factory=extras.MinTimeLoggingConnection)
    slow.initialize(io.StringIO(), mintime=100)
    conn.initialize(42)  # type: ignore[arg-type]


def timezones() -> None:
    zone = tz.FixedOffsetTimezone(offset=330, name="IST")
    stamp = datetime.datetime.now(zone)
    assert_type(zone.utcoffset(stamp), datetime.timedelta)
    print(tz.LOCAL.tzname(stamp), tz.FixedOffsetTimezone(datetime.timedelta(hours=1)))


def types_both_ways(conn: extensions.connection) -> None:
    cur = conn.cursor()
    cur.execute("SELECT %s::jsonb", (extras.Json({"a": [1, 2]}, dumps=json.dumps),))
    casters = extras.register_default_jsonb(conn, loads=lambda s: json.loads(s, parse_float=Decimal))
    assert_type(casters, tuple[Typecaster, Typecaster | None])
    extras.register_json(conn, name="my_json_domain")
    extensions.register_adapter(dict, extras.Json)

    extras.register_uuid(conn_or_curs=cur)
    cur.execute("SELECT %s", (uuid.uuid4(),))
    extras.register_ipaddress(conn)
    cur.execute("SELECT %s", (ipaddress.ip_network("10.0.0.0/8"),))
    extras.register_hstore(conn, oid=(16400,), array_oid=(16405,))

    r = extras.NumericRange(1, 10, "[)")
    assert_type(r.lower, Any)
    assert_type(r.isempty, bool)
    print(5 in r, r < extras.NumericRange(empty=True), extras.DateRange(datetime.date.today()))
    cur.execute("SELECT %s::int4range", (r,))
    caster = extras.register_range("floatrange", "FloatRange", conn, globally=True)
    assert_type(caster, extras.RangeCaster)
    fr: extras.Range = caster.range(1.5, 2.5)
    print(fr.upper_inc)

    comp = extras.register_composite("card", cur)
    assert_type(comp.typecaster, Typecaster)
    print(comp.type, comp.attnames)

    class Card(NamedTuple):
        value: int
        suit: str

    class CardCaster(extras.CompositeCaster):
        def make(self, values: list[Any]) -> Card:
            return Card(*values)

    extras.register_composite("card", conn, factory=CardCaster)
    cur.execute("SELECT * FROM t WHERE id IN %s", ((1, 2, 3),))
    extras.register_range(5, "x", conn)  # type: ignore[arg-type]


def large_objects_and_tpc(conn: extensions.connection) -> None:
    lo = conn.lobject(0, "wb")
    assert_type(lo, extensions.lobject)
    assert_type(lo.write(b"data"), int)
    lo.seek(0)
    print(lo.read(), lo.tell(), lo.oid, lo.closed)
    lo.truncate(2)
    lo.close()
    conn.lobject(lo.oid, "rt").export("/tmp/out")

    class MyLobject(extensions.lobject):
        pass

    mine = conn.lobject(lobject_factory=MyLobject)
    assert_type(mine, MyLobject)
    mine.unlink()
    conn.commit()

    xid = conn.xid(42, "gtrid", "bqual")
    assert_type(xid, extensions.Xid)
    conn.tpc_begin(xid)
    conn.tpc_prepare()
    conn.tpc_commit()
    for pending in conn.tpc_recover():
        print(pending.gtrid, pending.prepared, pending.owner, pending.database)
        conn.tpc_rollback(pending)
    conn.tpc_begin(extensions.Xid.from_string("some id").gtrid)  # type: ignore[arg-type]
    lo.write(3)  # type: ignore[arg-type]
