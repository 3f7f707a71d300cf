# Type information for tolvar2.pool.
from collections.abc import Hashable
from typing import Any

from tolvar2._tolvar import Error, connection

__all__ = [
    'PoolError', 'AbstractConnectionPool', 'SimpleConnectionPool',
    'ThreadedConnectionPool'
]

class PoolError(Error): ...

class AbstractConnectionPool:
    minconn: int
    maxconn: int
    closed: bool
    def __init__(self, minconn: int, maxconn: int, *args: Any, **kwargs: Any) -> None: ...

class SimpleConnectionPool(AbstractConnectionPool):
    def getconn(self, key: Hashable | None = None) -> connection: ...
    def putconn(self, conn: connection, key: Hashable | None = None,
                close: bool = False) -> None: ...
    def closeall(self) -> None: ...

class ThreadedConnectionPool(AbstractConnectionPool):
    def getconn(self, key: Hashable | None = None,
                timeout: float | None = None) -> connection: ...
    def putconn(self, conn: connection | None = None, key: Hashable | None = None,
                close: bool = False) -> None: ...
    def closeall(self) -> None: ...
