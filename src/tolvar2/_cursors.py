"""Cursors whose rows are dicts or named tuples (published by tolvar2.extras).

The native cursor builds plain tuples at full speed; these cursors turn
them into the richer rows afterwards, a whole batch at a time. The row
class (or the key tuple) is derived once per distinct column list and
cached, so a fetch costs one conversion per row and nothing per column.
"""

import functools
import gc
import keyword
import re
from collections import namedtuple
from itertools import repeat

from tolvar2._tolvar import connection as _connection
from tolvar2._tolvar import cursor as _cursor

_CACHE_SIZE = 1024
# The classes are documented, pickled and imported as members of this module.
_PUBLIC_MODULE = "tolvar2.extras"


class _CollectorOff:
    """Hold the cyclic collector off while many rows are built.

    Thousands of new containers would set the collector off again and again
    over a heap where nothing is garbage yet; the native fetch does the
    same while it builds its tuples. A collector the program switched off
    stays off.
    """

    __slots__ = ("was_enabled",)

    def __enter__(self):
        self.was_enabled = gc.isenabled()
        if self.was_enabled:
            gc.disable()

    def __exit__(self, *exc):
        if self.was_enabled:
            gc.enable()


# Rows of an unnamed cursor are converted this many at a time, right after
# the core built them and while they are still in the processor's cache.
_CHUNK = 1000


def _names_of(description):
    if description is None:
        return ()
    return tuple([col.name for col in description])


class _RowCursor(_cursor):
    """Shared machinery: fetch tuples natively, convert them per batch."""

    _row_desc = None
    _row_make = None

    def _make_for(self, names):  # pragma: no cover - overridden
        raise NotImplementedError

    def _maker(self):
        # The description object changes with every result (every FETCH of
        # a named cursor too); the cached makers are keyed by column names.
        desc = self.description
        if desc is not self._row_desc:
            self._row_make = self._make_for(_names_of(desc))
            self._row_desc = desc
        return self._row_make

    def fetchone(self):
        """Return the next row, or None when no more rows are available.

        Raise ProgrammingError when the last command returned no rows, and
        InterfaceError on a closed cursor, as the plain cursor does.
        """
        row = super().fetchone()
        if row is None:
            return None
        return self._maker()(row)

    def _convert(self, make, rows):
        """Iterate over the rows made from the tuples `rows`."""
        return map(make, rows)

    def fetchmany(self, size=None):
        """Return the next `size` rows (default: `arraysize`) as a list.

        Return an empty list when no more rows are available; errors as
        :meth:`fetchone`.
        """
        rows = super().fetchmany(size)
        if not rows:
            return rows
        with _CollectorOff():
            return list(self._convert(self._maker(), rows))

    def fetchall(self):
        """Return all the remaining rows as a list; errors as :meth:`fetchone`."""
        if self.name is not None:
            # One FETCH ALL from the server, then the conversion.
            rows = super().fetchall()
            if not rows:
                return rows
            with _CollectorOff():
                return list(self._convert(self._maker(), rows))
        fetchmany = super().fetchmany
        rows = fetchmany(_CHUNK)
        if not rows:
            return rows
        make = self._maker()
        with _CollectorOff():
            out = list(self._convert(make, rows))
            while True:
                rows = fetchmany(_CHUNK)
                if not rows:
                    return out
                out.extend(self._convert(make, rows))

    def __iter__(self):
        super().__iter__()
        return self

    def __next__(self):
        row = super().__next__()  # a named cursor's first FETCH sets description
        return self._maker()(row)


# ---------------------------------------------------------------------------
# DictRow and DictCursor


