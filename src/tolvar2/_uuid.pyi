# Type information for tolvar2._uuid (published by tolvar2.extras and tolvar2.extensions).
import uuid
from collections.abc import Sequence
from typing import Any, Final

from tolvar2._tolvar import _type, connection, cursor
from tolvar2._typeutil import QuotesItself

UUID_OID: Final = 2950
UUIDARRAY_OID: Final = 2951

class UUID_adapter(QuotesItself):
    def __init__(self, uuid: uuid.UUID) -> None: ...
    def __conform__(self, proto: Any) -> UUID_adapter | None: ...
    def getquoted(self) -> bytes: ...

def register_uuid(oids: int | Sequence[int] | None = None,
                  conn_or_curs: connection | cursor | None = None) -> _type: ...

UUIDARRAY: _type
