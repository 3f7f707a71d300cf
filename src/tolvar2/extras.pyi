# Type information for tolvar2.extras.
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