class DictRow(list):
    """A row reachable both by index and by column name.

    ``row[0]`` and ``row["id"]`` give the same value; the row is a list, so
    slicing, iteration, ``len()`` and comparison with lists work as usual.
    ``keys()``, ``values()`` and ``items()`` iterate in column order,
    ``get(name, default)`` returns `default` for a missing name, and
    ``name in row`` tests the column names. Rows can be pickled and copied.

    With duplicate column names, the name reaches the *last* column of that
    name and ``keys()`` lists it once (at its first position); every column
    stays reachable by index. An unknown name raises KeyError.
    """

    __slots__ = ()
    # Set on the per-result subclasses: the column names in order, and the
    # position of each name.
    _names: "tuple[str, ...]" = ()
    _index: "dict[str, int]" = {}

    def __getitem__(self, key):
        if key.__class__ is str:
            return list.__getitem__(self, self._index[key])
        return list.__getitem__(self, key)

    def __setitem__(self, key, value):
        if key.__class__ is str:
            key = self._index[key]
        list.__setitem__(self, key, value)

    def keys(self):
        """Iterate over the column names."""
        return iter(self._index)

    def values(self):
        """Iterate over the values, in the order of :meth:`keys`."""
        get = list.__getitem__
        return (get(self, i) for i in self._index.values())

    def items(self):
        """Iterate over the (name, value) pairs, in column order."""
        get = list.__getitem__
        return ((n, get(self, i)) for n, i in self._index.items())

    def get(self, key, default=None):
        """Return the value of `key` (a name or an index), or `default`."""
        try:
            return self[key]
        except (KeyError, IndexError):
            return default

    def __contains__(self, name):
        return name in self._index

    def copy(self):
        """Return a dict of the names and values, in column order."""
        return dict(self.items())

    def __reduce__(self):
        return _rebuild_dictrow, (self._names, list(self))

    def __copy__(self):
        return _dictrow_class(self._names)(self)


@functools.lru_cache(maxsize=_CACHE_SIZE)
def _dictrow_class(names):
    # A repeated name is bound to its last column, at the place of its first.
    index = {}
    for i, name in enumerate(names):
        index[name] = i
    return type("DictRow", (DictRow,), {
        "__slots__": (), "__module__": _PUBLIC_MODULE, "__qualname__": "DictRow",
        "_names": names, "_index": index})


def _rebuild_dictrow(names, values):
    return _dictrow_class(tuple(names))(values)


class DictCursorBase(_RowCursor):
    """Base class of the cursors whose rows are reachable by column name.

    See :class:`DictCursor` and :class:`RealDictCursor`.
    """


class DictCursor(DictCursorBase):
    """A cursor whose rows are :class:`DictRow`: by index and by name.

    Works unnamed and named (server-side), with ``fetchone()``,
    ``fetchmany()``, ``fetchall()``, iteration and ``scroll()``.
    """

    def _make_for(self, names):
        return _dictrow_class(names)

    @property
    def index(self):
        """The position of each column name of the current result (a dict)."""
        return dict(_dictrow_class(_names_of(self.description))._index)


# ---------------------------------------------------------------------------
# RealDictRow and RealDictCursor


class RealDictRow(dict):
    """A row as a dict from column name to value, in column order.

    Unlike :class:`DictRow` it cannot be read by index. With duplicate
    column names, the key appears once, at the place of its first column,
    with the value of its last column.
    """

    __slots__ = ()

    def __repr__(self):
        return f"{self.__class__.__name__}({dict.__repr__(self)})"


class _RealDictMaker:
    __slots__ = ("keys",)

    def __init__(self, keys):
        self.keys = keys

    def __call__(self, row):
        return RealDictRow(zip(self.keys, row))


class RealDictCursor(DictCursorBase):
    """A cursor whose rows are :class:`RealDictRow` dicts.

    Works unnamed and named (server-side), with ``fetchone()``,
    ``fetchmany()``, ``fetchall()``, iteration and ``scroll()``.
    """

    def _make_for(self, names):
        return _RealDictMaker(names)

    def _convert(self, make, rows):
        # The same as map(make, rows) without a Python call per row.
        return map(RealDictRow, map(zip, repeat(make.keys), rows))


# ---------------------------------------------------------------------------
# NamedTupleCursor

_not_word = re.compile(r"\W")


