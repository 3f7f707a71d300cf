"""Additional cursors, connections and helpers built on the core of tolvar2.

This module grows with the features that need pure-Python support, such as
the replication cursor.
"""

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
