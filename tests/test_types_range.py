"""Ranges: the Range classes, the built-in range types, register_range."""

import datetime as dt
import pickle
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tolvar2
from tolvar2 import _range, extensions, extras
from tolvar2.extras import DateRange, DateTimeRange, DateTimeTZRange, NumericRange, Range

UTC = dt.timezone.utc
BOUNDS = ["[)", "(]", "()", "[]"]


@pytest.fixture
def cur(conn):
    conn.autocommit = True
    c = conn.cursor()
    yield c
    c.close()


# -- the Range object ---------------------------------------------------------

@pytest.mark.parametrize("r, attrs", [
    (Range(1, 5), (1, 5, False, False, False, True, False, "[)")),
    (Range(1, 5, "(]"), (1, 5, False, False, False, False, True, "(]")),
    (Range(None, 5, "[]"), (None, 5, False, True, False, False, True, "[]")),
    (Range(1, None, "[]"), (1, None, False, False, True, True, False, "[]")),
    (Range(empty=True), (None, None, True, False, False, False, False, None)),
    (Range(1, 5, "??", empty=True), (None, None, True, False, False, False, False, None)),
])
def test_attributes(r, attrs):
    got = (r.lower, r.upper, r.isempty, r.lower_inf, r.upper_inf, r.lower_inc, r.upper_inc,
           r._bounds)
    assert got == attrs
    assert (r._lower, r._upper) == (r.lower, r.upper)
    assert bool(r) is not r.isempty


@pytest.mark.parametrize("bounds", ["[", "[[", "", None, "(("])
def test_bad_bounds(bounds):
    with pytest.raises(ValueError, match="bound flags not valid"):
        Range(1, 2, bounds)


@pytest.mark.parametrize("r, inside, outside", [
    (Range(1, 5), [1, 4, 4.99], [0, 5, 6]),
    (Range(1, 5, "(]"), [1.01, 5], [1, 5.01]),
    (Range(None, 5, "()"), [-10 ** 9, 4], [5]),
    (Range(1, None), [1, 10 ** 9], [0]),
    (Range(None, None), [0, -1], []),
    (Range(empty=True), [], [0, 1]),
])
def test_containment(r, inside, outside):
    assert all(x in r for x in inside)
    assert not any(x in r for x in outside)


def test_equality_hash_and_repr():
    assert Range(1, 2) == Range(1, 2, "[)") and Range(1, 2) != Range(1, 2, "[]")
    assert NumericRange(1, 2) == Range(1, 2)  # the state decides, not the class
    assert Range(1, 2) != (1, 2) and Range(empty=True) == DateRange(empty=True)
    assert len({Range(1, 2), NumericRange(1, 2), Range(1, 2, "[]")}) == 2
    assert repr(NumericRange(1, None, "(]")) == "NumericRange(1, None, '(]')"
    assert repr(DateRange(empty=True)) == "DateRange(empty=True)"
    assert str(NumericRange(1, None, "(]")) == "(1, ]" and str(Range(empty=True)) == "empty"


def test_total_order():
    ranges = [Range(empty=True), Range(None, None, "()"), Range(None, None, "[]"),
              Range(None, 3), Range(1, 2, "[)"), Range(1, 2, "[]"), Range(1, 3), Range(1, None),
              Range(1, 2, "()"), Range(2, 3)]
    ordered = sorted(ranges)
    assert ordered == [Range(empty=True), Range(None, 3), Range(None, None, "()"),
                       Range(None, None, "[]"), Range(1, 2, "[)"), Range(1, 2, "[]"), Range(1, 3),
                       Range(1, None), Range(1, 2, "()"), Range(2, 3)]
    for i, a in enumerate(ordered):
        for j, b in enumerate(ordered):
            assert (a < b, a <= b, a > b, a >= b, a == b) == (i < j, i <= j, i > j, i >= j, i == j)
    with pytest.raises(TypeError):
        Range(1, 2) < (1, 2)


@pytest.mark.parametrize("r", [NumericRange(1, 2, "(]"), DateRange(empty=True),
                               DateTimeTZRange(dt.datetime(2020, 1, 1, tzinfo=UTC), None)])
def test_pickle(r):
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(r, proto))
        assert back == r and type(back) is type(r) and back._bounds == r._bounds


class WithDict(Range):
    pass


def test_pickle_subclass_attributes():
    w = WithDict(1, 2)
    w.note = "kept"
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(w, proto))
        assert back == w and back.note == "kept"


# -- the built-in range types -------------------------------------------------

D1, D2 = dt.date(2020, 1, 1), dt.date(2021, 2, 3)
T1, T2 = dt.datetime(2020, 1, 1, 10, 30), dt.datetime(2020, 1, 2, 0, 0, 0, 5)
Z1 = dt.datetime(2020, 1, 1, 10, 30, tzinfo=UTC)
Z2 = dt.datetime(2020, 6, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2)))


