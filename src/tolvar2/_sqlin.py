"""Tuples as parenthesised lists, for ``WHERE id IN %s``."""

from tolvar2._tolvar import ProgrammingError
from tolvar2._typeutil import publish_in, quoted, QuotesItself, register_adapter


class SQL_IN(QuotesItself):
    """Adapts a tuple to ``(item, item, ...)``, each item adapted in turn.

    Registered for tuple, so that ``cur.execute("... WHERE id IN %s",
    ((1, 2, 3),))`` works; nested tuples give row lists for
    ``(a, b) IN %s``, and a tuple cast to a composite type
    (``%s::mytype``) builds a row of it. None items go as NULL.

    An empty tuple raises ProgrammingError when the query is built: SQL
    has no empty list (``IN ()`` is a syntax error), so test for it before
    the query, or use ``= ANY(%s)`` with a list, which may be empty.
    """

    def __init__(self, seq):
        self._seq = seq
        self._conn = None

    def prepare(self, conn):
        """Quote the items for `conn`."""
        self._conn = conn

    def getquoted(self):
        """The parenthesised list of the item literals, as bytes."""
        if not self._seq:
            raise ProgrammingError(
                "an empty tuple cannot be adapted: 'IN ()' is not valid SQL; "
                "check for an empty sequence before the query, or use '= ANY(%s)' with a list")
        return b"(" + b", ".join(quoted(item, self._conn) for item in self._seq) + b")"

    def __str__(self):
        return self.getquoted().decode("utf-8", "replace")


class NoneAdapter(QuotesItself):
    """Adapts None to NULL (for adapters that adapt items themselves)."""

    def __init__(self, obj):
        pass

    def getquoted(self, _null=b"NULL"):
        """The literal NULL, as bytes."""
        return _null


register_adapter(tuple, SQL_IN)

publish_in("tolvar2.extensions", SQL_IN, NoneAdapter)
