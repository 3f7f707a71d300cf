"""Additional cursors, connections and helpers built on the core of tolvar2.

This module grows with the features that need pure-Python support, such as
the replication cursor and the reference wait callback, `wait_select`.
"""

import select as _select

# Types: JSON, UUID, network addresses, hstore, ranges, composites.
from tolvar2._json import (  # noqa: E402,F401
    Json, register_json, register_default_json, register_default_jsonb,
    JSON, JSONARRAY, JSONB, JSONBARRAY)
from tolvar2._uuid import UUID_adapter, register_uuid  # noqa: E402,F401
from tolvar2._net import Inet, register_inet, register_ipaddress  # noqa: E402,F401
from tolvar2._hstore import HstoreAdapter, register_hstore  # noqa: E402,F401
from tolvar2._range import (  # noqa: E402,F401
    Range, NumericRange, DateRange, DateTimeRange, DateTimeTZRange, RangeAdapter,
    NumberRangeAdapter, RangeCaster, register_range)
from tolvar2._composite import CompositeCaster, register_composite  # noqa: E402,F401

# ---------------------------------------------------------------------------
# Row cursors, logging cursors and bulk helpers. They live in private
# modules of their own; this section only publishes them.

from tolvar2._cursors import (  # noqa: E402,F401
    DictRow,
    DictCursorBase,
    DictCursor,
    DictConnection,
    RealDictRow,
    RealDictCursor,
    RealDictConnection,
    NamedTupleCursor,
    NamedTupleConnection,
    # named by pickled rows
    _rebuild_dictrow,
    _rebuild_record,
)
from tolvar2._logging import (  # noqa: E402,F401
    LoggingConnection,
    LoggingCursor,
    MinTimeLoggingConnection,
    MinTimeLoggingCursor,
)
from tolvar2._batch import execute_batch, execute_values  # noqa: E402,F401

# Streaming replication.
from tolvar2._replication import (  # noqa: E402,F401
    REPLICATION_PHYSICAL, REPLICATION_LOGICAL, StopReplication, ReplicationConnection,
    LogicalReplicationConnection, PhysicalReplicationConnection, ReplicationCursor,
    ReplicationMessage, parse_lsn, format_lsn)

def wait_select(conn):
    """Drive `conn` with poll() until its operation is complete, waiting
    for the socket with select-style calls in between.

    This is the reference wait callback for green mode::

        tolvar2.extensions.set_wait_callback(tolvar2.extras.wait_select)

    and also drives an asynchronous connection (its connection attempt, or
    the query of one of its cursors) to the end. It waits until the socket
    is readable or writable, as each ``conn.poll()`` asks, and returns once
    poll() reports POLL_OK.

    KeyboardInterrupt (Ctrl-C) while waiting cancels the query running on
    the server (``conn.cancel()``), goes on polling until the connection is
    idle again, and then raises the KeyboardInterrupt: no query is left
    running and the connection stays usable. A second KeyboardInterrupt
    while the cancellation is under way is raised at once (a green
    connection is then closed, its state being unknown).

    Raises whatever ``conn.poll()`` raises (the error of the query, or
    OperationalError when the connection is lost), and OperationalError for
    a poll() result it does not know.
    """
    from tolvar2.extensions import POLL_OK, POLL_READ, POLL_WRITE
    from tolvar2 import OperationalError

    interrupted = None
    while True:
        try:
            state = conn.poll()
            if state == POLL_OK:
                break
            if state == POLL_READ:
                _wait_fd(conn.fileno(), write=False)
            elif state == POLL_WRITE:
                _wait_fd(conn.fileno(), write=True)
            else:
                raise OperationalError(f"bad state from poll: {state}")
        except KeyboardInterrupt as exc:
            if interrupted is not None:
                raise
            interrupted = exc
            try:
                conn.cancel()
            except Exception:
                # Still connecting, or the server is gone: nothing to cancel.
                raise exc from None
        except Exception:
            # After a cancellation the query ends with its error (or the
            # connection with its loss): the interrupt is what to report.
            if interrupted is None:
                raise
            break
    if interrupted is not None:
        raise interrupted


def _wait_fd(fd, write):
    # poll() has no limit on descriptor numbers; select() is the fallback.
    if hasattr(_select, "poll"):
        poller = _select.poll()
        poller.register(fd, _select.POLLOUT if write else _select.POLLIN)
        poller.poll()
    elif write:
        _select.select([], [fd], [])
    else:
        _select.select([fd], [], [])
