"""Row cursors of tolvar2.extras: DictCursor, RealDictCursor, NamedTupleCursor."""

import copy
import pickle

import pytest

import tolvar2
from tolvar2 import extras

QUERY = "SELECT g AS id, 'v' || g AS name FROM generate_series(1, 5) AS g ORDER BY g"


def as_pairs(row):
    """(id, name) of a row of any of the cursors."""
    if isinstance(row, dict):
        return row["id"], row["name"]
    if isinstance(row, tuple):
        return row.id, row.name
    return row["id"], row["name"]


CURSORS = [extras.DictCursor, extras.RealDictCursor, extras.NamedTupleCursor]
EXPECTED = [(i, f"v{i}") for i in range(1, 6)]


@pytest.mark.parametrize("factory", CURSORS)
@pytest.mark.parametrize("named", [False, True], ids=["unnamed", "named"])
def test_fetch_methods_iteration_and_scroll(conn, factory, named):
    cur = conn.cursor("rows" if named else None, cursor_factory=factory)
    assert isinstance(cur, factory)
    cur.itersize = 2
    cur.execute(QUERY)
    first = cur.fetchone()
    assert as_pairs(first) == EXPECTED[0]
    assert [as_pairs(r) for r in cur.fetchmany(2)] == EXPECTED[1:3]
    assert [as_pairs(r) for r in cur] == EXPECTED[3:]
    assert cur.fetchone() is None and cur.fetchall() == [] and cur.fetchmany(3) == []
    cur.scroll(1, "absolute")
    rest = cur.fetchall()
    assert [as_pairs(r) for r in rest] == EXPECTED[1:]
    assert all(type(r) is type(first) for r in rest)


@pytest.mark.parametrize("factory", CURSORS)
def test_row_cursor_errors_are_the_plain_cursor_errors(conn, factory):
    cur = conn.cursor(cursor_factory=factory)
    with pytest.raises(tolvar2.ProgrammingError, match="no results to fetch"):
        cur.fetchone()
    cur.execute("CREATE TEMP TABLE rows_err (x int)")
    for fetch in (cur.fetchone, cur.fetchall, lambda: cur.fetchmany(2)):
        with pytest.raises(tolvar2.ProgrammingError, match="no results to fetch"):
            fetch()
    cur.close()
    with pytest.raises(tolvar2.InterfaceError):
        cur.fetchall()


@pytest.mark.parametrize("factory", CURSORS)
def test_rows_follow_each_new_result(conn, factory):
    cur = conn.cursor(cursor_factory=factory)
    cur.execute("SELECT 1 AS a")
    one = cur.fetchone()
    cur.execute("SELECT 2 AS b, 3 AS c")
    two = cur.fetchone()
    if factory is extras.NamedTupleCursor:
        assert one.a == 1 and (two.b, two.c) == (2, 3)
        assert type(one) is not type(two)
    else:
        assert one["a"] == 1 and (two["b"], two["c"]) == (2, 3)
        with pytest.raises(KeyError):
            two["a"]


def test_dictrow(conn):
    cur = conn.cursor(cursor_factory=extras.DictCursor)
    cur.execute("SELECT 1 AS id, 'x' AS name, NULL::int AS missing")
    row = cur.fetchone()
    assert isinstance(row, extras.DictRow) and isinstance(row, list)
    assert row == [1, "x", None]
    assert row[0] == row["id"] == 1 and row[-1] is None and row[1:] == ["x", None]
    assert list(row.keys()) == ["id", "name", "missing"]
    assert list(row.values()) == [1, "x", None]
    assert list(row.items()) == [("id", 1), ("name", "x"), ("missing", None)]
    assert row.get("name") == "x" and row.get("nope") is None and row.get("nope", 5) == 5
    assert row.get(7, "dflt") == "dflt" and row.get(0) == 1
    assert "name" in row and "nope" not in row
    assert row.copy() == {"id": 1, "name": "x", "missing": None}
    assert cur.index == {"id": 0, "name": 1, "missing": 2}
    with pytest.raises(KeyError):
        row["nope"]
    row["name"] = "y"
    assert row[1] == "y"
    for clone in (pickle.loads(pickle.dumps(row)), copy.copy(row), copy.deepcopy(row)):
        assert clone == row and clone["name"] == "y" and list(clone.keys()) == list(row.keys())
        assert isinstance(clone, extras.DictRow)


def test_realdictrow(conn):
    cur = conn.cursor(cursor_factory=extras.RealDictCursor)
    cur.execute("SELECT 1 AS id, 'x' AS name")
    row = cur.fetchone()
    assert isinstance(row, extras.RealDictRow) and isinstance(row, dict)
    assert row == {"id": 1, "name": "x"} and list(row) == ["id", "name"]
    assert pickle.loads(pickle.dumps(row)) == row
    assert type(pickle.loads(pickle.dumps(row))) is extras.RealDictRow
    assert repr(row) == "RealDictRow({'id': 1, 'name': 'x'})"


