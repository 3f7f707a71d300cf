"""Composing SQL statements from parts, safely.

Objects of this module represent pieces of a query: fixed SQL text
(:class:`SQL`), names to be quoted as identifiers (:class:`Identifier`),
values to be quoted as literals (:class:`Literal`) and placeholders for
parameters (:class:`Placeholder`). They can be joined and combined, and
passed to ``cursor.execute()``, ``executemany()`` and ``mogrify()`` in place
of a string; the driver renders them through :meth:`Composable.as_string`
with the connection the query runs on::

    from tolvar2 import sql

    query = sql.SQL("SELECT {fields} FROM {table} WHERE id = %s").format(
        fields=sql.SQL(", ").join(map(sql.Identifier, ["id", "name"])),
        table=sql.Identifier("public", "users"))
    cur.execute(query, (42,))
"""

import string as _string

__all__ = ["Composable", "Composed", "SQL", "Identifier", "Literal", "Placeholder",
           "NULL", "DEFAULT"]

_formatter = _string.Formatter()


def _connection_of(context):
    """The connection behind `context`, a connection or a cursor."""
    from tolvar2._tolvar import connection, cursor

    if isinstance(context, connection):
        return context
    if isinstance(context, cursor):
        return context.connection
    raise TypeError(
        f"as_string() needs a connection or a cursor, got {type(context).__name__}")


class Composable:
    """Abstract base class for the objects that make up a query.

    Subclasses implement :meth:`as_string`, returning the query text the
    object represents in the `context` given (a connection or a cursor, from
    which quoting rules and the client encoding are taken).

    Composables can be added together (``a + b`` gives a :class:`Composed`)
    and repeated (``a * 3``); two composables are equal when they are of the
    same class and wrap equal content.
    """

    def __init__(self, wrapped):
        self._wrapped = wrapped

    def __repr__(self):
        return f"{self.__class__.__name__}({self._wrapped!r})"

    def as_string(self, context):
        """Return the query text of the object in `context`.

        `context` is a connection or a cursor. Raise NotImplementedError in
        this base class.
        """
        raise NotImplementedError

    def __add__(self, other):
        if isinstance(other, Composed):
            return Composed([self]) + other
        if isinstance(other, Composable):
            return Composed([self]) + Composed([other])
        return NotImplemented

    def __mul__(self, n):
        return Composed([self] * n)

    def __eq__(self, other):
        return type(self) is type(other) and self._wrapped == other._wrapped

    def __ne__(self, other):
        return not self.__eq__(other)

    # Mutable-looking but compared by value: unhashable, as the stub says.
    __hash__ = None  # type: ignore[assignment]


class Composed(Composable):
    """A sequence of :class:`Composable` objects, rendered one after another.

    Usually made by adding composables or by :meth:`SQL.join` and
    :meth:`SQL.format`. Raise TypeError if an element of `seq` is not a
    :class:`Composable`.
    """

    def __init__(self, seq):
        wrapped = []
        for item in seq:
            if not isinstance(item, Composable):
                raise TypeError(f"Composed elements must be Composable, got {item!r} instead")
            wrapped.append(item)
        super().__init__(wrapped)

    @property
    def seq(self):
        """The list of the content of the object."""
        return list(self._wrapped)

    def as_string(self, context):
        """Return the concatenated texts of the elements in `context`."""
        return "".join(item.as_string(context) for item in self._wrapped)

    def __iter__(self):
        return iter(self._wrapped)

    def __add__(self, other):
        if isinstance(other, Composed):
            return Composed(self._wrapped + other._wrapped)
        if isinstance(other, Composable):
            return Composed(self._wrapped + [other])
        return NotImplemented

    def join(self, joiner):
        """Return a new object with `joiner` put between the elements.

        `joiner` is a str or an :class:`SQL`; anything else raises TypeError.
        """
        if isinstance(joiner, str):
            joiner = SQL(joiner)
        elif not isinstance(joiner, SQL):
            raise TypeError("Composed.join() argument must be a string or an SQL")
        return joiner.join(self._wrapped)


