"""UUID: uuid.UUID objects to and from the uuid type.

uuid.UUID values are adapted from import on (also inside lists, which then
become uuid[]); uuid[] columns come back as lists of str. Call
:func:`register_uuid` to have uuid values come back as uuid.UUID.
"""

import uuid

from tolvar2 import _tolvar
from tolvar2._tolvar import STRING, new_array_type, register_type
from tolvar2._typeutil import oid_tuple, publish_in, QuotesItself, register_adapter

UUID_OID = 2950
UUIDARRAY_OID = 2951


class UUID_adapter(QuotesItself):
    """Adapts a uuid.UUID to the literal ``'<uuid>'::uuid``."""

    def __init__(self, uuid):
        self._uuid = uuid

    def getquoted(self):
        """The SQL literal, as bytes."""
        return b"'" + str(self._uuid).encode("ascii") + b"'::uuid"

    def __str__(self):
        return f"'{self._uuid}'::uuid"


def register_uuid(oids=None, conn_or_curs=None):
    """Make uuid values (and uuid[]) come back as uuid.UUID objects.

    `oids` is the OID of the uuid type, or a pair (uuid OID, uuid[] OID);
    by default the built-in 2950 and 2951. The typecasters are registered
    on `conn_or_curs`, globally when it is None. uuid.UUID objects are
    adapted to uuid values in any case. Returns the uuid typecaster; a
    malformed value raises DataError when fetched.
    """
    if not oids:
        oid1, oid2 = (UUID_OID,), (UUIDARRAY_OID,)
    elif isinstance(oids, (list, tuple)):
        oid1, oid2 = oid_tuple(oids[0]), oid_tuple(oids[1])
    else:
        oid1, oid2 = oid_tuple(oids), (UUIDARRAY_OID,)

    caster = _tolvar._new_uuid_type(oid1, "UUID")
    array = new_array_type(oid2, "UUID[]", caster)
    register_type(caster, conn_or_curs)
    register_type(array, conn_or_curs)
    register_adapter(uuid.UUID, UUID_adapter)
    return caster


register_adapter(uuid.UUID, UUID_adapter)
# Until register_uuid(): the elements as text, like inet[] and cidr[].
UUIDARRAY = new_array_type((UUIDARRAY_OID,), "UUIDARRAY", STRING)
register_type(UUIDARRAY)

publish_in("tolvar2.extras", UUID_adapter, register_uuid)