@pytest.mark.parametrize("typ, value, expected", [
    ("int4range", NumericRange(1, 10), NumericRange(1, 10)),
    ("int4range", NumericRange(1, 10, "(]"), NumericRange(2, 11)),  # canonical form
    ("int4range", NumericRange(None, 10), NumericRange(None, 10, "()")),
    ("int4range", NumericRange(5, 5), NumericRange(empty=True)),
    ("int4range", NumericRange(-3, -1), NumericRange(-3, -1)),
    ("int8range", NumericRange(2 ** 40, None), NumericRange(2 ** 40, None, "[)")),
    ("numrange", NumericRange(Decimal("1.5"), Decimal("2.25"), "[]"),
     NumericRange(Decimal("1.5"), Decimal("2.25"), "[]")),
    ("numrange", NumericRange(None, None, "()"), NumericRange(None, None, "()")),
    ("numrange", NumericRange(empty=True), NumericRange(empty=True)),
    ("daterange", DateRange(D1, D2, "[]"), DateRange(D1, D2 + dt.timedelta(days=1))),
    ("daterange", DateRange(None, D2), DateRange(None, D2, "()")),
    ("tsrange", DateTimeRange(T1, T2, "(]"), DateTimeRange(T1, T2, "(]")),
    ("tsrange", DateTimeRange(empty=True), DateTimeRange(empty=True)),
    ("tstzrange", DateTimeTZRange(Z1, Z2, "()"), DateTimeTZRange(Z1, Z2, "()")),
    ("tstzrange", DateTimeTZRange(Z1, None, "[]"), DateTimeTZRange(Z1, None, "[)")),
])
def test_builtin_round_trip(cur, typ, value, expected):
    cur.execute(f"SELECT %s::{typ}, ARRAY[%s::{typ}, NULL], NULL::{typ}", (value, value))
    got, arr, null = cur.fetchone()
    assert got == expected and type(got) is type(expected)
    assert arr == [expected, None] and null is None


def test_server_texts_and_adaptation(cur):
    cur.execute("SELECT '[1,3)'::int4range, '(,)'::numrange, 'empty'::tstzrange, "
                "'[2020-01-01,)'::daterange, %s::text, %s::text",
                (NumericRange(1, 3), DateRange(D1, None, "[)")))
    assert cur.fetchone() == (NumericRange(1, 3), NumericRange(None, None, "()"),
                              DateTimeTZRange(empty=True), DateRange(D1, None),
                              "[1,3)", "[2020-01-01,)")
    assert extensions.adapt(DateRange(empty=True)).getquoted() == b"'empty'::daterange"
    assert extensions.adapt(NumericRange(empty=True)).getquoted() == b"'empty'"
    assert extensions.adapt(DateRange(None, D1)).getquoted() == \
        b"daterange(NULL, '2020-01-01'::date, '[)')"


def test_timestamptz_bounds_follow_the_cursor(cur):
    cur.execute("SET TIME ZONE 'Europe/Paris'")
    cur.execute("SELECT '[2020-07-01 12:00+00,)'::tstzrange")
    r = cur.fetchone()[0]
    assert r.lower == dt.datetime(2020, 7, 1, 12, tzinfo=UTC)
    assert r.lower.utcoffset() == dt.timedelta(hours=2)
    cur.tzinfo_factory = None
    cur.execute("SELECT '[2020-07-01 12:00+00,)'::tstzrange")
    assert cur.fetchone()[0].lower.tzinfo is None


# -- user-defined range types -------------------------------------------------

