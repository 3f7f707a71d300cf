"""JSON and jsonb: decoding by default, the Json adapter, register_json."""

import json
from decimal import Decimal

import pytest

import tolvar2
from tolvar2 import extensions, extras

DOC = {"a": [1, 2.5, None, True], "b": {"c": "quote ' and \" and \\ and é"}, "": []}


@pytest.fixture
def cur(conn):
    conn.autocommit = True
    c = conn.cursor()
    yield c
    c.close()


def scalar(cur, sql, args=None):
    cur.execute(sql, args)
    return cur.fetchone()[0]


@pytest.mark.parametrize("typ", ["json", "jsonb"])
def test_values_decoded_by_default(cur, typ):
    text = json.dumps(DOC)
    cur.execute(f"SELECT %s::{typ}, NULL::{typ}, ARRAY[%s::{typ}, NULL, '[1]'], '{{}}'::{typ}[]",
                (text, text))
    assert cur.fetchone() == (DOC, None, [DOC, None, [1]], [])


@pytest.mark.parametrize("name, values", [
    ("JSON", (114,)), ("JSONARRAY", (199,)), ("JSONB", (3802,)), ("JSONBARRAY", (3807,)),
])
def test_module_typecasters(name, values):
    caster = getattr(extensions, name)
    assert getattr(extras, name) is caster
    assert (caster.name, caster.values) == (name, values)
    for oid in values:
        assert extensions.string_types[oid] is caster


@pytest.mark.parametrize("obj", [DOC, [1, "two", None], "text", 42, 1.5, None, True, {}])
@pytest.mark.parametrize("typ", ["json", "jsonb"])
def test_json_adapter_round_trip(cur, obj, typ):
    assert scalar(cur, f"SELECT %s::{typ}", (extras.Json(obj),)) == obj


def test_json_adapter_on_connection_needing_e_quotes(econn):
    cur = econn.cursor()
    cur.execute("SELECT %s::jsonb", (extras.Json(DOC),))
    assert cur.fetchone()[0] == DOC
    assert b"E'" in cur.mogrify("SELECT %s", (extras.Json({"k": "\\"}),))


def test_json_dumps_argument_and_subclass(cur):
    assert scalar(cur, "SELECT %s::json", (extras.Json(Decimal("1.5"), dumps=str),)) == 1.5

    class DecimalJson(extras.Json):
        def dumps(self, obj):
            return json.dumps(obj, default=str)

    assert scalar(cur, "SELECT %s::jsonb", (DecimalJson({"x": Decimal("2.25")}),)) == {"x": "2.25"}
    # What JSON cannot represent fails when the query is built.
    with pytest.raises(TypeError):
        cur.execute("SELECT %s::json", (extras.Json({"x": object()}),))
    assert scalar(cur, "SELECT 1") == 1


def test_typecasters_convert_without_a_cursor():
    assert extensions.JSONB('{"a": [1]}', None) == {"a": [1]}
    assert extensions.JSON(None, None) is None
    with pytest.raises(tolvar2.DataError, match="malformed JSON") as exc:
        extensions.JSON("{", None)
    assert isinstance(exc.value.__cause__, json.JSONDecodeError)


def test_json_adapter_protocol():
    j = extras.Json({"a": 1})
    assert extensions.adapt(j) is j
    assert j.getquoted() == b"""'{"a": 1}'"""
    assert str(j) == """'{"a": 1}'"""
    assert extras.Json([1]).__conform__(object) is None


def test_dicts_adapted_only_when_asked(cur, registry):
    with pytest.raises(tolvar2.ProgrammingError, match="can't adapt type 'dict'"):
        cur.execute("SELECT %s::jsonb", ({"a": 1},))
    extensions.register_adapter(dict, extras.Json)
    assert scalar(cur, "SELECT %s::jsonb", ({"a": [1, {"b": None}]},)) == {"a": [1, {"b": None}]}


def test_register_default_jsonb_on_one_connection(conn, dsn):
    conn.autocommit = True
    jsonb, array = extras.register_default_jsonb(conn, loads=lambda s: ("custom", s))
    assert (jsonb.values, array.values) == ((3802,), (3807,))
    cur = conn.cursor()
    assert scalar(cur, "SELECT '[1]'::jsonb") == ("custom", "[1]")
    assert scalar(cur, "SELECT ARRAY['2'::jsonb]") == [("custom", "2")]
    assert scalar(cur, "SELECT '[1]'::json") == [1]  # json untouched
    other = tolvar2.connect(dsn)
    try:
        assert scalar(other.cursor(), "SELECT '[1]'::jsonb") == [1]
    finally:
        other.close()


def test_register_json_looks_the_type_up(conn):
    # Not in a transaction: the lookup must not leave one open.
    caster, array = extras.register_json(conn, loads=lambda s: json.loads(s, parse_float=Decimal))
    assert (caster.name, caster.values, array.values) == ("JSON", (114,), (199,))
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    assert scalar(conn.cursor(), "SELECT '1.10'::json") == Decimal("1.10")


def test_register_json_errors(conn):
    with pytest.raises(tolvar2.ProgrammingError, match="connection or a cursor"):
        extras.register_json()
    with pytest.raises(tolvar2.ProgrammingError, match="no_such_json data type not found"):
        extras.register_json(conn, name="no_such_json")
    conn.cursor().execute("SELECT 1")  # still usable


def test_register_json_globally_with_given_oids():
    jsonb, array = extras.register_json(oid=3802, array_oid=3807, name="jsonb", globally=True)
    try:
        assert extensions.string_types[3802] is jsonb and extensions.string_types[3807] is array
    finally:
        extensions.register_type(extensions.JSONB)
        extensions.register_type(extensions.JSONBARRAY)


@pytest.mark.sanitize
@pytest.mark.parametrize("oid, text", [
    (114, "{bad"), (3802, ""), (3802, "[1, 2"), (114, "nul\x01"), (199, "{\"{\"}"),
])
def test_malformed_json_raises_data_error(cur, oid, text):
    with pytest.raises(tolvar2.DataError, match="malformed JSON"):
        cur.cast(oid, text)
