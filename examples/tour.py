"""A short tour of tolvar2.

Usage: python examples/tour.py "host=... dbname=..."   (or set TOLVAR_DSN)
"""

import datetime
import os
import sys
from typing import Any

import tolvar2
import tolvar2._tolvar
import tolvar2.errors
import tolvar2.extensions
import tolvar2.extras
import tolvar2.sql


def section(title: str) -> None:
    print(f"\n== {title}")


def show(label: str, value: Any) -> None:
    print(f"  {label:<38} {value!r}")


def one_row(cur: tolvar2.extensions.cursor) -> tuple[Any, ...]:
    """The row of a query that returns one (fetchone() gives None when none is left)."""
    row = cur.fetchone()
    if row is None:
        raise LookupError("the query returned no row")
    return row


def main(argv: list[str]) -> int:
    dsn = argv[1] if len(argv) > 1 else os.environ.get("TOLVAR_DSN")
    if not dsn:
        print((__doc__ or "").strip(), file=sys.stderr)
        return 2

    section("module")
    show("tolvar2.__version__", tolvar2.__version__)
    show("libpq headers built against", tolvar2._tolvar.__libpq_version__)
    show("libpq library loaded", tolvar2._tolvar.libpq_version())

    section("DB-API 2.0 globals")
    show("apilevel", tolvar2.apilevel)
    show("threadsafety", tolvar2.threadsafety)
    show("paramstyle", tolvar2.paramstyle)

    section("connection string")
    show("dsn", dsn)
    parsed = tolvar2.extensions.parse_dsn(dsn)
    for key in sorted(parsed):
        show(f"parse_dsn()[{key!r}]", parsed[key])
    show("make_dsn(dsn, application_name=...)",
         tolvar2.extensions.make_dsn(dsn, application_name="tolvar2-tour"))

    section("errors by SQLSTATE")
    cls = tolvar2.errors.lookup("23505")
    show('errors.lookup("23505")', cls.__name__)
    show("its MRO", [c.__name__ for c in cls.__mro__])

    section("connecting")
    conn = tolvar2.connect(dsn, application_name="tolvar2-tour")
    show("conn.server_version", conn.server_version)
    show("conn.encoding", conn.encoding)
    show("conn.info.backend_pid", conn.info.backend_pid)
    cur = conn.cursor()

    section("a table, some rows")
    cur.execute("CREATE TEMP TABLE tour (id serial PRIMARY KEY, name text UNIQUE,"
                " price numeric(8,2), ratio float8, active bool)")
    cur.execute("INSERT INTO tour (name, price, ratio, active) VALUES"
                " ('apple', 1.25, 0.5, true), ('pear', 2.50, 1e-3, false),"
                " ('plum', NULL, -2.75, true)")
    show("rowcount after INSERT", cur.rowcount)
    show("statusmessage", cur.statusmessage)
    conn.commit()
    cur.execute("SELECT id, name, price, ratio, active FROM tour ORDER BY id")
    show("description names", [c.name for c in cur.description or ()])
    for row in cur:
        show("row", row)

    section("a named (server-side) cursor")
    named = conn.cursor("tour_stream")
    named.itersize = 2
    named.execute("SELECT g, g * g FROM generate_series(1, 5) AS g")
    show("fetchmany(2)", named.fetchmany(2))
    show("the rest, iterating", list(named))
    named.close()
    conn.commit()

    section("parameters, bound on the client")
    cur.execute("SELECT name, price FROM tour WHERE price > %s AND active = %s ORDER BY id",
                (1, True))
    show("price > 1 and active", cur.fetchall())
    cur.execute("SELECT %(a)s + %(b)s, %(text)s", {"a": 40, "b": 2, "text": "it's \\ fine"})
    show("named placeholders", cur.fetchone())
    show("mogrify", cur.mogrify("SELECT %s, %s, %s", (None, -1.5, "O'Reilly")))

    section("a transaction with `with conn:`")
    with conn:
        cur.execute("INSERT INTO tour (name, price, ratio, active) VALUES (%s, %s, %s, %s)",
                    ("quince", 3, 0.0, True))
    show("committed rows", cur.rowcount)
    try:
        with conn:
            cur.execute("UPDATE tour SET price = 0")
            raise RuntimeError("changed my mind")
    except RuntimeError:
        pass
    cur.execute("SELECT count(*) FROM tour WHERE price = 0")
    show("rows priced 0 after the rollback", one_row(cur)[0])

    section("an adapter for a user class")

    class Point:
        def __init__(self, x: float, y: float) -> None:
            self.x, self.y = x, y

    def adapt_point(p: Point) -> tolvar2.extensions.AsIs:
        return tolvar2.extensions.AsIs("point(%r, %r)" % (float(p.x), float(p.y)))

    tolvar2.extensions.register_adapter(Point, adapt_point)
    cur.execute("SELECT %s <-> %s", (Point(0, 0), Point(3, 4)))
    show("distance between two Points", one_row(cur)[0])

    section("dates, arrays and binary data, both ways")
    cur.execute("SET TIME ZONE 'Asia/Kolkata'")
    cur.execute("SELECT '2026-12-10 10:19:22+00'::timestamptz, %s::timestamptz",
                (datetime.datetime(1850, 1, 1, 12, 0, tzinfo=datetime.timezone.utc),))
    for value in one_row(cur):
        show("timestamptz", value)
    cur.execute("SELECT %s::int[], ARRAY[['a', NULL], ['b,c', 'd\"e']]", ([1, 2, None],))
    for value in one_row(cur):
        show("array", value)
    cur.execute("SELECT %s::bytea, '\\xdeadbeef'::bytea",
                (tolvar2.Binary(bytes([0, 39, 92, 255])),))
    for value in one_row(cur):
        show("bytea (memoryview) as bytes", bytes(value))
    cur.execute("SELECT %s + interval '1 month'", (datetime.timedelta(days=-1, seconds=5),))
    show("interval", one_row(cur)[0])
    conn.rollback()

    section("COPY: a CSV file in, the table out")
    import io
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "prices.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("name,price\nfig,4.10\n\"kiwi, gold\",0.95\ndate,\n")
        cur.execute("CREATE TEMP TABLE prices (name text, price numeric(8,2))")
        with open(path, encoding="utf-8") as f:  # read in chunks of `size`, 8192 by default
            cur.copy_expert("COPY prices FROM STDIN WITH (FORMAT csv, HEADER true)", f)
        show("rows copied from the CSV file", cur.rowcount)
    conn.commit()
    out = io.StringIO()
    cur.copy_to(out, "prices", sep="|", null="-")
    show("copy_to, one write() per row", out.getvalue())
    try:
        cur.copy_from(io.StringIO("plum\t1.00\nlemon\tcheap\n"), "prices")
    except tolvar2.errors.InvalidTextRepresentation as e:
        show("a bad row aborts the whole COPY", e.pgcode)
        conn.rollback()
    cur.execute("SELECT count(*) FROM prices")
    show("rows after the failed COPY", one_row(cur)[0])
    conn.rollback()

    section("a large object, written, read back, exported")

    lo = conn.lobject(0, "wb")                # 0: create a new one
    oid = lo.oid
    show("new large object", oid)
    for i in range(3):
        show("bytes written", lo.write(f"chunk {i}\n".encode() * 1000))
    lo.close()
    conn.commit()                             # large objects live in transactions
    lo = conn.lobject(oid, "rt")              # "t": read() returns str
    show("size", lo.seek(0, 2))
    lo.seek(-8, 2)
    show("the last 8 characters", lo.read())
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "exported.txt")
        lo.export(path)
        show("exported file size", os.path.getsize(path))
        copy = conn.lobject(new_file=path, mode="b")
        show("imported again, first 8 bytes", copy.read(8))
    copy.unlink()
    lo.unlink()
    conn.commit()

    section("asynchronous: asyncio, a pool, a transaction, two queries at once")
    import asyncio
    import time

    from tolvar2 import aio

    async def asynchronous() -> None:
        async with aio.Pool(dsn, min_size=2, max_size=2) as pool:
            async with pool.connection() as a, pool.connection() as b:
                listener = a.cursor()
                await listener.execute("LISTEN tour")

                async def nap(conn: aio.Connection, seconds: float) -> Any:
                    async with conn.cursor() as c:
                        await c.execute("SELECT pg_sleep(%s), %s", (seconds, seconds))
                        row = await c.fetchone()
                        return row[1] if row is not None else None

                start = time.monotonic()
                naps = await asyncio.gather(nap(a, 0.3), nap(b, 0.3))
                show("two 0.3 s sleeps took (s)", round(time.monotonic() - start, 1))
                show("their results", naps)
                await b.cursor().execute("NOTIFY tour, 'hello from b'")
                async for n in a.notifies():
                    show("notification", (n.channel, n.payload))
                    break
            # Committed at the end of the block, rolled back on an exception.
            async with pool.connection() as conn:
                cur = conn.cursor()
                await cur.execute("CREATE TEMP TABLE basket (fruit text)")
                try:
                    async with conn.transaction():
                        await cur.execute("INSERT INTO basket VALUES ('pear')")
                        raise RuntimeError("changed my mind")
                except RuntimeError:
                    pass
                async with conn.transaction():
                    await cur.execute("INSERT INTO basket VALUES ('apple')")
                await cur.execute("SELECT fruit FROM basket")
                show("what the transactions left", await cur.fetchall())

    asyncio.run(asynchronous())

    section("rows as dicts, composed SQL, batches in one pipeline")
    dcur = conn.cursor(cursor_factory=tolvar2.extras.RealDictCursor)
    query = tolvar2.sql.SQL("SELECT {fields} FROM {table} WHERE {key} = %s").format(
        fields=tolvar2.sql.SQL(", ").join(map(tolvar2.sql.Identifier, ["id", "name"])),
        table=tolvar2.sql.Identifier("tour"),
        key=tolvar2.sql.Identifier("name"))
    show("the composed query", query.as_string(conn))
    dcur.execute(query, ("pear",))
    show("a RealDictCursor row", dcur.fetchone())
    # Both send their statements without waiting for each answer.
    tolvar2.extras.execute_values(
        cur, "INSERT INTO tour (name, price, ratio, active) VALUES %s",
        [(f"item {i}", i, i / 10, i % 2 == 0) for i in range(1000)])
    cur.executemany("UPDATE tour SET price = price * 2 WHERE name = %s",
                    [(f"item {i}",) for i in range(0, 1000, 10)])
    show("rows updated by executemany", cur.rowcount)
    conn.commit()

    section("an error, caught by its SQLSTATE class")
    try:
        cur.execute("INSERT INTO tour (name) VALUES ('apple')")
    except tolvar2.errors.UniqueViolation as e:
        show("caught", type(e).__name__)
        show("e.pgcode", e.pgcode)
        show("e.diag.constraint_name", e.diag.constraint_name)
        show("isinstance(e, IntegrityError)", isinstance(e, tolvar2.IntegrityError))
        conn.rollback()
    conn.close()
    show("conn.closed", conn.closed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
