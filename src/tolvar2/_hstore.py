"""hstore: the key/value type of the hstore extension as dicts of str."""

from tolvar2 import _tolvar
from tolvar2._tolvar import ProgrammingError, new_array_type, register_type
from tolvar2._typeutil import (
    catalog_rows, oid_tuple, publish_in, quoted, QuotesItself, register_adapter, scope)


class HstoreAdapter(QuotesItself):
    """Adapts a dict of str keys and str (or None) values to an hstore.

    Registered for dict by :func:`register_hstore`. The literal is
    ``hstore(ARRAY[keys]::text[], ARRAY[values]::text[])``, so that any
    text, quotes, backslashes and ``=>`` included, goes through the
    driver's own string quoting. Raises TypeError for keys that are not str
    and for values that are neither str nor None.
    """

    def __init__(self, wrapped):
        self.wrapped = wrapped
        self.conn = None

    def prepare(self, conn):
        """Quote for `conn`."""
        self.conn = conn

    def getquoted(self):
        """The SQL expression of the hstore, as bytes."""
        items = list(self.wrapped.items())
        if not items:
            return b"''::hstore"
        keys, values = [], []
        for k, v in items:
            if not isinstance(k, str):
                raise TypeError(f"hstore keys must be str, not {type(k).__name__}")
            if v is not None and not isinstance(v, str):
                raise TypeError(f"hstore values must be str or None, not {type(v).__name__}")
            keys.append(quoted(k, self.conn))
            values.append(quoted(v, self.conn))
        return (b"hstore(ARRAY[" + b",".join(keys) + b"]::text[], ARRAY["
                + b",".join(values) + b"]::text[])")

    def __str__(self):
        return self.getquoted().decode("utf-8", "replace")

    @classmethod
    def parse(cls, s, cur, _bsdec=None):
        """The dict of the hstore text `s` (None for None).

        Raises DataError when `s` is not hstore text.
        """
        return _tolvar._parse_hstore(s, cur)

    @classmethod
    def get_oids(cls, conn_or_curs):
        """The OIDs of hstore and hstore[] in the database of `conn_or_curs`.

        Returns a pair of tuples ``(hstore OIDs, hstore[] OIDs)`` (one OID
        per schema the extension is installed in), or None when the
        extension is not installed.
        """
        rows = catalog_rows(
            conn_or_curs,
            "SELECT t.oid, t.typarray FROM pg_catalog.pg_type t "
            "JOIN pg_catalog.pg_namespace ns ON t.typnamespace = ns.oid "
            "WHERE t.typname = 'hstore' ORDER BY t.oid")
        if not rows:
            return None
        return tuple(r[0] for r in rows), tuple(r[1] for r in rows)


def register_hstore(conn_or_curs, globally=False, unicode=False, oid=None, array_oid=None):
    """Make hstore values come back as dicts, and dicts go as hstore.

    NULL values become None. Without `oid` the OIDs are looked up through
    `conn_or_curs` (:meth:`HstoreAdapter.get_oids`); `oid` and `array_oid`
    may be an OID or a sequence of them. The typecasters are registered on
    `conn_or_curs`, or for every connection when `globally` is true; the
    dict adapter is process-wide. `unicode` is accepted for compatibility:
    keys and values are always str.

    Raises ProgrammingError when the extension is not installed.
    """
    if oid is None:
        oids = HstoreAdapter.get_oids(conn_or_curs)
        if oids is None or not oids[0]:
            raise ProgrammingError(
                "hstore type not found in the database; "
                "install the extension with CREATE EXTENSION hstore")
        oid, array_oid = oids
    oid = oid_tuple(oid)
    array_oid = oid_tuple(array_oid)

    target = scope(conn_or_curs, globally)
    caster = _tolvar._new_hstore_type(oid, "HSTORE")
    register_type(caster, target)
    if array_oid:
        register_type(new_array_type(array_oid, "HSTOREARRAY", caster), target)
    register_adapter(dict, HstoreAdapter)


publish_in("tolvar2.extras", HstoreAdapter, register_hstore)