@pytest.fixture
def textrange(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("DROP SCHEMA IF EXISTS rng CASCADE; CREATE SCHEMA rng")
    cur.execute('CREATE TYPE rng."Text Range" AS RANGE (subtype = text, collation = "C")')
    cur.execute("CREATE TYPE rng.floatrange AS RANGE (subtype = float8)")
    yield conn
    conn.cursor().execute("DROP SCHEMA rng CASCADE")


def test_register_range_by_name(textrange):
    conn = textrange
    caster = extras.register_range('rng."Text Range"', "TextRange", conn)
    assert issubclass(caster.range, Range) and caster.range.__name__ == "TextRange"
    assert conn.info.transaction_status == 0
    cur = conn.cursor()
    r = caster.range("a", "b,c")
    cur.execute("SELECT %s, ARRAY[%s], pg_typeof(%s)::text", (r, r, r))
    assert cur.fetchone() == (r, [r], 'rng."Text Range"')
    assert caster.parse('[,"x""y")') == caster.range(None, 'x"y')


def test_register_range_with_class(textrange):
    class FloatRange(Range):
        pass

    cur = textrange.cursor()
    caster = extras.register_range("rng.floatrange", FloatRange, cur)
    assert caster.subtype_oid == 701 and caster.array_typecaster is not None
    cur.execute("SELECT %s, '(1.5,2]'::rng.floatrange", (FloatRange(0.5, 1e300, "[]"),))
    assert cur.fetchone() == (FloatRange(0.5, 1e300, "[]"), FloatRange(1.5, 2.0, "(]"))


def test_range_class_with_own_constructor_is_called(textrange):
    calls = []

    class Logged(Range):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

    caster = extras.register_range("rng.floatrange", Logged, textrange)
    cur = textrange.cursor()
    cur.execute("SELECT '[1,2)'::rng.floatrange, 'empty'::rng.floatrange")
    row = cur.fetchone()
    assert calls == [((1.0, 2.0, "[)"), {}), ((), {"empty": True})]
    assert row == (Logged(1.0, 2.0), Logged(empty=True))
    assert caster.parse("(,3]").upper == 3.0


def test_caster_subclass_parse_is_used(textrange):
    class Upper(extras.RangeCaster):
        def parse(self, s, cur=None):
            r = super().parse(s, cur)
            return None if r is None else self.range(r.lower.upper(), r.upper)

    caster = Upper._from_db('rng."Text Range"', "T", textrange)
    extensions.register_type(caster.typecaster, textrange)
    cur = textrange.cursor()
    cur.execute("""SELECT '[a,b)'::rng."Text Range" """)
    assert cur.fetchone()[0] == caster.range("A", "b")


@pytest.mark.parametrize("pgrange, pyrange, exc, match", [
    ("rng.nosuch", "X", tolvar2.ProgrammingError, "not found"),
    ("int4", "X", tolvar2.ProgrammingError, "not found"),
    ("rng.floatrange", Range, TypeError, "pyrange must be"),
    ("rng.floatrange", int, TypeError, "pyrange must be"),
])
def test_register_range_errors(textrange, pgrange, pyrange, exc, match):
    with pytest.raises(exc, match=match):
        extras.register_range(pgrange, pyrange, textrange)
    textrange.cursor().execute("SELECT 1")


def test_range_caster_refuses_bad_adapter():
    with pytest.raises(TypeError, match="pgrange must be"):
        extras.RangeCaster(extras.RangeAdapter, NumericRange, 3904, 23)
    with pytest.raises(NotImplementedError):
        extras.RangeAdapter(NumericRange(1, 2)).getquoted()


TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"),
               max_size=12)


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(a=st.none() | TEXT, b=st.none() | TEXT, bounds=st.sampled_from(BOUNDS),
       empty=st.booleans())
def test_text_range_property(textrange, a, b, bounds, empty):
    caster = extras.register_range('rng."Text Range"', "PropRange", textrange)
    cls = caster.range
    if a is not None and b is not None and a.encode() > b.encode():
        a, b = b, a
    r = cls(a, b, bounds, empty=empty)
    cur = textrange.cursor()
    cur.execute("SELECT %s, %s::text", (r, r))
    got, text = cur.fetchone()
    # The server normalises: no range holds nothing but is empty, and
    # infinite bounds are exclusive.
    if empty or (a is not None and a == b and bounds != "[]"):
        assert got.isempty
    else:
        lower = "(" if a is None else bounds[0]
        upper = ")" if b is None else bounds[1]
        assert got == cls(a, b, lower + upper)
    assert caster.parse(text, cur) == got


@settings(max_examples=100, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(a=st.none() | st.integers(-2 ** 31, 2 ** 31 - 2),
       b=st.none() | st.integers(-2 ** 31, 2 ** 31 - 2), bounds=st.sampled_from(BOUNDS))
def test_int4range_property(cur, a, b, bounds):
    if a is not None and b is not None and a > b:
        a, b = b, a
    r = NumericRange(a, b, bounds)
    cur.execute("SELECT %s::int4range, lower_inc(%s::int4range), isempty(%s::int4range)",
                (r, r, r))
    got, lower_inc, empty = cur.fetchone()
    assert got.isempty == empty
    if not empty:
        # Compare the sets of integers the two ranges hold.
        lo = None if a is None else a + (bounds[0] == "(")
        hi = None if b is None else b + (bounds[1] == "]")
        assert (got.lower, got.upper) == (lo, hi) and got.lower_inc == bool(lower_inc)


@pytest.mark.sanitize
@pytest.mark.parametrize("text", [
    "", "[", "[1,2", "1,2)", "[1;2)", "[1,2,3)", "[1,2)x", "[a,2)", '["1,2)', "[1,2)]",
    "emptyx", "(,", "[1\\", "[1,2]]", "[1)", "[,1,)",
])
def test_malformed_ranges_raise_data_error(cur, text):
    with pytest.raises(tolvar2.DataError, match="malformed range"):
        cur.cast(3904, text)
    with pytest.raises(tolvar2.DataError, match="malformed range"):
        _range.int4range_caster.parse(text)


def test_native_typecaster_needs_a_cursor():
    caster = _range.int4range_caster
    assert caster.parse("[1,2)") == NumericRange(1, 2)
    with pytest.raises(TypeError, match="through a cursor"):
        caster.typecaster("[1,2)", None)


@pytest.mark.sanitize
@settings(max_examples=300, deadline=None)
@given(text=st.text(st.sampled_from('[]()," \\1-x\x00empty'), max_size=20))
def test_parser_fuzz(text):
    # Any text gives a range or DataError, nothing else.
    for caster in (_range.int4range_caster, _range.tstzrange_caster):
        try:
            value = caster.parse(text)
        except tolvar2.DataError:
            continue
        assert isinstance(value, caster.range)
