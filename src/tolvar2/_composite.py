"""Composite types: row values as named tuples (or what a factory makes)."""

import keyword
import re
from collections import namedtuple

from tolvar2._tolvar import (
    CompositeParser, DataError, ProgrammingError, new_array_type, new_type, register_type)
from tolvar2._typeutil import catalog_rows, publish_in, scope


def _identifier(name):
    # namedtuple wants an identifier for the class name.
    s = re.sub(r"\W", "_", name) or "composite"
    if s[0].isdigit() or keyword.iskeyword(s):
        s = "_" + s
    return s


class CompositeCaster:
    """Converts the values of one composite type; made by :func:`register_composite`.

    Values come back as instances of the named tuple class `type` (fields
    named after the attributes; names that are no identifiers are renamed
    _0, _1...). A subclass overriding :meth:`make` builds anything else
    from the list of attribute values. Each attribute is converted by the
    typecaster of its own type, so nested composites, arrays and NULLs
    (None) come back converted too.

    Attributes: `name`, `schema`, `oid`, `array_oid`, `attnames`,
    `atttypes`, `type`, `typecaster` and `array_typecaster`.
    """

    def __init__(self, name, oid, attrs, array_oid=None, schema=None):
        self.name = name
        self.schema = schema
        self.oid = oid
        self.array_oid = array_oid

        self.attnames = [a[0] for a in attrs]
        self.atttypes = [a[1] for a in attrs]
        self._create_type(name, self.attnames)
        atttypes = tuple(int(t) for t in self.atttypes)
        if type(self).parse is CompositeCaster.parse:
            self._parser = self._make_parser(atttypes)
            self.typecaster = self._parser.new_type((oid,), name)
        else:
            # A subclass parsing by itself.
            self._parser = CompositeParser(atttypes, make=self.make)
            self.typecaster = new_type((oid,), name, self.parse)
        if array_oid:
            self.array_typecaster = new_array_type((array_oid,), f"{name}ARRAY", self.typecaster)
        else:
            self.array_typecaster = None

    def _make_parser(self, atttypes):
        make_default = type(self).make is CompositeCaster.make
        tuple_class = getattr(self, "type", None)
        if (make_default and isinstance(tuple_class, type) and issubclass(tuple_class, tuple)
                and getattr(tuple_class, "_make", None) is not None
                and self._ctor == tuple_class._make):
            # The named tuple is filled directly, as its _make() does.
            return CompositeParser(atttypes, tuple_class=tuple_class)
        return CompositeParser(atttypes, make=self.make)

    def parse(self, s, curs):
        """The value of the record text `s` (None for None).

        Attributes are converted as `curs` (a cursor or None) would convert
        values of their types; attributes of array types need a cursor, as
        array typecasters do. Raises DataError for malformed text or a
        number of fields other than the number of attributes.
        """
        return self._parser.parse(s, curs)

    def make(self, values):
        """Build the value from the list of converted attribute values."""
        return self._ctor(values)

    @classmethod
    def tokenize(cls, s):
        """The fields of the record text `s` as str, None for NULL fields.

        Raises DataError when `s` is not record text.
        """
        if not (s.startswith("(") and s.endswith(")")):
            raise DataError(f"malformed record: {s!r}")
        out = []
        i, n = 1, len(s) - 1
        while True:
            if i < n and s[i] not in ",)":
                buf = []
                quoted = False
                while i < n and (quoted or s[i] != ","):
                    c = s[i]
                    if c == "\\":
                        i += 1
                        if i >= n:
                            raise DataError(f"malformed record: {s!r}")
                        buf.append(s[i])
                    elif c == '"':
                        if quoted and i + 1 < n and s[i + 1] == '"':
                            buf.append('"')
                            i += 1
                        else:
                            quoted = not quoted
                    else:
                        buf.append(c)
                    i += 1
                if quoted:
                    raise DataError(f"malformed record: {s!r}")
                out.append("".join(buf))
            else:
                out.append(None)
            if i >= n:
                return out
            i += 1  # the comma

    def _create_type(self, name, attnames):
        self.type = namedtuple(_identifier(name), attnames, rename=True)
        self._ctor = self.type._make

    @classmethod
    def _from_db(cls, name, conn_or_curs):
        rows = catalog_rows(
            conn_or_curs,
            "SELECT t.oid, t.typarray, t.typname, ns.nspname, t.typrelid, t.typtype "
            "FROM pg_catalog.pg_type t "
            "JOIN pg_catalog.pg_namespace ns ON t.typnamespace = ns.oid "
            "WHERE t.oid = to_regtype(%s)", (name,))
        if not rows:
            raise ProgrammingError(f"PostgreSQL type '{name}' not found")
        oid, array_oid, typname, schema, relid, typtype = rows[0]
        if typtype != "c":
            raise ProgrammingError(f"PostgreSQL type '{name}' is not a composite type")
        attrs = catalog_rows(
            conn_or_curs,
            "SELECT attname, atttypid FROM pg_catalog.pg_attribute "
            "WHERE attrelid = %s AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
            (relid,))
        return cls(typname, oid, attrs, array_oid=array_oid or None, schema=schema)


def register_composite(name, conn_or_curs, globally=False, factory=None):
    """Convert the values of the composite type `name` (and its arrays).

    `name` is the SQL name of the type, schema-qualified and quoted as SQL
    needs (a table's name gives its row type). The type is looked up
    through `conn_or_curs`; the typecasters are registered on it, or for
    every connection when `globally` is true. `factory` is a subclass of
    :class:`CompositeCaster` to use instead of it (for instance one
    overriding :meth:`CompositeCaster.make`).

    Returns the caster. Raises ProgrammingError when the type is not found
    or is not composite. To pass values of the type, use tuples with a
    cast: ``%s::name``.
    """
    caster = (factory or CompositeCaster)._from_db(name, conn_or_curs)
    target = scope(conn_or_curs, globally)
    register_type(caster.typecaster, target)
    if caster.array_typecaster is not None:
        register_type(caster.array_typecaster, target)
    return caster


publish_in("tolvar2.extras", CompositeCaster, register_composite)
