"""Additional cursors, connections and helpers built on the core of tolvar2.

This module grows with the features that need pure-Python support, such as
the replication cursor.
"""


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
