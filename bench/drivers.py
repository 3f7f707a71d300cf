"""One adapter per participant of the benchmarks: tolvar2, the peers and the floor.

Every adapter offers the same operations. Each returns ``(seconds, info)``:
``seconds`` covers only the work being measured (never connecting, building
the input or checking the output), ``info`` is a small dict computed after
the clock stopped, which the runner compares with the expected figures.

    fetch(sql)              run one query and fetch all of its rows
    fetch_rows(sql, kind)   the same through a row cursor of tolvar2.extras (tolvar2)
    fetch_dicts(sql)        fetch, then turn the records into dicts (asyncpg)
    stream(sql, itersize)   iterate over a query through a server-side cursor
    roundtrip(sql, n)       n x (execute + fetch one row)
    params(n)               n x a 4-parameter SELECT, fetch one row each
    insert(table, n)        insert n rows with one executemany, then commit
    insert_values(table, n) insert n rows with extras.execute_values, then commit (tolvar2)
    copy_in(table, data, path)
                            COPY FROM an in-memory binary file holding `data`
                            (the contents of the file at `path`)
    copy_file(table, path)  COPY FROM the text file at `path` (read as it goes)
    copy_out(table)         COPY TO an in-memory binary file
    aio_roundtrip(sql, n)   n x (execute + fetch one row) on one asyncio connection
    aio_gather(sql, conns, n)
                            `conns` asyncio connections (opened before the clock
                            starts, closed after it stops: the peers' together
                            would exceed the server's max_connections) each
                            running n x (execute + fetch one row), all at once
                            under asyncio.gather
    aio_pool_gather(sql, pool_size, tasks, n)
                            `tasks` tasks each borrowing a connection of a pool of
                            `pool_size` for each of n x (execute + fetch one row)
    aio_named_stream(sql, itersize)
                            a named (server-side) cursor iterated with async for
    aio_copy_to(sql)        COPY (sql) TO STDOUT into memory, on asyncio
    aio_transaction(sql, count, per_tx)
                            `count` transactions of per_tx x (execute + fetch one row)

An operation a participant cannot do raises ``NotApplicable``; tolvar2's
``NotSupportedError`` is treated the same way by the runner.
"""

from __future__ import annotations

import asyncio
import datetime
import hashlib
import io
import json
import subprocess
import time
from decimal import Decimal

PYTHON_DRIVERS = ("tolvar2", "asyncpg", "pg8000")

PARAM_SQL_FORMAT = "SELECT %s, %s, %s, %s"
PARAM_SQL_DOLLAR = "SELECT $1::int8, $2::text, $3::numeric, $4::timestamp"
PARAM_TEXT = "tolvar"
PARAM_DECIMAL = Decimal("12345.67")
PARAM_DATETIME = datetime.datetime(2024, 5, 17, 12, 34, 56, 789012)

INSERT_BASE = datetime.datetime(2024, 1, 1)


class NotApplicable(Exception):
    """The participant has no way to run this operation."""


def param_rows(n):
    return [(i, PARAM_TEXT, PARAM_DECIMAL, PARAM_DATETIME) for i in range(n)]


def insert_rows(n):
    # The floor (floor.c) generates exactly the same rows.
    return [
        (i, i * 7, f"name-{i}", i * 0.25, INSERT_BASE + datetime.timedelta(seconds=i))
        for i in range(n)
    ]


def summarize(rows):
    """Row count, the sum of column 0 when it holds integers, and the value types."""
    info = {"rows": len(rows), "types": [], "sum0": None, "nonnull0": None}
    if rows:
        first = rows[0]
        info["types"] = [type(v).__name__ for v in first]
        info["nonnull0"] = sum(1 for r in rows if r[0] is not None)
        if isinstance(first[0], int) and not isinstance(first[0], bool):
            info["sum0"] = sum(r[0] for r in rows)
    return info


def summarize_any(rows):
    """summarize() for rows that are dicts, dict-like lists or named tuples."""
    if rows and isinstance(rows[0], dict):
        rows = [tuple(r.values()) for r in rows]
    else:
        rows = [tuple(r) for r in rows]
    return summarize(rows)