class SQL(Composable):
    """A piece of SQL text taken as it is, without quoting.

    Only use it with trusted text: it is how the fixed parts of a query are
    written. `string` must be a str, else TypeError. :meth:`format` fills
    ``{}`` fields with other composables; :meth:`join` joins composables
    with this text between them.
    """

    def __init__(self, string):
        if not isinstance(string, str):
            raise TypeError("SQL values must be strings")
        super().__init__(string)

    @property
    def string(self):
        """The string wrapped by the object."""
        return self._wrapped

    def as_string(self, context):
        """Return the wrapped string, whatever the context."""
        return self._wrapped

    def format(self, *args, **kwargs):
        """Return a :class:`Composed` with the fields of the text replaced.

        The text is read as a :meth:`str.format` template: ``{}`` takes the
        next positional argument, ``{0}`` the positional argument of that
        index and ``{name}`` the keyword argument of that name; ``{{`` and
        ``}}`` stand for literal braces. The arguments must be
        :class:`Composable` (wrap values in :class:`Literal` and names in
        :class:`Identifier`), else TypeError.

        A malformed template, a field with a conversion (``{!r}``) or with
        format options (``{:x}``), attribute or item access (``{a.b}``), or
        numbered and automatic fields mixed, raise ValueError; a missing
        argument raises IndexError or KeyError.
        """
        try:
            parsed = list(_formatter.parse(self._wrapped))
        except ValueError as e:
            raise ValueError(f"bad format string {self._wrapped!r}: {e}") from None

        parts = []
        auto = None  # True: {} fields seen; False: {0} fields seen
        index = 0
        for literal, field, options, conv in parsed:
            if literal:
                parts.append(SQL(literal))
            if field is None:
                continue
            if conv:
                raise ValueError(f"bad format string {self._wrapped!r}: "
                                 f"conversion !{conv} not supported in SQL.format()")
            if options:
                raise ValueError(f"bad format string {self._wrapped!r}: "
                                 f"format options :{options} not supported in SQL.format()")
            if field == "":
                if auto is False:
                    raise ValueError("cannot switch from manual field numbering "
                                     "to automatic field numbering")
                auto = True
                if index >= len(args):
                    raise IndexError(f"SQL.format() needs at least {index + 1} "
                                     f"positional arguments, got {len(args)}")
                value = args[index]
                index += 1
            elif field.isascii() and field.isdigit():
                if auto is True:
                    raise ValueError("cannot switch from automatic field numbering "
                                     "to manual field numbering")
                auto = False
                n = int(field)
                if n >= len(args):
                    raise IndexError(f"SQL.format() field {{{field}}} but only "
                                     f"{len(args)} positional arguments")
                value = args[n]
            elif field.isidentifier():
                if field not in kwargs:
                    raise KeyError(field)
                value = kwargs[field]
            else:
                raise ValueError(f"bad format string {self._wrapped!r}: field {{{field}}} "
                                 "must be empty, a number or a name")
            if not isinstance(value, Composable):
                raise TypeError(
                    f"SQL.format() arguments must be Composable, got {value!r}: "
                    "wrap values in sql.Literal() and names in sql.Identifier()")
            parts.append(value)
        return Composed(parts)

    def join(self, seq):
        """Join the composables of `seq`, with this object between them.

        Return a :class:`Composed`; raise TypeError if an element of `seq`
        is not :class:`Composable`.
        """
        parts = []
        for i, item in enumerate(seq):
            if i:
                parts.append(self)
            parts.append(item)
        return Composed(parts)


class Identifier(Composable):
    """The name of a database object, quoted as an identifier.

    With several strings, the qualified name: ``Identifier("public",
    "users")`` is rendered as ``"public"."users"``. Raise TypeError without
    any string or with a part that is not a str.
    """

    def __init__(self, *strings):
        if not strings:
            raise TypeError("Identifier cannot be empty")
        for s in strings:
            if not isinstance(s, str):
                raise TypeError("SQL identifier parts must be strings")
        super().__init__(strings)

    @property
    def strings(self):
        """The tuple of the strings wrapped."""
        return self._wrapped

    @property
    def string(self):
        """The string wrapped; AttributeError when there are several."""
        if len(self._wrapped) == 1:
            return self._wrapped[0]
        raise AttributeError(f"the Identifier wraps {len(self._wrapped)} strings: use 'strings'")

    def __repr__(self):
        return f"{self.__class__.__name__}({', '.join(map(repr, self._wrapped))})"

    def as_string(self, context):
        """Return the quoted, dot-separated name; `context` gives the quoting.

        Raise TypeError if `context` is neither a connection nor a cursor.
        """
        from tolvar2._tolvar import quote_ident

        return ".".join(quote_ident(s, context) for s in self._wrapped)


class Literal(Composable):
    """A value, rendered as an SQL literal by the adapters of the connection.

    ``Literal("O'Reilly")`` becomes ``'O''Reilly'``, ``Literal(None)``
    becomes ``NULL``; any value with an adapter is accepted. A value without
    adapter raises ProgrammingError when rendered.
    """

    @property
    def wrapped(self):
        """The object wrapped."""
        return self._wrapped

    def as_string(self, context):
        """Return the literal of the value, quoted for the connection of `context`.

        Raise TypeError if `context` is neither a connection nor a cursor.
        """
        from tolvar2._typeutil import codec_of
        from tolvar2.extensions import adapt

        conn = _connection_of(context)
        if self._wrapped is None:  # as the core merges None: no adapter involved
            return "NULL"
        adapter = adapt(self._wrapped)
        prepare = getattr(adapter, "prepare", None)
        if prepare is not None:
            prepare(conn)
        quoted = adapter.getquoted()
        if isinstance(quoted, bytes):
            quoted = quoted.decode(codec_of(conn))
        return quoted


class Placeholder(Composable):
    """A query parameter: ``%s``, or ``%(name)s`` with a `name`.

    Used to build queries whose values are passed to ``execute()``::

        sql.SQL("INSERT INTO t VALUES ({})").format(
            sql.SQL(", ").join(sql.Placeholder() * 3))

    `name` must be a str without ``)``: else TypeError or ValueError.
    """

    def __init__(self, name=None):
        if name is not None:
            if not isinstance(name, str):
                raise TypeError(f"expected a string or None as name, got {name!r}")
            if ")" in name:
                raise ValueError(f"invalid placeholder name: {name!r}")
        super().__init__(name)

    @property
    def name(self):
        """The name of the placeholder, or None."""
        return self._wrapped

    def __repr__(self):
        if self._wrapped is None:
            return f"{self.__class__.__name__}()"
        return f"{self.__class__.__name__}({self._wrapped!r})"

    def as_string(self, context):
        """Return ``%s`` or ``%(name)s``."""
        return "%s" if self._wrapped is None else f"%({self._wrapped})s"


NULL = SQL("NULL")
DEFAULT = SQL("DEFAULT")
