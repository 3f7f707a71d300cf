# Type information for the bulk helpers (published by tolvar2.extras).
from collections.abc import Iterable
from typing import Any, Literal, overload

from tolvar2._tolvar import _Params, _Query, cursor

def execute_batch(cur: cursor, sql: _Query, argslist: Iterable[_Params],
                  page_size: int = 100) -> None: ...
# The rows are those of the cursor's class (tuples, DictRow, ...): Any.
@overload
def execute_values(cur: cursor, sql: _Query, argslist: Iterable[_Params],
                   template: _Query | None = None, page_size: int = 100, *,
                   fetch: Literal[True]) -> list[Any]: ...
@overload
def execute_values(cur: cursor, sql: _Query, argslist: Iterable[_Params],
                   template: _Query | None, page_size: int, fetch: Literal[True]) -> list[Any]: ...
@overload
def execute_values(cur: cursor, sql: _Query, argslist: Iterable[_Params],
                   template: _Query | None = None, page_size: int = 100,
                   fetch: Literal[False] = False) -> None: ...
@overload
def execute_values(cur: cursor, sql: _Query, argslist: Iterable[_Params],
                   template: _Query | None = None, page_size: int = 100,
                   fetch: bool = False) -> list[Any] | None: ...
