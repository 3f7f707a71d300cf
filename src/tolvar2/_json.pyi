# Type information for tolvar2._json (published by tolvar2.extras and tolvar2.extensions).
from collections.abc import Callable
from typing import Any, Final

from tolvar2._tolvar import _type, connection, cursor
from tolvar2._typeutil import QuotesItself

JSON_OID: Final = 114
JSONARRAY_OID: Final = 199
JSONB_OID: Final = 3802
JSONBARRAY_OID: Final = 3807

class Json(QuotesItself):
    adapted: Any
    def __init__(self, adapted: Any,
                 dumps: Callable[[Any], str | bytes] | None = None) -> None: ...
    def __conform__(self, proto: Any) -> Json | None: ...
    def dumps(self, obj: Any) -> str | bytes: ...
    def prepare(self, conn: connection) -> None: ...
    def getquoted(self) -> bytes: ...

def register_json(conn_or_curs: connection | cursor | None = None, globally: bool = False,
                  loads: Callable[[str], Any] | None = None, oid: int | None = None,
                  array_oid: int | None = None, name: str = "json") -> tuple[_type, _type | None]: ...
def register_default_json(conn_or_curs: connection | cursor | None = None, globally: bool = False,
                          loads: Callable[[str], Any] | None = None) -> tuple[_type, _type | None]: ...
def register_default_jsonb(conn_or_curs: connection | cursor | None = None, globally: bool = False,
                           loads: Callable[[str], Any] | None = None) -> tuple[_type, _type | None]: ...

JSON: _type
JSONARRAY: _type
JSONB: _type
JSONBARRAY: _type
