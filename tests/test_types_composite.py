"""Composite types: register_composite, CompositeCaster and the native parser."""

import datetime as dt

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tolvar2
from tolvar2 import _tolvar, extensions, extras


@pytest.fixture
def types(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("DROP SCHEMA IF EXISTS comp CASCADE; CREATE SCHEMA comp")
    cur.execute("CREATE TYPE comp.card AS (value int4, suit text, seen timestamptz)")
    cur.execute("CREATE TYPE comp.hand AS (owner text, cards comp.card[], best comp.card, "
                "tags text[])")
    cur.execute('CREATE TYPE comp."Odd Type" AS ("from" text, "my col" int4, x bool)')
    cur.execute("CREATE TABLE comp.pair (a text, b text, dropped int, c int8)")
    cur.execute("ALTER TABLE comp.pair DROP COLUMN dropped")
    yield conn
    conn.cursor().execute("DROP SCHEMA comp CASCADE")


def test_named_tuples_with_typed_attributes(types):
    caster = extras.register_composite("comp.card", types)
    assert (caster.name, caster.schema, caster.attnames) == ("card", "comp",
                                                            ["value", "suit", "seen"])
    assert caster.atttypes == [23, 25, 1184] and types.info.transaction_status == 0
    cur = types.cursor()
    cur.execute("SELECT (1, 'spades, \"quoted\" (x)', '2020-01-01 10:00+00')::comp.card, "
                "(NULL, '', NULL)::comp.card, NULL::comp.card, "
                "ARRAY[(2, 'a', NULL)::comp.card, NULL]")
    a, b, null, arr = cur.fetchone()
    assert a == (1, 'spades, "quoted" (x)', dt.datetime(2020, 1, 1, 10, tzinfo=dt.timezone.utc))
    assert isinstance(a, caster.type) and a.suit == 'spades, "quoted" (x)'
    assert (b, null) == ((None, "", None), None)
    assert arr == [(2, "a", None), None] and isinstance(arr[0], caster.type)


def test_nested_composites_and_arrays(types):
    card = extras.register_composite("comp.card", types)
    hand = extras.register_composite("comp.hand", types)
    cur = types.cursor()
    c1 = (1, "a\\b", None)
    c2 = (2, '"', None)
    h = ("me, myself", [c1, c2], c2, ["x", None, "y z"])
    cur.execute("SELECT ROW(%s, ARRAY[%s::comp.card, %s::comp.card], %s::comp.card, %s)"
                "::comp.hand", ("me, myself", c1, c2, c2, ["x", None, "y z"]))
    got = cur.fetchone()[0]
    assert got == h and isinstance(got, hand.type) and isinstance(got.best, card.type)
    assert all(isinstance(c, card.type) for c in got.cards)


def test_tuples_adapt_to_rows(types):
    extras.register_composite("comp.card", types)
    cur = types.cursor()
    value = (7, "it's", dt.datetime(2021, 5, 6, tzinfo=dt.timezone.utc))
    cur.execute("SELECT %s::comp.card", (value,))
    assert cur.fetchone()[0] == value


def test_quoted_names_tables_and_dropped_columns(types):
    odd = extras.register_composite('comp."Odd Type"', types)
    assert odd.attnames == ["from", "my col", "x"] and odd.type._fields == ("_0", "_1", "x")
    pair = extras.register_composite("comp.pair", types)
    assert pair.attnames == ["a", "b", "c"]
    cur = types.cursor()
    cur.execute("INSERT INTO comp.pair VALUES ('x', 'y', 3)")
    cur.execute("""SELECT ('a', 1, true)::comp."Odd Type", p FROM comp.pair AS p""")
    assert cur.fetchone() == (("a", 1, True), ("x", "y", 3))


def test_registration_scope(types, dsn):
    extras.register_composite("comp.card", types.cursor())  # on that cursor only
    cur = types.cursor()
    cur.execute("SELECT (1, 'a', NULL)::comp.card")
    assert cur.fetchone()[0] == "(1,a,)"
    caster = extras.register_composite("comp.card", types, globally=True)
    try:
        other = tolvar2.connect(dsn)
        try:
            c = other.cursor()
            c.execute("SELECT (1, 'a', NULL)::comp.card")
            assert c.fetchone()[0] == (1, "a", None)
        finally:
            other.close()
    finally:
        for oid in (caster.oid, caster.array_oid):
            del extensions.string_types[oid]


def test_factory_make(types):
    class DictComposite(extras.CompositeCaster):
        def make(self, values):
            return dict(zip(self.attnames, values))

    caster = extras.register_composite("comp.card", types, factory=DictComposite)
    assert isinstance(caster, DictComposite)
    cur = types.cursor()
    cur.execute("SELECT (3, 'x', NULL)::comp.card, ARRAY[(4, NULL, NULL)::comp.card]")
    assert cur.fetchone() == ({"value": 3, "suit": "x", "seen": None},
                              [{"value": 4, "suit": None, "seen": None}])


def test_factory_parse(types):
    class Tokens(extras.CompositeCaster):
        def parse(self, s, curs):
            return None if s is None else tuple(self.tokenize(s))

    caster = extras.register_composite("comp.card", types, factory=Tokens)
    assert caster.parse("(1,x,)", None) == ("1", "x", None)
    cur = types.cursor()
    cur.execute("SELECT (5, 'a,b', NULL)::comp.card")
    assert cur.fetchone()[0] == ("5", "a,b", None)


@pytest.mark.parametrize("name, match", [
    ("comp.nosuch", "not found"), ("int4", "not a composite"), ("comp.card[]", "not a composite"),
])
def test_lookup_errors(types, name, match):
    with pytest.raises(tolvar2.ProgrammingError, match=match):
        extras.register_composite(name, types)
    types.cursor().execute("SELECT 1")


@pytest.mark.parametrize("text, tokens", [
    ("(1,x,)", ["1", "x", None]),
    ('("a,b","c""d",e\\,f)', ["a,b", 'c"d', "e,f"]),
    ('("",)', ["", None]),
    ("()", [None]),
])
def test_tokenize(text, tokens):
    assert extras.CompositeCaster.tokenize(text) == tokens


@pytest.mark.sanitize
@pytest.mark.parametrize("text", [
    "", "1,x,)", "(1,x,", "(1,x)", "(1,x,,)", "(1,x,)junk", '(1,"x,)', "(a,x,)", "(1,x,\\",
    "(1,x,)(", "(1,x,2020-13-45)",
])
def test_malformed_records_raise_data_error(types, text):
    caster = extras.register_composite("comp.card", types)
    cur = types.cursor()
    with pytest.raises(tolvar2.DataError, match="malformed record"):
        cur.cast(caster.oid, text)
    with pytest.raises(tolvar2.DataError, match="malformed record"):
        caster.parse(text, None)


TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"),
               max_size=15)


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(a=st.none() | TEXT, b=st.none() | TEXT, c=st.none() | st.integers(-2 ** 63, 2 ** 63 - 1))
def test_round_trip_property(types, a, b, c):
    caster = extras.register_composite("comp.pair", types)
    cur = types.cursor()
    cur.execute("SELECT %s::comp.pair, (%s::comp.pair)::text", ((a, b, c), (a, b, c)))
    got, text = cur.fetchone()
    assert got == (a, b, c)
    assert caster.parse(text, cur) == got


@pytest.mark.sanitize
@settings(max_examples=300, deadline=None)
@given(text=st.text(st.sampled_from('(),"\\ 1atf\x00'), max_size=20))
def test_parser_fuzz(text):
    # Any text gives a record of three fields or DataError (InterfaceError
    # from the boolean typecaster), nothing else.
    parser = _tolvar.CompositeParser((23, 25, 16), make=tuple)
    try:
        value = parser.parse(text)
    except (tolvar2.DataError, tolvar2.InterfaceError):
        return
    assert isinstance(value, tuple) and len(value) == 3
