# Type information for the tolvar2 package.
from collections.abc import Callable
from typing import Any, Final, TypeVar, overload

from tolvar2 import errors as errors, extensions as extensions
from tolvar2._tolvar import (
    BINARY as BINARY,
    DATETIME as DATETIME,
    NUMBER as NUMBER,
    ROWID as ROWID,
    STRING as STRING,
    Binary as Binary,
    DatabaseError as DatabaseError,
    DataError as DataError,
    Date as Date,
    DateFromTicks as DateFromTicks,
    Error as Error,
    IntegrityError as IntegrityError,
    InterfaceError as InterfaceError,
    InternalError as InternalError,
    NotSupportedError as NotSupportedError,
    OperationalError as OperationalError,
    ProgrammingError as ProgrammingError,
    Time as Time,
    TimeFromTicks as TimeFromTicks,
    Timestamp as Timestamp,
    TimestampFromTicks as TimestampFromTicks,
    Warning as Warning,
    __libpq_version__ as __libpq_version__,
    __version__ as __version__,
    apilevel as apilevel,
    connection,
    cursor,
    paramstyle as paramstyle,
    threadsafety as threadsafety,
)

_T_conn = TypeVar("_T_conn", bound=connection)

@overload
def connect(dsn: str | None = None, connection_factory: None = None,
            cursor_factory: Callable[..., cursor] | None = None,
            **kwargs: Any) -> connection: ...
@overload
def connect(dsn: str | None, connection_factory: Callable[..., _T_conn],
            cursor_factory: Callable[..., cursor] | None = None,
            **kwargs: Any) -> _T_conn: ...
@overload
def connect(dsn: str | None = None, *, connection_factory: Callable[..., _T_conn],
            cursor_factory: Callable[..., cursor] | None = None,
            **kwargs: Any) -> _T_conn: ...

__all__ = [
    'connect', 'STRING', 'BINARY', 'NUMBER', 'DATETIME', 'ROWID', 'apilevel',
    'threadsafety', 'paramstyle', 'Error', 'Warning', 'InterfaceError', 'DatabaseError',
    'InternalError', 'OperationalError', 'ProgrammingError', 'IntegrityError',
    'DataError', 'NotSupportedError', 'Binary', 'Date', 'Time', 'Timestamp',
    'DateFromTicks', 'TimeFromTicks', 'TimestampFromTicks'
]
