# Type information for the bulk helpers (published by tolvar2.extras).
from collections.abc import Iterable
from typing import Any

from tolvar2._tolvar import _Params, _Query, cursor

def execute_batch(cur: cursor, sql: _Query, argslist: Iterable[_Params],
                  page_size: int = 100) -> None: ...
def execute_values(cur: cursor, sql: _Query, argslist: Iterable[_Params],
                   template: _Query | None = None, page_size: int = 100,
                   fetch: bool = False) -> list[Any] | None: ...
