# Type information for tolvar2._replication (re-exported by tolvar2.extras).
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Final, TypeVar, overload

from tolvar2 import _tolvar as _core
from tolvar2._tolvar import (
    ProgrammingError as ProgrammingError,
    ReplicationMessage as ReplicationMessage,
    quote_ident as quote_ident,
)

__all__ = [
    "REPLICATION_PHYSICAL", "REPLICATION_LOGICAL", "StopReplication", "ReplicationConnection",
    "LogicalReplicationConnection", "PhysicalReplicationConnection", "ReplicationCursor",
    "ReplicationMessage", "parse_lsn", "format_lsn",
]

REPLICATION_PHYSICAL: Final[int]
REPLICATION_LOGICAL: Final[int]

_T_cur = TypeVar("_T_cur", bound=_core.cursor)
_Lsn = int | str
_OptionValue = str | int | float | bool | None

class StopReplication(Exception): ...

def parse_lsn(lsn: _Lsn) -> int: ...
def format_lsn(lsn: _Lsn) -> str: ...

class ReplicationConnection(_core.ReplicationConnection):
    @overload
    def cursor(self, name: str | bytes | None = None, cursor_factory: None = None,
               withhold: bool = False, scrollable: bool | None = None) -> ReplicationCursor: ...
    @overload
    def cursor(self, name: str | bytes | None = None, *,
               cursor_factory: Callable[..., _T_cur],
               withhold: bool = False, scrollable: bool | None = None) -> _T_cur: ...
    @overload
    def cursor(self, name: str | bytes | None, cursor_factory: Callable[..., _T_cur],
               withhold: bool = False, scrollable: bool | None = None) -> _T_cur: ...

class LogicalReplicationConnection(ReplicationConnection):
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class PhysicalReplicationConnection(ReplicationConnection):
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class ReplicationCursor(_core.ReplicationCursor):
    def create_replication_slot(self, slot_name: str, slot_type: int | None = None,
                                output_plugin: str | None = None) -> None: ...
    def drop_replication_slot(self, slot_name: str) -> None: ...
    def start_replication(
        self, slot_name: str | None = None, slot_type: int | None = None, start_lsn: _Lsn = 0,
        timeline: int = 0,
        options: Mapping[str, _OptionValue] | Iterable[tuple[str, _OptionValue]] | None = None,
        decode: bool = False, status_interval: float = 10) -> None: ...
    def consume_stream(self, consume: Callable[[ReplicationMessage], object],
                       keepalive_interval: float | None = None) -> None: ...
    def fileno(self) -> int: ...