def summarize_params(n, last):
    return {"rows": n, "last": None if last is None else [str(v) for v in last]}


def summarize_copy_out(data, rows):
    """What the runner checks of a COPY TO: rows, size and MD5 of the data."""
    return {"rows": rows, "bytes": len(data), "md5": hashlib.md5(data).hexdigest()}


# The block size the drivers' COPY FROM reads the file with (copy_from's
# default), and the floor sends.
COPY_CHUNK = 8192
# Scans in table order every time, so that COPY TO output can be compared
# byte for byte: no scan joins another one already in progress.
NO_SYNC_SCANS = "SET synchronize_seqscans TO off"


def dsn_params(dsn):
    """Split a libpq DSN (key=value or URI) into its parts, using tolvar2's parser."""
    from tolvar2.extensions import parse_dsn

    return parse_dsn(dsn)


# ------------------------------------------------------------- DB-API drivers
class DBAPIDriver:
    """The workloads as any DB-API driver with the pyformat style runs them."""

    def close(self):
        self.conn.close()

    def fetch(self, sql):
        cur = self.conn.cursor()
        t0 = time.perf_counter()
        cur.execute(sql)
        rows = cur.fetchall()
        dt = time.perf_counter() - t0
        info = summarize(rows)
        del rows
        cur.close()
        self.conn.rollback()
        return dt, info

    def roundtrip(self, sql, n):
        cur = self.conn.cursor()
        s = 0
        t0 = time.perf_counter()
        for _ in range(n):
            cur.execute(sql)
            s += cur.fetchone()[0]
        dt = time.perf_counter() - t0
        cur.close()
        self.conn.rollback()
        return dt, {"rows": n, "sum0": s}

    def params(self, n):
        args = param_rows(n)
        cur = self.conn.cursor()
        s, row = 0, None
        try:
            t0 = time.perf_counter()
            for a in args:
                cur.execute(PARAM_SQL_FORMAT, a)
                row = cur.fetchone()
                s += int(row[0])
            dt = time.perf_counter() - t0
        finally:
            cur.close()
            self.conn.rollback()
        info = summarize_params(n, row)
        info["sum0"] = s
        return dt, info

    def insert(self, table, n):
        return self.timed_batch(lambda cur, rows: cur.executemany(
            f"INSERT INTO {table} VALUES (%s, %s, %s, %s, %s)", rows), n)

    def timed_batch(self, send, n):
        """Time `send(cur, rows)` on the W5 rows, its commit included."""
        rows = insert_rows(n)
        cur = self.conn.cursor()
        try:
            t0 = time.perf_counter()
            send(cur, rows)
            self.conn.commit()
            dt = time.perf_counter() - t0
        finally:
            cur.close()
            self.conn.rollback()
        return dt, {}


