# Type information for tolvar2.extensions.
from collections.abc import Callable
from typing import Any, Final

from tolvar2._tolvar import (
    BINARY as BINARY,
    BINARYARRAY as BINARYARRAY,
    BOOLEAN as BOOLEAN,
    BOOLEANARRAY as BOOLEANARRAY,
    BYTES as BYTES,
    BYTESARRAY as BYTESARRAY,
    CIDRARRAY as CIDRARRAY,
    DATE as DATE,
    DATEARRAY as DATEARRAY,
    DATETIME as DATETIME,
    DATETIMEARRAY as DATETIMEARRAY,
    DATETIMETZ as DATETIMETZ,
    DATETIMETZARRAY as DATETIMETZARRAY,
    DECIMAL as DECIMAL,
    DECIMALARRAY as DECIMALARRAY,
    FLOAT as FLOAT,
    FLOATARRAY as FLOATARRAY,
    INETARRAY as INETARRAY,
    INTEGER as INTEGER,
    INTEGERARRAY as INTEGERARRAY,
    INTERVAL as INTERVAL,
    INTERVALARRAY as INTERVALARRAY,
    LONGINTEGER as LONGINTEGER,
    LONGINTEGERARRAY as LONGINTEGERARRAY,
    MACADDRARRAY as MACADDRARRAY,
    NUMBER as NUMBER,
    PYDATE as PYDATE,
    PYDATEARRAY as PYDATEARRAY,
    PYDATETIME as PYDATETIME,
    PYDATETIMEARRAY as PYDATETIMEARRAY,
    PYDATETIMETZ as PYDATETIMETZ,
    PYDATETIMETZARRAY as PYDATETIMETZARRAY,
    PYINTERVAL as PYINTERVAL,
    PYINTERVALARRAY as PYINTERVALARRAY,
    PYTIME as PYTIME,
    PYTIMEARRAY as PYTIMEARRAY,
    ROWID as ROWID,
    ROWIDARRAY as ROWIDARRAY,
    STRING as STRING,
    STRINGARRAY as STRINGARRAY,
    TIME as TIME,
    TIMEARRAY as TIMEARRAY,
    UNICODE as UNICODE,
    UNICODEARRAY as UNICODEARRAY,
    UNKNOWN as UNKNOWN,
    AsIs as AsIs,
    Binary as Binary,
    Boolean as Boolean,
    Column as Column,
    ConnectionInfo as ConnectionInfo,
    DateFromPy as DateFromPy,
    Diagnostics as Diagnostics,
    Float as Float,
    Int as Int,
    IntervalFromPy as IntervalFromPy,
    ISQLQuote as ISQLQuote,
    List as List,
    Notify as Notify,
    QueryCanceledError as QueryCanceledError,
    QuotedString as QuotedString,
    ReplicationConnection as ReplicationConnection,
    ReplicationCursor as ReplicationCursor,
    ReplicationMessage as ReplicationMessage,
    TimeFromPy as TimeFromPy,
    TimestampFromPy as TimestampFromPy,
    TransactionRollbackError as TransactionRollbackError,
    Xid as Xid,
    _type,
    adapt as adapt,
    adapters as adapters,
    binary_types as binary_types,
    connection as connection,
    cursor as cursor,
    encodings as encodings,
    encrypt_password as encrypt_password,
    libpq_version as libpq_version,
    lobject as lobject,
    new_array_type as new_array_type,
    new_type as new_type,
    parse_dsn as parse_dsn,
    quote_ident as quote_ident,
    register_type as register_type,
    string_types as string_types,
    get_wait_callback as get_wait_callback,
    set_wait_callback as set_wait_callback,
)
from tolvar2._json import JSON as JSON, JSONARRAY as JSONARRAY, JSONB as JSONB, JSONBARRAY as JSONBARRAY
from tolvar2._range import Range as Range
from tolvar2._sqlin import NoneAdapter as NoneAdapter, SQL_IN as SQL_IN
from tolvar2._uuid import UUIDARRAY as UUIDARRAY