def _field_names(names):
    """Valid, distinct field names for the columns `names`.

    Characters that cannot be in an identifier become ``_``; a name that
    would start with a digit or ``_``, or that is empty, gets an ``f`` in
    front; a keyword gets a ``_`` after it; a name already taken gets
    ``_<column position>`` after it.
    """
    fields = []
    taken = set()
    for i, name in enumerate(names):
        field = _not_word.sub("_", name)
        if not field or not (field[0].isalpha()):
            field = "f" + field
        if not field.isidentifier():
            field = f"f{i}"
        if keyword.iskeyword(field):
            field += "_"
        while field in taken:
            field = f"{field}_{i}"
        taken.add(field)
        fields.append(field)
    return fields


@functools.lru_cache(maxsize=_CACHE_SIZE)
def _record_class(names):
    # The methods and field accessors of a namedtuple, on a direct subclass
    # of tuple: without namedtuple's Python __new__ in the way, the class
    # builds a row from a fetched tuple at the speed of tuple() itself.
    template = namedtuple("Record", _field_names(names))
    members = {k: v for k, v in vars(template).items()
               if k not in ("__new__", "__dict__", "__weakref__")}
    members.update({
        "__slots__": (), "__module__": _PUBLIC_MODULE, "__qualname__": "Record",
        "_column_names": names,
        "__reduce__": lambda self: (_rebuild_record, (self._column_names, tuple(self)))})
    return type("Record", (tuple,), members)


def _rebuild_record(names, values):
    return _record_class(tuple(names))(values)


class NamedTupleCursor(_RowCursor):
    """A cursor whose rows are named tuples (``row.id``, ``row[0]``).

    One named-tuple class, called ``Record``, is made per distinct list of
    column names and reused. Column names that are not valid Python
    identifiers are made usable: other characters become ``_``, a name
    starting with a digit or ``_`` gets an ``f`` in front (``?column?``
    becomes ``f_column_``, ``1st`` becomes ``f1st``), a keyword gets a ``_``
    after it (``from_``), and a repeated name gets ``_<position>`` after it
    (the ``a`` of ``a, b, a`` in column 2 becomes ``a_2``).

    The class is a :func:`collections.namedtuple`, with one difference:
    calling it takes a single iterable of the values, as ``tuple()`` and
    ``Record._make()`` do.
    """

    def _make_for(self, names):
        return _record_class(names)

    @property
    def Record(self):
        """The named-tuple class of the rows of the current result, or None."""
        if self.description is None:
            return None
        return _record_class(_names_of(self.description))


# ---------------------------------------------------------------------------
# Connections whose cursors default to the cursors above


class _DefaultCursorConnection(_connection):
    _default_cursor = _cursor

    def cursor(self, name=None, cursor_factory=None, withhold=False, scrollable=None):
        """Return a new cursor; its class is `cursor_factory` if given.

        Otherwise it is the connection's ``cursor_factory`` if set, else the
        row cursor of this connection class. `name` makes a named
        (server-side) cursor. Raise InterfaceError on a closed connection.
        """
        if cursor_factory is None:
            cursor_factory = self.cursor_factory or self._default_cursor
        return super().cursor(name, cursor_factory, withhold, scrollable)


class DictConnection(_DefaultCursorConnection):
    """A connection whose cursors are :class:`DictCursor` by default."""

    _default_cursor = DictCursor


class RealDictConnection(_DefaultCursorConnection):
    """A connection whose cursors are :class:`RealDictCursor` by default."""

    _default_cursor = RealDictCursor


class NamedTupleConnection(_DefaultCursorConnection):
    """A connection whose cursors are :class:`NamedTupleCursor` by default."""

    _default_cursor = NamedTupleCursor


# The rebuilders too: a pickled row names them, and tolvar2.extras keeps them.
for _obj in (DictRow, DictCursorBase, DictCursor, RealDictRow, RealDictCursor,
             NamedTupleCursor, DictConnection, RealDictConnection, NamedTupleConnection,
             _rebuild_dictrow, _rebuild_record):
    _obj.__module__ = _PUBLIC_MODULE
del _obj
