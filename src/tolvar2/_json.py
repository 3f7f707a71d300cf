"""JSON and jsonb: values decoded with json.loads, `Json` to send objects.

The built-in json (114) and jsonb (3802) types and their arrays are
registered globally at import with the typecasters `JSON`, `JSONARRAY`,
`JSONB` and `JSONBARRAY`.
"""

import json

from tolvar2._tolvar import (
    JsonLoader, ProgrammingError, QuotedString, new_array_type, new_type, register_type)
from tolvar2._typeutil import catalog_rows, publish_in, QuotesItself, scope

JSON_OID = 114
JSONARRAY_OID = 199
JSONB_OID = 3802
JSONBARRAY_OID = 3807


class Json(QuotesItself):
    """An adapter passing any JSON-serialisable object as a JSON literal.

    ``Json(obj)`` quotes ``dumps(obj)`` as an SQL string, which the server
    reads as json or jsonb as the context asks. `dumps` defaults to
    :func:`json.dumps`; a subclass may override the :meth:`dumps` method
    instead. Dicts are not adapted this way unless asked:
    ``register_adapter(dict, Json)``.

    The object is serialised when the query is built: errors of `dumps`
    (TypeError for what JSON cannot represent) propagate from ``execute``.
    """

    def __init__(self, adapted, dumps=None):
        self.adapted = adapted
        self._conn = None
        self._dumps = dumps or json.dumps

    def dumps(self, obj):
        """Serialise `obj` to a JSON text (str or bytes)."""
        return self._dumps(obj)

    def prepare(self, conn):
        """Quote for `conn` (its encoding and string-quoting rules)."""
        self._conn = conn

    def getquoted(self):
        """The SQL literal of the serialised object, as bytes."""
        s = self.dumps(self.adapted)
        qs = QuotedString(s)
        if self._conn is not None:
            qs.prepare(self._conn)
        return qs.getquoted()

    def __str__(self):
        return self.getquoted().decode("utf-8", "replace")

    def __repr__(self):
        return f"{self.__class__.__name__}({self.adapted!r})"


def _create_json_typecasters(oid, array_oid, loads=None, name="JSON"):
    """The typecasters (value, array or None) decoding with `loads`."""
    loads = loads or json.loads
    # A native callable: typecast_json(text, cursor) is loads(text), and a
    # ValueError of loads (malformed JSON) becomes DataError.
    typecast_json = JsonLoader(loads)

    caster = new_type((oid,), name, typecast_json)
    array = new_array_type((array_oid,), f"{name}ARRAY", caster) if array_oid else None
    return caster, array


def _get_json_oids(conn_or_curs, name):
    rows = catalog_rows(
        conn_or_curs,
        "SELECT t.oid, t.typarray FROM pg_catalog.pg_type t WHERE t.oid = to_regtype(%s)",
        (name,))
    if not rows:
        raise ProgrammingError(f"{name} data type not found")
    return rows[0]


def register_json(conn_or_curs=None, globally=False, loads=None, oid=None, array_oid=None,
                  name="json"):
    """Decode the values of a JSON type (and its array) with `loads`.

    `loads` defaults to :func:`json.loads`. Without `oid` the OIDs of the
    type called `name` (json, jsonb or a domain) are looked up through
    `conn_or_curs`; with it, `array_oid` is the OID of its array type (or
    None). The typecasters are registered on `conn_or_curs`, or
    for every connection when `globally` is true or `conn_or_curs` is None.

    A value `loads` rejects with ValueError raises DataError when fetched.
    Returns the pair ``(JSON, JSONARRAY)`` of typecasters (the second None
    when the type has no array). Raises ProgrammingError when the type is
    not found or no connection is given to look it up.
    """
    if oid is None:
        oid, array_oid = _get_json_oids(conn_or_curs, name)
    caster, array = _create_json_typecasters(oid, array_oid, loads=loads, name=name.upper())
    target = scope(conn_or_curs, globally)
    register_type(caster, target)
    if array is not None:
        register_type(array, target)
    return caster, array


def register_default_json(conn_or_curs=None, globally=False, loads=None):
    """Decode the built-in json type (OID 114, array 199) with `loads`.

    Registered on `conn_or_curs`, or globally when `globally` is true or
    `conn_or_curs` is None; no server query is needed. `loads` defaults
    to :func:`json.loads`. Returns the ``(JSON, JSONARRAY)`` typecasters.

    Nothing is raised here; a value `loads` rejects with ValueError raises
    DataError when fetched.
    """
    return register_json(conn_or_curs=conn_or_curs, globally=globally, loads=loads,
                         oid=JSON_OID, array_oid=JSONARRAY_OID)


def register_default_jsonb(conn_or_curs=None, globally=False, loads=None):
    """Decode the built-in jsonb type (OID 3802, array 3807) with `loads`.

    Registered on `conn_or_curs`, or globally when `globally` is true or
    `conn_or_curs` is None, with `loads` (default :func:`json.loads`), as
    :func:`register_default_json`; returns the ``(JSONB, JSONBARRAY)``
    typecasters. A value `loads` rejects raises DataError when fetched.
    """
    return register_json(conn_or_curs=conn_or_curs, globally=globally, loads=loads,
                         oid=JSONB_OID, array_oid=JSONBARRAY_OID, name="jsonb")


JSON, JSONARRAY = register_default_json(globally=True)
JSONB, JSONBARRAY = register_default_jsonb(globally=True)

publish_in("tolvar2.extras", Json, register_json, register_default_json, register_default_jsonb)
