"""Ranges: the PostgreSQL range types as Range objects, both ways.

int4range, int8range and numrange map to :class:`NumericRange`, daterange
to :class:`DateRange`, tsrange to :class:`DateTimeRange` and tstzrange to
:class:`DateTimeTZRange` (arrays included) from import on;
:func:`register_range` adds user-defined range types.
"""

from tolvar2._tolvar import (
    ProgrammingError, QuotedString, RangeParser, new_array_type, new_type,
    register_type)
from tolvar2._typeutil import (
    catalog_rows, publish_in, quoted, QuotesItself, register_adapter, scope)

_BOUNDS = ("[)", "(]", "()", "[]")


class Range:
    """A PostgreSQL range: `lower` and `upper` bounds (None: infinite).

    ``Range(lower=None, upper=None, bounds='[)', empty=False)``: `bounds`
    is one of ``'[)'``, ``'(]'``, ``'()'``, ``'[]'`` (square bracket:
    the bound is included); ``empty=True`` makes the empty range. Raises
    ValueError for other bounds.

    The state lives in the attributes `_lower`, `_upper` and `_bounds`
    (None for the empty range), which other libraries read. Ranges are
    immutable by convention, hashable, picklable, support ``x in r`` and
    are totally ordered: the empty range first, then by lower bound
    (infinite first, included before excluded), then by upper bound
    (excluded before included, infinite last).
    """

    __slots__ = ("_lower", "_upper", "_bounds")

    def __init__(self, lower=None, upper=None, bounds="[)", empty=False):
        if not empty:
            if bounds not in _BOUNDS:
                raise ValueError(f"bound flags not valid: {bounds!r}")
            self._lower = lower
            self._upper = upper
            self._bounds = bounds
        else:
            self._lower = self._upper = self._bounds = None

    def __repr__(self):
        if self._bounds is None:
            return f"{self.__class__.__name__}(empty=True)"
        return f"{self.__class__.__name__}({self._lower!r}, {self._upper!r}, {self._bounds!r})"

    def __str__(self):
        if self._bounds is None:
            return "empty"
        lower = "" if self._lower is None else str(self._lower)
        upper = "" if self._upper is None else str(self._upper)
        return f"{self._bounds[0]}{lower}, {upper}{self._bounds[1]}"

    @property
    def lower(self):
        """The lower bound, None when infinite or empty."""
        return self._lower

    @property
    def upper(self):
        """The upper bound, None when infinite or empty."""
        return self._upper

    @property
    def isempty(self):
        """True for the empty range."""
        return self._bounds is None

    @property
    def lower_inf(self):
        """True when the range has no lower bound (not for the empty range)."""
        return self._bounds is not None and self._lower is None

    @property
    def upper_inf(self):
        """True when the range has no upper bound (not for the empty range)."""
        return self._bounds is not None and self._upper is None

    @property
    def lower_inc(self):
        """True when the lower bound is included (False when infinite)."""
        return self._bounds is not None and self._lower is not None and self._bounds[0] == "["

    @property
    def upper_inc(self):
        """True when the upper bound is included (False when infinite)."""
        return self._bounds is not None and self._upper is not None and self._bounds[1] == "]"

    def __contains__(self, x):
        if self._bounds is None:
            return False
        if self._lower is not None:
            if self._bounds[0] == "[":
                if x < self._lower:
                    return False
            elif x <= self._lower:
                return False
        if self._upper is not None:
            if self._bounds[1] == "]":
                if x > self._upper:
                    return False
            elif x >= self._upper:
                return False
        return True

    def __bool__(self):
        return self._bounds is not None

    def __eq__(self, other):
        if not isinstance(other, Range):
            return NotImplemented
        return (self._lower == other._lower and self._upper == other._upper
                and self._bounds == other._bounds)

    def __ne__(self, other):
        eq = self.__eq__(other)
        return eq if eq is NotImplemented else not eq

    def __hash__(self):
        return hash((self._lower, self._upper, self._bounds))

    def _cmp(self, other):
        # -1, 0, 1; 0 exactly when the two are equal.
        a, b = self._bounds, other._bounds
        if a is None or b is None:
            return (a is not None) - (b is not None)
        lo1, lo2 = self._lower, other._lower
        if (lo1 is None) != (lo2 is None):
            return -1 if lo1 is None else 1
        if lo1 is not None:
            if lo1 != lo2:
                return -1 if lo1 < lo2 else 1
            if a[0] != b[0]:
                return -1 if a[0] == "[" else 1
        up1, up2 = self._upper, other._upper
        if (up1 is None) != (up2 is None):
            return 1 if up1 is None else -1
        if up1 is not None:
            if up1 != up2:
                return -1 if up1 < up2 else 1
            if a[1] != b[1]:
                return -1 if a[1] == ")" else 1
        # Only the brackets of infinite bounds can still differ.
        return (a > b) - (a < b)

    def __lt__(self, other):
        if not isinstance(other, Range):
            return NotImplemented
        return self._cmp(other) < 0

    def __le__(self, other):
        if not isinstance(other, Range):
            return NotImplemented
        return self._cmp(other) <= 0

    def __gt__(self, other):
        if not isinstance(other, Range):
            return NotImplemented
        return self._cmp(other) > 0

    def __ge__(self, other):
        if not isinstance(other, Range):
            return NotImplemented
        return self._cmp(other) >= 0

    def __getstate__(self):
        # The slots of every class in the hierarchy, and the attributes of
        # subclasses that have a __dict__.
        state = dict(getattr(self, "__dict__", {}))
        for cls in type(self).__mro__:
            slots = cls.__dict__.get("__slots__", ())
            for slot in (slots,) if isinstance(slots, str) else slots:
                if slot not in ("__dict__", "__weakref__") and hasattr(self, slot):
                    state[slot] = getattr(self, slot)
        return state

    def __setstate__(self, state):
        for name, value in state.items():
            object.__setattr__(self, name, value)


