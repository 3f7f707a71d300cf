"""Threads sharing a connection pool: bulk insert, composed queries, dict rows.

Usage: python examples/orders.py "host=... dbname=..."   (or set TOLVAR_DSN)
"""

import os
import sys
import threading
from decimal import Decimal

import tolvar2
from tolvar2 import errorcodes, extras, sql
from tolvar2.pool import PoolError, ThreadedConnectionPool


def create_tables(pool: ThreadedConnectionPool) -> None:
    conn = pool.getconn()
    try:
        with conn:
            cur = conn.cursor()
            cur.execute("DROP TABLE IF EXISTS example_orders")
            cur.execute("CREATE TABLE example_orders (id serial PRIMARY KEY, "
                        "customer text NOT NULL, amount numeric(10,2) NOT NULL, "
                        "UNIQUE (customer, amount))")
    finally:
        pool.putconn(conn)


def load(pool: ThreadedConnectionPool, customer: str, n: int) -> list[int]:
    """Insert `n` orders for `customer` in one statement per 50 rows; return their ids."""
    rows = [(customer, Decimal(i) / 4) for i in range(n)]
    conn = pool.getconn(timeout=10)
    try:
        with conn:
            cur = conn.cursor()
            inserted = extras.execute_values(
                cur, "INSERT INTO example_orders (customer, amount) VALUES %s RETURNING id",
                rows, page_size=50, fetch=True)
            return [row[0] for row in inserted]
    finally:
        pool.putconn(conn)


def totals(pool: ThreadedConnectionPool, column: str) -> list[extras.RealDictRow]:
    query = sql.SQL("SELECT {col}, sum(amount) AS total FROM {table} "
                    "GROUP BY {col} ORDER BY {col}").format(
        col=sql.Identifier(column), table=sql.Identifier("example_orders"))
    conn = pool.getconn(timeout=10)
    try:
        cur = conn.cursor(cursor_factory=extras.RealDictCursor)
        cur.execute(query)
        return cur.fetchall()
    finally:
        pool.putconn(conn)


def duplicate(pool: ThreadedConnectionPool) -> str:
    conn = pool.getconn(timeout=10)
    try:
        cur = conn.cursor()
        try:
            cur.execute("INSERT INTO example_orders (customer, amount) VALUES (%s, %s)",
                        ("ann", Decimal(0)))
        except tolvar2.IntegrityError as e:
            conn.rollback()
            return errorcodes.lookup(e.pgcode or "")
        conn.rollback()
        return "no error"
    finally:
        pool.putconn(conn)


def main(argv: list[str]) -> int:
    dsn = argv[1] if len(argv) > 1 else os.environ.get("TOLVAR_DSN")
    if not dsn:
        print((__doc__ or "").strip(), file=sys.stderr)
        return 2
    pool = ThreadedConnectionPool(1, 3, dsn)
    try:
        create_tables(pool)
        ids: dict[str, list[int]] = {}

        def work(customer: str) -> None:
            ids[customer] = load(pool, customer, 120)

        threads = [threading.Thread(target=work, args=(c,)) for c in ("ann", "bob", "cy")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        for customer, got in sorted(ids.items()):
            print(f"{customer}: {len(got)} orders inserted")
        for row in totals(pool, "customer"):
            print(f"{row['customer']}: total {row['total']}")
        print("inserting a duplicate:", duplicate(pool))
        conn = pool.getconn(timeout=10)
        with conn:
            conn.cursor().execute("DROP TABLE example_orders")
        pool.putconn(conn)
    except PoolError as e:
        print(f"pool: {e}", file=sys.stderr)
        return 1
    finally:
        pool.closeall()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