DUPLICATES = 'SELECT 1 AS a, 2 AS b, 3 AS a'


def test_duplicate_column_names(conn):
    cur = conn.cursor(cursor_factory=extras.DictCursor)
    cur.execute(DUPLICATES)
    row = cur.fetchone()
    assert row == [1, 2, 3]             # every column by index
    assert row["a"] == 3                # the name reaches the last column
    assert list(row.keys()) == ["a", "b"]
    assert list(row.items()) == [("a", 3), ("b", 2)]

    cur = conn.cursor(cursor_factory=extras.RealDictCursor)
    cur.execute(DUPLICATES)
    row = cur.fetchone()
    assert list(row.items()) == [("a", 3), ("b", 2)]

    cur = conn.cursor(cursor_factory=extras.NamedTupleCursor)
    cur.execute(DUPLICATES)
    row = cur.fetchone()
    assert row == (1, 2, 3)
    assert row._fields == ("a", "b", "a_2")


@pytest.mark.parametrize("column, field", [
    ('"?column?"', "f_column_"),
    ('"1st"', "f1st"),
    ('"_hidden"', "f_hidden"),
    ('"from"', "from_"),
    ('"two words"', "two_words"),
    ('"été"', "été"),
    ('""""', "f_"),
])
def test_namedtuple_field_names_made_usable(conn, column, field):
    cur = conn.cursor(cursor_factory=extras.NamedTupleCursor)
    cur.execute(f"SELECT 1 AS {column}, 2 AS plain")
    row = cur.fetchone()
    assert row._fields == (field, "plain")
    assert getattr(row, field) == 1 and row.plain == 2


def test_namedtuple_class_cached_and_picklable(conn):
    cur = conn.cursor(cursor_factory=extras.NamedTupleCursor)
    cur.execute("SELECT 1 AS x, 2 AS y")
    a = cur.fetchone()
    assert cur.Record is type(a)
    other = conn.cursor(cursor_factory=extras.NamedTupleCursor)
    other.execute("SELECT 3 AS x, 4 AS y")
    b = other.fetchone()
    assert type(a) is type(b)           # one class per distinct column list
    assert a._asdict() == {"x": 1, "y": 2}
    clone = pickle.loads(pickle.dumps(b))
    assert clone == b and clone.y == 4 and type(clone) is type(b)
    fresh = conn.cursor(cursor_factory=extras.NamedTupleCursor)
    assert fresh.Record is None


@pytest.mark.parametrize("conn_class, row_type", [
    (extras.DictConnection, extras.DictRow),
    (extras.RealDictConnection, extras.RealDictRow),
    (extras.NamedTupleConnection, tuple),
])
def test_connections_default_cursor_factory(dsn, conn_class, row_type):
    conn = tolvar2.connect(dsn, connection_factory=conn_class)
    try:
        assert isinstance(conn, conn_class)
        cur = conn.cursor()
        cur.execute("SELECT 1 AS one")
        assert isinstance(cur.fetchone(), row_type)
        named = conn.cursor("n")
        named.execute("SELECT 1 AS one")
        assert isinstance(named.fetchone(), row_type)
        # An explicit factory, or the connection's own, still wins.
        plain = conn.cursor(cursor_factory=tolvar2.extensions.cursor)
        plain.execute("SELECT 1")
        assert type(plain.fetchone()) is tuple
        conn.cursor_factory = extras.DictCursor
        assert type(conn.cursor()) is extras.DictCursor
    finally:
        conn.close()


def test_cursor_factory_at_connect(dsn):
    conn = tolvar2.connect(dsn, cursor_factory=extras.RealDictCursor)
    try:
        cur = conn.cursor()
        cur.execute("SELECT 1 AS one")
        assert cur.fetchall() == [{"one": 1}]
    finally:
        conn.close()


@pytest.mark.parametrize("factory", CURSORS)
def test_large_fetch_keeps_the_collector_state(conn, factory):
    import gc

    cur = conn.cursor(cursor_factory=factory)
    cur.execute("SELECT g AS n FROM generate_series(1, 3500) AS g")
    cur.fetchone()
    assert gc.isenabled()
    rows = cur.fetchall()  # converted a slice at a time: none lost or repeated
    assert gc.isenabled()
    values = [r.n if isinstance(r, tuple) else r["n"] for r in rows]
    assert values == list(range(2, 3501))
    assert cur.rownumber == 3500 and cur.fetchall() == []
    gc.disable()
    try:
        cur.execute("SELECT 1 AS n")
        cur.fetchall()
        assert not gc.isenabled()  # not switched on behind the program's back
    finally:
        gc.enable()
