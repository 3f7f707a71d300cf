"""Pieces shared by the type support modules (JSON, UUID, ranges, ...).

Kept apart from `tolvar2.extensions` so that the type modules can be
imported while `extensions` itself is still being set up.
"""

from tolvar2 import _tolvar
from tolvar2._tolvar import ISQLQuote, ProgrammingError, adapt, adapters

# connection.status while a transaction is open
_STATUS_BEGIN = 2


class QuotesItself:
    """Base of the adapters that are their own ISQLQuote: ``adapt()`` uses
    the object as it is (its ``prepare`` and ``getquoted``)."""

    def __conform__(self, proto):
        if proto is ISQLQuote:
            return self
        return None


def publish_in(module, *objects):
    """Give `module`, the public module that re-exports and documents them,
    as the home (``__module__``) of the classes and functions `objects`:
    pickles, reprs and generated code then name a path that stays put when
    the private module behind it changes."""
    for obj in objects:
        obj.__module__ = module


def codec_of(conn):
    """The Python codec of the client encoding of `conn` (None: no connection).

    An encoding that Python has no codec for gives "ascii": ASCII reads the
    same in every client encoding, and anything else raises instead of
    going out in another encoding.
    """
    if conn is None or conn.encoding is None:
        return "utf-8"
    return _tolvar.encodings.get(conn.encoding, "ascii")


def register_adapter(typ, callable):
    """Register `callable` as the adapter of the values of type `typ`."""
    adapters[(typ, ISQLQuote)] = callable


def solve_conn_curs(conn_or_curs):
    """Return ``(connection, cursor)`` for a connection or a cursor.

    The cursor is a new plain cursor (tuples, whatever the connection's
    cursor factory), so that catalog queries read their rows by position.
    Raises ProgrammingError for None and TypeError for anything else.
    """
    if conn_or_curs is None:
        raise ProgrammingError("a connection or a cursor is needed to look up the type")
    if isinstance(conn_or_curs, _tolvar.cursor):
        conn = conn_or_curs.connection
    elif isinstance(conn_or_curs, _tolvar.connection):
        conn = conn_or_curs
    else:
        raise TypeError(
            f"expected a connection or a cursor, not {type(conn_or_curs).__name__}")
    return conn, _tolvar.cursor(conn)


def catalog_rows(conn_or_curs, sql, args=None):
    """Run a catalog query on the connection of `conn_or_curs`; all its rows.

    A transaction the query had to open is rolled back afterwards, so that
    looking a type up never leaves an idle transaction behind.
    """
    conn, curs = solve_conn_curs(conn_or_curs)
    opened = not conn.autocommit and conn.status != _STATUS_BEGIN
    try:
        curs.execute(sql, args)
        return curs.fetchall()
    finally:
        curs.close()
        if opened and not conn.closed:
            conn.rollback()


def scope(conn_or_curs, globally):
    """The registration target of a register_*() helper: None means global."""
    return None if globally else conn_or_curs


def quoted(obj, conn=None):
    """The SQL literal of `obj` as bytes, for a query on `conn` (may be None).

    None gives NULL. The adapter is prepared for `conn` when it can be; a
    str literal is encoded in the connection's encoding.
    """
    if obj is None:
        return b"NULL"
    a = adapt(obj)
    if conn is not None:
        prepare = getattr(a, "prepare", None)
        if prepare is not None:
            prepare(conn)
    q = a.getquoted()
    if isinstance(q, str):
        q = q.encode(codec_of(conn))
    return q


def oid_tuple(oids):
    """An OID or an iterable of OIDs as a tuple of int (zeros left out)."""
    if oids is None:
        return ()
    if isinstance(oids, int):
        return (oids,) if oids else ()
    return tuple(int(o) for o in oids if o)