class Tolvar2(DBAPIDriver):
    name = "tolvar2"

    def __init__(self, dsn):
        import tolvar2

        self.module = tolvar2
        self.conn = tolvar2.connect(dsn)

    def w2_types(self, composite):
        """Decode the W2 types that are opt-in (uuid, inet, hstore, composite)."""
        from tolvar2 import extras

        extras.register_uuid(conn_or_curs=self.conn)
        extras.register_ipaddress(self.conn)
        extras.register_hstore(self.conn)
        extras.register_composite(composite, self.conn)
        self.conn.rollback()

    def texts(self, sql):
        """The values of the one-column query `sql` as the server's text (str)."""
        cur = self.conn.cursor()
        cur.execute(f"SELECT v::text FROM ({sql}) AS q")
        texts = [r[0] for r in cur.fetchall()]
        cur.close()
        self.conn.rollback()
        return texts

    def stream(self, sql, itersize):
        n = s = 0
        t0 = time.perf_counter()
        cur = self.conn.cursor("tolvar_bench_stream")
        cur.itersize = itersize
        cur.execute(sql)
        for row in cur:
            n += 1
            s += row[0]
        cur.close()
        self.conn.commit()
        dt = time.perf_counter() - t0
        return dt, {"rows": n, "sum0": s}


    def fetch_rows(self, sql, kind):
        """fetch() through cursor_factory=tolvar2.extras.<kind> ("tuple": the plain cursor)."""
        from tolvar2 import extras

        factory = None if kind == "tuple" else getattr(extras, kind)
        cur = self.conn.cursor(cursor_factory=factory)
        t0 = time.perf_counter()
        cur.execute(sql)
        rows = cur.fetchall()
        dt = time.perf_counter() - t0
        info = summarize_any(rows)
        info["row_type"] = type(rows[0]).__name__ if rows else None
        del rows
        cur.close()
        self.conn.rollback()
        return dt, info

    def insert_values(self, table, n, page_size=100):
        from tolvar2.extras import execute_values

        return self.timed_batch(lambda cur, rows: execute_values(
            cur, f"INSERT INTO {table} VALUES %s", rows, page_size=page_size), n)

    def copy_in(self, table, data, path):
        f = io.BytesIO(data)
        cur = self.conn.cursor()
        t0 = time.perf_counter()
        cur.copy_from(f, table, size=COPY_CHUNK)
        self.conn.commit()
        dt = time.perf_counter() - t0
        rows = cur.rowcount
        cur.close()
        return dt, {"rows": rows}

    def copy_file(self, table, path):
        cur = self.conn.cursor()
        t0 = time.perf_counter()
        with open(path, encoding="utf-8") as f:
            cur.copy_from(f, table, size=COPY_CHUNK)
        self.conn.commit()
        dt = time.perf_counter() - t0
        rows = cur.rowcount
        cur.close()
        return dt, {"rows": rows}

    def copy_out(self, table):
        cur = self.conn.cursor()
        cur.execute(NO_SYNC_SCANS)
        self.conn.commit()
        f = io.BytesIO()
        t0 = time.perf_counter()
        cur.copy_to(f, table)
        dt = time.perf_counter() - t0
        rows = cur.rowcount
        cur.close()
        self.conn.rollback()
        return dt, summarize_copy_out(f.getbuffer(), rows)


class Pg8000(DBAPIDriver):
    name = "pg8000"

    def __init__(self, dsn):
        import pg8000.dbapi

        self.module = pg8000
        p = dsn_params(dsn)
        kwargs = {"user": p.get("user") or "postgres", "database": p.get("dbname")}
        if p.get("password"):
            kwargs["password"] = p["password"]
        host, port = p.get("host"), int(p.get("port") or 5432)
        if not host or host.startswith("/"):
            kwargs["unix_sock"] = f"{host or '/var/run/postgresql'}/.s.PGSQL.{port}"
        else:
            kwargs.update(host=host, port=port)
        self.conn = pg8000.dbapi.connect(**kwargs)

    def stream(self, sql, itersize):
        raise NotApplicable("pg8000 reads the whole result on execute (no server-side cursors)")


class Tolvar2Aio:
    """tolvar2.aio: the asyncio workloads, on an event loop of its own."""

    name = "tolvar2"

    def __init__(self, dsn):
        from tolvar2 import aio

        self.aio = aio
        self.dsn = dsn
        self.loop = asyncio.new_event_loop()
        self.conn = self.loop.run_until_complete(aio.connect(dsn))

    def close(self):
        try:
            self.conn.close()
        finally:
            self.loop.close()

    def aio_roundtrip(self, sql, n):
        async def go():
            cur = self.conn.cursor()
            s = 0
            t0 = time.perf_counter()
            for _ in range(n):
                await cur.execute(sql)
                s += (await cur.fetchone())[0]
            dt = time.perf_counter() - t0
            await cur.close()
            return dt, {"rows": n, "sum0": s}

        return self.loop.run_until_complete(go())

    def aio_gather(self, sql, conns, n):
        async def one(conn):
            cur = conn.cursor()
            s = 0
            for _ in range(n):
                await cur.execute(sql)
                s += (await cur.fetchone())[0]
            await cur.close()
            return s

        async def go():
            others = []
            try:
                while len(others) < conns:
                    others.append(await self.aio.connect(self.dsn))
                t0 = time.perf_counter()
                sums = await asyncio.gather(*(one(c) for c in others))
                dt = time.perf_counter() - t0
            finally:
                for c in others:
                    c.close()
            return dt, {"rows": conns * n, "sum0": sum(sums)}

        return self.loop.run_until_complete(go())


