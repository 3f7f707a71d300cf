"""Change data capture with logical replication: every insert, update and
delete of a table, streamed with the test_decoding plugin and acknowledged.

Usage: python examples/logical_replication.py "host=... dbname=..."   (or set TOLVAR_DSN)

The server needs wal_level = logical and a free replication slot (the
throwaway server of `make demo` and `make test` has both). The example
creates a table and a slot, changes the table from an ordinary connection
in another thread, prints each change as it arrives, acknowledges it, and
drops both again.
"""

import os
import sys
import threading

import tolvar2
from tolvar2 import errors
from tolvar2.extras import (LogicalReplicationConnection, ReplicationMessage, StopReplication,
                            format_lsn)

SLOT = "tolvar_example"
TABLE = "tolvar_example_fruit"


def writer(dsn: str) -> None:
    """Makes some changes in three transactions, then inserts the stop marker."""
    conn = tolvar2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.executemany(f"INSERT INTO {TABLE} (name, price) VALUES (%s, %s)",
                        [("apple", 1.25), ("pear", 2.00), ("fig", 3.10)])
        conn.commit()
        cur.execute(f"UPDATE {TABLE} SET price = price * 2 WHERE name = 'pear'")
        cur.execute(f"DELETE FROM {TABLE} WHERE name = 'fig'")
        conn.commit()
    finally:
        # Also after a failure, so that the consumer stops.
        conn.rollback()
        conn.cursor().execute(f"INSERT INTO {TABLE} (name, price) VALUES ('done', 0)")
        conn.commit()
        conn.close()


def main(argv: list[str]) -> int:
    dsn = argv[1] if len(argv) > 1 else os.environ.get("TOLVAR_DSN")
    if not dsn:
        print((__doc__ or "").strip(), file=sys.stderr)
        return 2

    admin = tolvar2.connect(dsn)
    admin.autocommit = True
    admin.cursor().execute(
        f"CREATE TABLE IF NOT EXISTS {TABLE} (id serial PRIMARY KEY, name text, price numeric)")

    conn = tolvar2.connect(dsn, connection_factory=LogicalReplicationConnection)
    cur = conn.cursor()
    try:
        cur.create_replication_slot(SLOT, output_plugin="test_decoding")
    except errors.DuplicateObject:
        pass  # left by an earlier run: it resumes where that one stopped
    try:
        cur.start_replication(SLOT, decode=True, status_interval=5,
                              options={"include-xids": False, "include-timestamp": True})

        threading.Thread(target=writer, args=(dsn,), daemon=True).start()

        def consume(msg: ReplicationMessage) -> None:
            print(f"{format_lsn(msg.data_start):>12}  {msg.payload}")
            # Everything up to here is processed: the server may forget it.
            # The position goes out with the next status update (every 5 s
            # here); force=True sends it at once.
            stop = "'done'" in msg.payload
            msg.cursor.send_feedback(flush_lsn=msg.data_start, force=stop)
            if stop:
                raise StopReplication

        cur.consume_stream(consume)
        print(f"stopped; the server's WAL ends at {format_lsn(cur.wal_end)}")
    finally:
        # A stream still open ends before the command.
        cur.drop_replication_slot(SLOT)
        conn.close()
        admin.cursor().execute(f"DROP TABLE {TABLE}")
        admin.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
