# Type information for tolvar2.extras.
from tolvar2._tolvar import connection as _connection
from tolvar2._batch import execute_batch as execute_batch, execute_values as execute_values
from tolvar2._cursors import (
    DictConnection as DictConnection,
    DictCursor as DictCursor,
    DictCursorBase as DictCursorBase,
    DictRow as DictRow,
    NamedTupleConnection as NamedTupleConnection,
    NamedTupleCursor as NamedTupleCursor,
    RealDictConnection as RealDictConnection,
    RealDictCursor as RealDictCursor,
    RealDictRow as RealDictRow,
)
from tolvar2._logging import (
    LoggingConnection as LoggingConnection,
    LoggingCursor as LoggingCursor,
    MinTimeLoggingConnection as MinTimeLoggingConnection,
    MinTimeLoggingCursor as MinTimeLoggingCursor,
)
from tolvar2._composite import CompositeCaster as CompositeCaster, register_composite as register_composite
from tolvar2._hstore import HstoreAdapter as HstoreAdapter, register_hstore as register_hstore
from tolvar2._json import (
    JSON as JSON,
    JSONARRAY as JSONARRAY,
    JSONB as JSONB,
    JSONBARRAY as JSONBARRAY,
    Json as Json,
    register_default_json as register_default_json,
    register_default_jsonb as register_default_jsonb,
    register_json as register_json,
)
from tolvar2._net import Inet as Inet, register_inet as register_inet, register_ipaddress as register_ipaddress
from tolvar2._range import (
    DateRange as DateRange,
    DateTimeRange as DateTimeRange,
    DateTimeTZRange as DateTimeTZRange,
    NumberRangeAdapter as NumberRangeAdapter,
    NumericRange as NumericRange,
    Range as Range,
    RangeAdapter as RangeAdapter,
    RangeCaster as RangeCaster,
    register_range as register_range,
)
from tolvar2._replication import (
    REPLICATION_LOGICAL as REPLICATION_LOGICAL,
    REPLICATION_PHYSICAL as REPLICATION_PHYSICAL,
    LogicalReplicationConnection as LogicalReplicationConnection,
    PhysicalReplicationConnection as PhysicalReplicationConnection,
    ReplicationConnection as ReplicationConnection,
    ReplicationCursor as ReplicationCursor,
    ReplicationMessage as ReplicationMessage,
    StopReplication as StopReplication,
    format_lsn as format_lsn,
    parse_lsn as parse_lsn,
)
from tolvar2._uuid import UUID_adapter as UUID_adapter, register_uuid as register_uuid

def wait_select(conn: _connection) -> None: ...