# -------------------------------------------------------------------- asyncpg
    def aio_pool_gather(self, sql, pool_size, tasks, n):
        async def go():
            async with self.aio.Pool(self.dsn, pool_size, pool_size) as pool:
                async def one():
                    s = 0
                    for _ in range(n):
                        async with pool.connection() as conn:
                            cur = conn.cursor()
                            await cur.execute(sql)
                            s += (await cur.fetchone())[0]
                    return s

                t0 = time.perf_counter()
                sums = await asyncio.gather(*(one() for _ in range(tasks)))
                dt = time.perf_counter() - t0
            return dt, {"rows": tasks * n, "sum0": sum(sums)}

        return self.loop.run_until_complete(go())

    def aio_named_stream(self, sql, itersize):
        async def go():
            n = s = 0
            t0 = time.perf_counter()
            async with self.conn.transaction():
                cur = self.conn.cursor("tolvar_bench_aio_stream")
                cur.itersize = itersize
                await cur.execute(sql)
                async for row in cur:
                    n += 1
                    s += row[0]
                await cur.close()
            return time.perf_counter() - t0, {"rows": n, "sum0": s}

        return self.loop.run_until_complete(go())

    def aio_copy_to(self, sql):
        f = io.BytesIO()

        async def go():
            t0 = time.perf_counter()
            async for chunk in self.conn.cursor().copy_out(f"COPY ({sql}) TO STDOUT"):
                f.write(chunk)
            return time.perf_counter() - t0

        dt = self.loop.run_until_complete(go())
        data = f.getbuffer()
        return dt, {"rows": bytes(data).count(b"\n"), "bytes": len(data)}

    def aio_transaction(self, sql, count, per_tx):
        async def go():
            cur = self.conn.cursor()
            s = 0
            t0 = time.perf_counter()
            for _ in range(count):
                async with self.conn.transaction():
                    for _ in range(per_tx):
                        await cur.execute(sql)
                        s += (await cur.fetchone())[0]
            return time.perf_counter() - t0, {"rows": count * per_tx, "sum0": s}

        return self.loop.run_until_complete(go())

