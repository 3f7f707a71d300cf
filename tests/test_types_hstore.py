"""hstore: register_hstore, HstoreAdapter and the native parser."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tolvar2
from tolvar2 import _tolvar, extras

AWKWARD = {
    "a": "1", 'quo"te': "back\\slash", "arrow=>key": "=>", "com,ma": "a, b", " sp ace ": " ",
    "": "", "NULL": None, "null": "NULL", "é€😀": "ünï", "\\": '"', "x": "\n\t\r",
}


@pytest.fixture(scope="module")
def hstore_db(dsn):
    conn = tolvar2.connect(dsn)
    conn.autocommit = True
    try:
        conn.cursor().execute("CREATE EXTENSION IF NOT EXISTS hstore")
    except tolvar2.Error as e:
        pytest.skip(f"the hstore extension cannot be installed: {e}")
    finally:
        conn.close()
    return dsn


@pytest.fixture
def hconn(hstore_db, registry):
    conn = tolvar2.connect(hstore_db)
    conn.autocommit = True
    extras.register_hstore(conn)
    yield conn
    conn.close()


def test_round_trip_awkward_keys_and_values(hconn):
    cur = hconn.cursor()
    cur.execute("SELECT %s, %s::text, NULL::hstore, %s", (AWKWARD, AWKWARD, {}))
    value, text, null, empty = cur.fetchone()
    assert value == AWKWARD and null is None and empty == {}
    # The server holds what was sent: its own text parses back the same.
    assert _tolvar._parse_hstore(text) == AWKWARD


def test_arrays_of_hstore(hconn):
    cur = hconn.cursor()
    cur.execute("SELECT %s::hstore[], '{}'::hstore[]", ([AWKWARD, None, {"k": "v"}],))
    assert cur.fetchone() == ([AWKWARD, None, {"k": "v"}], [])


def test_e_quoted_connection(hstore_db, registry):
    conn = tolvar2.connect(hstore_db, options="-c standard_conforming_strings=off")
    try:
        extras.register_hstore(conn)
        cur = conn.cursor()
        cur.execute("SELECT %s", (AWKWARD,))
        assert cur.fetchone()[0] == AWKWARD
    finally:
        conn.close()


def test_registration_scope(hstore_db, registry):
    a = tolvar2.connect(hstore_db)
    b = tolvar2.connect(hstore_db)
    try:
        ca = a.cursor()
        extras.register_hstore(ca)
        # The lookup query left no transaction open.
        assert a.info.transaction_status == 0
        ca.execute("SELECT 'k=>v'::hstore")
        assert ca.fetchone()[0] == {"k": "v"}
        # Registered on that cursor only.
        for c in (a.cursor(), b.cursor()):
            c.execute("SELECT 'k=>v'::hstore")
            assert c.fetchone()[0] == '"k"=>"v"'
        extras.register_hstore(b)
        cb = b.cursor()
        cb.execute("SELECT 'k=>v'::hstore")
        assert cb.fetchone()[0] == {"k": "v"}
    finally:
        a.close()
        b.close()


def test_get_oids(hconn):
    cur = hconn.cursor()
    oids, array_oids = extras.HstoreAdapter.get_oids(hconn)
    cur.execute("SELECT 'hstore'::regtype::oid, 'hstore[]'::regtype::oid")
    assert cur.fetchone() == (oids[0], array_oids[0])
    assert hconn.info.transaction_status == 0


def test_missing_extension(require_local_server, svcconn, registry):
    srv = require_local_server("creates a database")
    svcconn.autocommit = True
    svcconn.cursor().execute("DROP DATABASE IF EXISTS tolvar_nohstore")
    svcconn.cursor().execute("CREATE DATABASE tolvar_nohstore")
    try:
        conn = tolvar2.connect(srv.dsn, dbname="tolvar_nohstore")
        try:
            assert extras.HstoreAdapter.get_oids(conn) is None
            with pytest.raises(tolvar2.ProgrammingError, match="hstore type not found"):
                extras.register_hstore(conn)
            assert conn.info.transaction_status == 0
        finally:
            conn.close()
    finally:
        svcconn.cursor().execute("DROP DATABASE tolvar_nohstore")


@pytest.mark.parametrize("value, exc, match", [
    ({1: "a"}, TypeError, "keys must be str"),
    ({"a": 1}, TypeError, "values must be str or None"),
])
def test_adapter_refuses_non_text(hconn, value, exc, match):
    cur = hconn.cursor()
    with pytest.raises(exc, match=match):
        cur.execute("SELECT %s", (value,))
    cur.execute("SELECT 1")


@pytest.mark.parametrize("text, expected", [
    ('"a"=>"1", "b"=>NULL', {"a": "1", "b": None}),
    ("a=>1,b=>2", {"a": "1", "b": "2"}),
    ("  a  =>  NuLl  ", {"a": None}),
    ('a=>"NULL"', {"a": "NULL"}),
    ("null=>x", {"null": "x"}),
    ("a\\ b=>c\\,d", {"a b": "c,d"}),
    ('"k"=>"v\\"\\\\"', {"k": 'v"\\'}),
    ("", {}),
    ("   ", {}),
])
def test_parse_accepts_input_syntax(text, expected):
    assert extras.HstoreAdapter.parse(text, None) == expected


@pytest.mark.sanitize
@pytest.mark.parametrize("text", [
    '"a"=>', '"a"', '"a"=>"b', '"a" "b"', '"a"=>"b",', 'a=>b c=>d', '=>b', 'a=b', '"a"=>"b"x',
    'a=>"b"=>c', '"a\\', ",", "a>b", '"a"=>"b",,"c"=>"d"',
])
def test_malformed_hstore_raises_data_error(hconn, text):
    cur = hconn.cursor()
    with pytest.raises(tolvar2.DataError, match="malformed hstore"):
        extras.HstoreAdapter.parse(text, None)
    oid = extras.HstoreAdapter.get_oids(hconn)[0][0]
    with pytest.raises(tolvar2.DataError, match="malformed hstore"):
        cur.cast(oid, text)


TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"),
               max_size=20)


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=st.dictionaries(TEXT, st.none() | TEXT, max_size=8))
def test_round_trip_property(hconn, value):
    cur = hconn.cursor()
    cur.execute("SELECT %s, %s::text", (value, value))
    got, text = cur.fetchone()
    assert got == value
    assert extras.HstoreAdapter.parse(text, cur) == value


@pytest.mark.sanitize
@settings(max_examples=300, deadline=None)
@given(text=st.text(st.sampled_from('ab=>,"\\ \tNUL\x00é'), max_size=30))
def test_parser_fuzz(text):
    # Any text gives a dict or DataError, nothing else.
    try:
        value = extras.HstoreAdapter.parse(text, None)
    except tolvar2.DataError:
        return
    assert isinstance(value, dict)
    assert all(isinstance(k, str) and (v is None or isinstance(v, str)) for k, v in value.items())