class NumericRange(Range):
    """A range of numbers: int4range, int8range or numrange."""

    __slots__ = ()


class DateRange(Range):
    """A range of dates: daterange."""

    __slots__ = ()


class DateTimeRange(Range):
    """A range of naive datetimes: tsrange."""

    __slots__ = ()


class DateTimeTZRange(Range):
    """A range of aware datetimes: tstzrange."""

    __slots__ = ()


# ----------------------------------------------------------------- adapters
class RangeAdapter(QuotesItself):
    """Adapts a Range to ``name(lower, upper, 'bounds')``.

    Subclasses set `name` to the SQL name of the range type (its
    constructor function has the same name). Infinite bounds go as NULL,
    the empty range as ``'empty'::name``.
    """

    name: "str | None" = None

    def __init__(self, adapted):
        self.adapted = adapted
        self._conn = None

    def prepare(self, conn):
        """Quote the bounds for `conn`."""
        self._conn = conn

    def getquoted(self):
        """The SQL expression of the range, as bytes."""
        if self.name is None:
            raise NotImplementedError(
                "RangeAdapter must be subclassed overriding its name attribute")
        r = self.adapted
        name = self.name.encode("utf-8")
        if r._bounds is None:
            return b"'empty'::" + name
        lower = quoted(r._lower, self._conn)
        upper = quoted(r._upper, self._conn)
        return (name + b"(" + lower + b", " + upper + b", '" + r._bounds.encode("ascii")
                + b"')")

    def __str__(self):
        return self.getquoted().decode("utf-8", "replace")


def _range_text(r):
    # The range's own text form; bounds are quoted when they need it.
    if r._bounds is None:
        return "empty"

    def bound(v):
        if v is None:
            return ""
        s = str(v)
        if s and not any(c in s for c in '"\\,()[] \t\n\r\f\v'):
            return s
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'

    return f"{r._bounds[0]}{bound(r._lower)},{bound(r._upper)}{r._bounds[1]}"


class NumberRangeAdapter(RangeAdapter):
    """Adapts a NumericRange to a range literal such as ``'[1,10)'``.

    The literal has no type: the server reads it as int4range, int8range
    or numrange as the context asks.
    """

    def getquoted(self):
        qs = QuotedString(_range_text(self.adapted))
        if self._conn is not None:
            qs.prepare(self._conn)
        return qs.getquoted()


class _DateRangeAdapter(RangeAdapter):
    name = "daterange"


class _DateTimeRangeAdapter(RangeAdapter):
    name = "tsrange"


class _DateTimeTZRangeAdapter(RangeAdapter):
    name = "tstzrange"


# ------------------------------------------------------------------ casters
def _fills_slots(cls):
    # Objects of a class that keeps Range's constructor can be made by
    # filling the three slots, which is what that constructor does.
    return (isinstance(cls, type) and issubclass(cls, Range) and cls.__init__ is Range.__init__
            and cls.__new__ is object.__new__)