class Asyncpg:
    name = "asyncpg"

    def __init__(self, dsn):
        import asyncpg

        self.module = asyncpg
        p = dsn_params(dsn)
        kwargs = {"user": p.get("user") or "postgres", "database": p.get("dbname")}
        if p.get("password"):
            kwargs["password"] = p["password"]
        if p.get("host"):
            kwargs["host"] = p["host"]
        if p.get("port"):
            kwargs["port"] = int(p["port"])
        self.connect_kwargs = kwargs
        self.loop = asyncio.new_event_loop()
        self.conn = self.loop.run_until_complete(asyncpg.connect(**kwargs))

    def close(self):
        try:
            self.loop.run_until_complete(self.conn.close())
        finally:
            self.loop.close()

    def _run(self, coro):
        return self.loop.run_until_complete(coro)

    def w2_types(self, composite):
        """json.loads for jsonb and the hstore codec; the other W2 types are built in."""
        self._run(self.conn.set_type_codec(
            "jsonb", encoder=json.dumps, decoder=json.loads, schema="pg_catalog"))
        self._run(self.conn.set_builtin_type_codec("hstore", codec_name="pg_contrib.hstore"))

    def fetch(self, sql):
        async def go():
            t0 = time.perf_counter()
            rows = await self.conn.fetch(sql)
            return time.perf_counter() - t0, rows

        dt, rows = self._run(go())
        info = summarize(rows)
        del rows
        return dt, info

    def fetch_dicts(self, sql):
        async def go():
            t0 = time.perf_counter()
            rows = [dict(r) for r in await self.conn.fetch(sql)]
            return time.perf_counter() - t0, rows

        dt, rows = self._run(go())
        info = summarize_any(rows)
        del rows
        return dt, info

    def stream(self, sql, itersize):
        async def go():
            n = s = 0
            t0 = time.perf_counter()
            async with self.conn.transaction():
                async for row in self.conn.cursor(sql, prefetch=itersize):
                    n += 1
                    s += row[0]
            return time.perf_counter() - t0, {"rows": n, "sum0": s}

        return self._run(go())

    def roundtrip(self, sql, n):
        async def go():
            s = 0
            t0 = time.perf_counter()
            for _ in range(n):
                row = await self.conn.fetchrow(sql)
                s += row[0]
            return time.perf_counter() - t0, {"rows": n, "sum0": s}

        return self._run(go())

    def aio_roundtrip(self, sql, n):
        return self.roundtrip(sql, n)

    def aio_gather(self, sql, conns, n):
        async def one(conn):
            s = 0
            for _ in range(n):
                row = await conn.fetchrow(sql)
                s += row[0]
            return s

        async def go():
            others = []
            try:
                while len(others) < conns:
                    others.append(await self.module.connect(**self.connect_kwargs))
                t0 = time.perf_counter()
                sums = await asyncio.gather(*(one(c) for c in others))
                dt = time.perf_counter() - t0
            finally:
                for c in others:
                    await c.close()
            return dt, {"rows": conns * n, "sum0": sum(sums)}

        return self._run(go())

    def params(self, n):
        args = param_rows(n)

        async def go():
            s, row = 0, None
            t0 = time.perf_counter()
            for a in args:
                row = await self.conn.fetchrow(PARAM_SQL_DOLLAR, *a)
                s += row[0]
            dt = time.perf_counter() - t0
            info = summarize_params(n, row)
            info["sum0"] = s
            return dt, info

        return self._run(go())

    def insert(self, table, n):
        rows = insert_rows(n)

        async def go():
            t0 = time.perf_counter()
            async with self.conn.transaction():
                await self.conn.executemany(
                    f"INSERT INTO {table} VALUES ($1, $2, $3, $4, $5)", rows)
            return time.perf_counter() - t0, {}

        return self._run(go())


    def copy_in(self, table, data, path):
        f = io.BytesIO(data)

        async def go():
            t0 = time.perf_counter()
            status = await self.conn.copy_to_table(table, source=f, format="text")
            return time.perf_counter() - t0, {"rows": int(status.split()[-1])}

        return self._run(go())

    def copy_file(self, table, path):
        async def go():
            t0 = time.perf_counter()
            status = await self.conn.copy_to_table(table, source=path, format="text")
            return time.perf_counter() - t0, {"rows": int(status.split()[-1])}

        return self._run(go())

    def copy_out(self, table):
        f = io.BytesIO()

        async def go():
            await self.conn.execute(NO_SYNC_SCANS)
            t0 = time.perf_counter()
            status = await self.conn.copy_from_table(table, output=f, format="text")
            return time.perf_counter() - t0, int(status.split()[-1])

        dt, rows = self._run(go())
        return dt, summarize_copy_out(f.getbuffer(), rows)


    def aio_pool_gather(self, sql, pool_size, tasks, n):
        async def go():
            pool = await self.module.create_pool(min_size=pool_size, max_size=pool_size,
                                                 **self.connect_kwargs)
            try:
                async def one():
                    s = 0
                    for _ in range(n):
                        async with pool.acquire() as conn:
                            row = await conn.fetchrow(sql)
                            s += row[0]
                    return s

                t0 = time.perf_counter()
                sums = await asyncio.gather(*(one() for _ in range(tasks)))
                dt = time.perf_counter() - t0
            finally:
                await pool.close()
            return dt, {"rows": tasks * n, "sum0": sum(sums)}

        return self._run(go())

    def aio_named_stream(self, sql, itersize):
        return self.stream(sql, itersize)

    def aio_copy_to(self, sql):
        f = io.BytesIO()

        async def go():
            t0 = time.perf_counter()
            await self.conn.copy_from_query(sql, output=f, format="text")
            return time.perf_counter() - t0

        dt = self._run(go())
        data = f.getbuffer()
        return dt, {"rows": bytes(data).count(b"\n"), "bytes": len(data)}

    def aio_transaction(self, sql, count, per_tx):
        async def go():
            s = 0
            t0 = time.perf_counter()
            for _ in range(count):
                async with self.conn.transaction():
                    for _ in range(per_tx):
                        row = await self.conn.fetchrow(sql)
                        s += row[0]
            return time.perf_counter() - t0, {"rows": count * per_tx, "sum0": s}

        return self._run(go())