__all__ = [
    'make_dsn', 'parse_dsn', 'libpq_version', 'encrypt_password', 'Diagnostics',
    'QueryCanceledError', 'TransactionRollbackError', 'encodings', 'connection',
    'cursor', 'ReplicationConnection', 'ReplicationCursor', 'ReplicationMessage', 'Column', 'Notify', 'Xid', 'ConnectionInfo', 'lobject', 'quote_ident', 'adapt', 'adapters',
    'register_adapter', 'ISQLQuote', 'AsIs', 'QuotedString', 'Boolean', 'Int', 'Float',
    'Binary', 'List', 'DateFromPy', 'TimeFromPy', 'TimestampFromPy', 'IntervalFromPy',
    'new_type', 'new_array_type', 'register_type', 'ISOLATION_LEVEL_AUTOCOMMIT',
    'ISOLATION_LEVEL_READ_UNCOMMITTED', 'ISOLATION_LEVEL_READ_COMMITTED',
    'ISOLATION_LEVEL_REPEATABLE_READ', 'ISOLATION_LEVEL_SERIALIZABLE',
    'ISOLATION_LEVEL_DEFAULT', 'STATUS_SETUP', 'STATUS_READY', 'STATUS_BEGIN',
    'STATUS_PREPARED', 'STATUS_IN_TRANSACTION', 'TRANSACTION_STATUS_IDLE',
    'TRANSACTION_STATUS_ACTIVE', 'TRANSACTION_STATUS_INTRANS',
    'TRANSACTION_STATUS_INERROR', 'TRANSACTION_STATUS_UNKNOWN',
    'set_wait_callback', 'get_wait_callback', 'POLL_OK', 'POLL_READ', 'POLL_WRITE', 'POLL_ERROR', 'BINARY', 'BINARYARRAY',
    'BOOLEAN', 'BOOLEANARRAY', 'BYTES', 'BYTESARRAY', 'CIDRARRAY', 'DATE', 'DATEARRAY',
    'DATETIME', 'DATETIMEARRAY', 'DATETIMETZ', 'DATETIMETZARRAY', 'DECIMAL',
    'DECIMALARRAY', 'FLOAT', 'FLOATARRAY', 'INETARRAY', 'INTEGER', 'INTEGERARRAY',
    'INTERVAL', 'INTERVALARRAY', 'LONGINTEGER', 'LONGINTEGERARRAY', 'MACADDRARRAY',
    'NUMBER', 'PYDATE', 'PYDATEARRAY', 'PYDATETIME', 'PYDATETIMEARRAY', 'PYDATETIMETZ',
    'PYDATETIMETZARRAY', 'PYINTERVAL', 'PYINTERVALARRAY', 'PYTIME', 'PYTIMEARRAY',
    'ROWID', 'ROWIDARRAY', 'STRING', 'STRINGARRAY', 'TIME', 'TIMEARRAY', 'UNICODE',
    'UNICODEARRAY', 'UNKNOWN', 'string_types', 'binary_types', 'JSON', 'JSONARRAY', 'JSONB',
    'JSONBARRAY', 'SQL_IN', 'NoneAdapter', 'UUIDARRAY', 'Range'
]

ISOLATION_LEVEL_AUTOCOMMIT: Final = 0
ISOLATION_LEVEL_READ_UNCOMMITTED: Final = 4
ISOLATION_LEVEL_READ_COMMITTED: Final = 1
ISOLATION_LEVEL_REPEATABLE_READ: Final = 2
ISOLATION_LEVEL_SERIALIZABLE: Final = 3
ISOLATION_LEVEL_DEFAULT: Final = None

STATUS_SETUP: Final = 0
STATUS_READY: Final = 1
STATUS_BEGIN: Final = 2
STATUS_IN_TRANSACTION: Final = 2
STATUS_PREPARED: Final = 5

POLL_OK: Final = 0
POLL_READ: Final = 1
POLL_WRITE: Final = 2
POLL_ERROR: Final = 3

TRANSACTION_STATUS_IDLE: Final = 0
TRANSACTION_STATUS_ACTIVE: Final = 1
TRANSACTION_STATUS_INTRANS: Final = 2
TRANSACTION_STATUS_INERROR: Final = 3
TRANSACTION_STATUS_UNKNOWN: Final = 4

def make_dsn(dsn: str | bytes | None = None, **kwargs: Any) -> str: ...
def register_adapter(typ: type, callable: Callable[[Any], Any]) -> None: ...