class RangeCaster:
    """Converts one range type both ways; made by :func:`register_range`.

    ``RangeCaster(pgrange, pyrange, oid, subtype_oid, array_oid=None)``:
    `pgrange` is the SQL name of the range type or a strict subclass of
    RangeAdapter, `pyrange` a strict subclass of Range or the name of one
    to create. Attributes: `adapter`, `range` (the Python class),
    `subtype_oid`, `typecaster` and `array_typecaster` (None without
    `array_oid`). Raises TypeError for other `pgrange` or `pyrange`.
    """

    def __init__(self, pgrange, pyrange, oid, subtype_oid, array_oid=None, *, name=None):
        self.subtype_oid = subtype_oid
        self._create_ranges(pgrange, pyrange)
        name = name or self.adapter.name or self.adapter.__name__
        if type(self).parse is RangeCaster.parse:
            self._parser = RangeParser(self.range, subtype_oid, _fills_slots(self.range))
            self.typecaster = self._parser.new_type((oid,), name)
        else:
            # A subclass parsing by itself.
            self._parser = RangeParser(self.range, subtype_oid)
            self.typecaster = new_type((oid,), name, self.parse)
        if array_oid is not None:
            self.array_typecaster = new_array_type((array_oid,), name + "ARRAY", self.typecaster)
        else:
            self.array_typecaster = None

    def _create_ranges(self, pgrange, pyrange):
        self.adapter = None
        if isinstance(pgrange, str):
            self.adapter = type(pgrange, (RangeAdapter,), {})
            self.adapter.name = pgrange
        elif isinstance(pgrange, type) and issubclass(pgrange, RangeAdapter) \
                and pgrange is not RangeAdapter:
            self.adapter = pgrange
        if self.adapter is None:
            raise TypeError("pgrange must be a string or a RangeAdapter strict subclass")

        self.range = None
        if isinstance(pyrange, str):
            self.range = type(pyrange, (Range,), {"__slots__": ()})
        elif isinstance(pyrange, type) and issubclass(pyrange, Range) and pyrange is not Range:
            self.range = pyrange
        if self.range is None:
            raise TypeError("pyrange must be a type or a Range strict subclass")

    def parse(self, s, cur=None):
        """The range object of the range text `s` (None for None).

        Bounds are converted as `cur` (a cursor or None) would convert
        values of the subtype. Raises DataError for malformed text.
        """
        return self._parser.parse(s, cur)

    def _register(self, scope=None):
        register_type(self.typecaster, scope)
        if self.array_typecaster is not None:
            register_type(self.array_typecaster, scope)
        register_adapter(self.range, self.adapter)

    @classmethod
    def _from_db(cls, name, pyrange, conn_or_curs):
        rows = catalog_rows(
            conn_or_curs,
            "SELECT t.oid, r.rngsubtype, t.typarray FROM pg_catalog.pg_type t "
            "JOIN pg_catalog.pg_range r ON r.rngtypid = t.oid "
            "WHERE t.oid = to_regtype(%s)", (name,))
        if not rows:
            raise ProgrammingError(f"PostgreSQL range '{name}' not found")
        oid, subtype, array = rows[0]
        return cls(name, pyrange, oid, subtype, array or None)


def register_range(pgrange, pyrange, conn_or_curs, globally=False):
    """Convert the user-defined range type `pgrange` both ways.

    `pgrange` is the type's SQL name (schema-qualified and quoted as SQL
    needs), `pyrange` a strict subclass of :class:`Range` or the name of
    one to create. The OIDs are looked up through `conn_or_curs`; the
    typecasters are registered on it, or for every connection when
    `globally` is true; the adapter of `pyrange` is process-wide.

    Returns the :class:`RangeCaster`. Raises ProgrammingError when the type
    is not a range type of the database.
    """
    caster = RangeCaster._from_db(pgrange, pyrange, conn_or_curs)
    caster._register(scope(conn_or_curs, globally))
    return caster


register_adapter(NumericRange, NumberRangeAdapter)
register_adapter(DateRange, _DateRangeAdapter)
register_adapter(DateTimeRange, _DateTimeRangeAdapter)
register_adapter(DateTimeTZRange, _DateTimeTZRangeAdapter)

int4range_caster = RangeCaster(NumberRangeAdapter, NumericRange, 3904, 23, 3905,
                               name="INT4RANGE")
int8range_caster = RangeCaster(NumberRangeAdapter, NumericRange, 3926, 20, 3927,
                               name="INT8RANGE")
numrange_caster = RangeCaster(NumberRangeAdapter, NumericRange, 3906, 1700, 3907,
                              name="NUMRANGE")
daterange_caster = RangeCaster(_DateRangeAdapter, DateRange, 3912, 1082, 3913,
                               name="DATERANGE")
tsrange_caster = RangeCaster(_DateTimeRangeAdapter, DateTimeRange, 3908, 1114, 3909,
                             name="TSRANGE")
tstzrange_caster = RangeCaster(_DateTimeTZRangeAdapter, DateTimeTZRange, 3910, 1184, 3911,
                               name="TSTZRANGE")

for _c in (int4range_caster, int8range_caster, numrange_caster, daterange_caster,
           tsrange_caster, tstzrange_caster):
    register_type(_c.typecaster)
    register_type(_c.array_typecaster)
del _c

publish_in("tolvar2.extras", Range, NumericRange, DateRange, DateTimeRange, DateTimeTZRange,
           RangeAdapter, NumberRangeAdapter, RangeCaster, register_range)