# ---------------------------------------------------------------------- floor
class Floor:
    """The C program floor.c: libpq only, no Python objects.

    By default one floor process serves every command of a session on one
    connection, as a driver keeps its connection; ``oneshot=True`` starts a
    fresh process (and connection) per command instead.
    """

    name = "floor"

    def __init__(self, dsn, binary, oneshot=False, spawn=None):
        self.dsn = dsn
        self.binary = str(binary)
        self.proc = None
        # spawn(argv) -> (returncode, stdout, stderr), for one-shot commands
        self.spawn = spawn or run_argv
        if not oneshot:
            self.proc = subprocess.Popen(
                [self.binary, dsn, "serve"], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def close(self):
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        try:
            proc.stdin.close()
            proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait()
        finally:
            proc.stdout.close()
            proc.stderr.close()

    def _call(self, *args):
        args = [str(a) for a in args]
        if any("\n" in a for a in args):
            raise ValueError("floor commands are single lines")
        if self.proc is None:
            rc, line, err = self.spawn([self.binary, self.dsn, *args])
            if rc != 0:
                raise RuntimeError(f"floor exited {rc}: {err.strip()}")
        else:
            self.proc.stdin.write(" ".join(args) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
            if not line:
                proc, self.proc = self.proc, None
                rc = proc.wait()
                err = proc.stderr.read().strip()
                raise RuntimeError(f"floor exited {rc}: {err or 'without a message'}")
        out = json.loads(line)
        return out.pop("seconds"), out

    def fetch(self, sql):
        return self._call("fetch", 1, sql)

    def stream(self, sql, itersize):
        return self._call("stream", itersize, sql)

    def roundtrip(self, sql, n):
        dt, out = self._call("fetch", n, sql)
        # Every statement returns one row whose single value is "1".
        ones = out["bytes"] == n and out["touch"] == ord("1") * n
        out["sum0"] = n if ones else None
        return dt, out

    def params(self, n):
        return self._call("params", n)

    def insert(self, table, n):
        return self._call("insert", n, table)

    def copy_in(self, table, data, path):
        # The floor reads the same file into its own memory first.
        return self._call("copyin", COPY_CHUNK, f"mem {table} {path}")

    def copy_file(self, table, path):
        return self._call("copyin", COPY_CHUNK, f"file {table} {path}")

    def copy_out(self, table):
        return self._call("copyout", 0, table)


def run_argv(argv):
    res = subprocess.run(argv, capture_output=True, text=True, timeout=3600)
    return res.returncode, res.stdout, res.stderr


def vm_hwm_kb():
    """The resident-set high-water mark of this process image (Linux), or None."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


ADAPTERS = {"tolvar2": Tolvar2, "asyncpg": Asyncpg, "pg8000": Pg8000}
# The asyncio workloads: tolvar2.aio beside asyncpg.
AIO_ADAPTERS = {"tolvar2": Tolvar2Aio, "asyncpg": Asyncpg}


def available(name):
    """None if the driver can be imported, else the reason it cannot."""
    try:
        __import__({"pg8000": "pg8000.dbapi"}.get(name, name))
    except ImportError as e:
        return f"not installed ({e})"
    return None
