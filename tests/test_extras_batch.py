"""Bulk helpers of tolvar2.extras: execute_batch and execute_values."""

import datetime
from decimal import Decimal

import pytest

import tolvar2
from tolvar2 import extras, sql


@pytest.fixture
def table(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE bulk (id int, v text, d date)")
    conn.commit()  # survives the rollbacks of the tests
    return cur


def contents(cur):
    cur.execute("SELECT id, v, d FROM bulk ORDER BY id")
    return cur.fetchall()


ROWS = [(i, f"v{i} % ' \\", datetime.date(2024, 1, 1) + datetime.timedelta(days=i))
        for i in range(23)]


@pytest.mark.parametrize("page_size", [1, 5, 23, 100])
def test_execute_values_pages(table, page_size):
    extras.execute_values(table, "INSERT INTO bulk (id, v, d) VALUES %s", ROWS,
                          page_size=page_size)
    assert contents(table) == ROWS


def test_execute_values_fetch_returning_in_order(table):
    got = extras.execute_values(
        table, "INSERT INTO bulk (id, v) VALUES %s RETURNING id, v || '!'",
        ((i, str(i)) for i in range(10)), page_size=3, fetch=True)
    assert got == [(i, f"{i}!") for i in range(10)]
    assert extras.execute_values(table, "INSERT INTO bulk (id) VALUES %s", [(1,)]) is None


def test_execute_values_fetch_with_row_cursor(conn):
    cur = conn.cursor(cursor_factory=extras.RealDictCursor)
    got = extras.execute_values(cur, "SELECT * FROM (VALUES %s) AS t (a, b)",
                                [(1, "x"), (2, "y"), (3, "z")], page_size=2, fetch=True)
    assert got == [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}, {"a": 3, "b": "z"}]


def test_execute_values_templates(table):
    extras.execute_values(
        table, "INSERT INTO bulk (id, v, d) VALUES %s",
        [{"id": 1, "v": "a"}, {"id": 2, "v": "b"}],
        template="(%(id)s, %(v)s || '%%', DATE '2000-01-01')")
    extras.execute_values(table, "INSERT INTO bulk (id, v) VALUES %s",
                          [(3, "c"), (4, "d")], template="(%s, upper(%s))")
    extras.execute_values(
        table, sql.SQL("INSERT INTO {} (id, v) VALUES %s").format(sql.Identifier("bulk")),
        [(5, "e")], template=sql.SQL("({}, {})").format(sql.Placeholder(), sql.Placeholder()))
    day = datetime.date(2000, 1, 1)
    assert contents(table) == [(1, "a%", day), (2, "b%", day), (3, "C", None),
                               (4, "D", None), (5, "e", None)]


def test_execute_values_literal_percent_and_mixed_rows(table):
    # %% outside the VALUES placeholder is a literal percent sign.
    got = extras.execute_values(
        table, "INSERT INTO bulk (id, v) VALUES %s RETURNING v || '%%'",
        [(1, "a"), [2, "b"], (3, "c")], fetch=True)
    assert got == [("a%",), ("b%",), ("c%",)]


@pytest.mark.parametrize("bad_row, error", [
    ((2, "b", "extra"), tolvar2.ProgrammingError),
    ((2,), IndexError),
])
def test_execute_values_row_lengths_never_shift_values(table, bad_row, error):
    # A page with a row of another length is merged row by row and fails as
    # execute() would, instead of sliding values into the neighbouring rows.
    with pytest.raises(error):
        extras.execute_values(table, "INSERT INTO bulk (id, v) VALUES %s",
                              [(1, "a"), bad_row, (3, "c")], template="(%s, %s)")
    table.connection.rollback()
    assert contents(table) == []


@pytest.mark.parametrize("query, message", [
    ("INSERT INTO bulk (id) VALUES (1)", "exactly one"),
    ("INSERT INTO bulk (id) VALUES %s, %s", "exactly one"),
    ("INSERT INTO bulk (id) VALUES %s RETURNING %(x)s", "named"),
    ("INSERT INTO bulk (id) VALUES %s WHERE 1 %d", "unsupported"),
    ("INSERT INTO bulk (id) VALUES %s %(x", "incomplete"),
])
def test_execute_values_bad_queries(table, query, message):
    with pytest.raises(ValueError, match=message):
        extras.execute_values(table, query, [(1,)])
    assert contents(table) == []


def test_execute_values_argument_errors(table):
    with pytest.raises(ValueError, match="page_size"):
        extras.execute_values(table, "INSERT INTO bulk (id) VALUES %s", [(1,)], page_size=0)
    with pytest.raises(ValueError, match="template"):
        extras.execute_values(table, "INSERT INTO bulk (id) VALUES %s", [{"id": 1}])
    with pytest.raises(TypeError):
        extras.execute_values(table, 42, [(1,)])
    with pytest.raises(tolvar2.ProgrammingError, match="can't adapt"):
        extras.execute_values(table, "INSERT INTO bulk (id) VALUES %s", [(object(),)])
    table.connection.rollback()
    assert extras.execute_values(table, "INSERT INTO bulk (id) VALUES %s", [], fetch=True) == []
    assert contents(table) == []


def test_execute_values_server_error_keeps_earlier_pages(conn, table):
    table.execute("ALTER TABLE bulk ADD CONSTRAINT small CHECK (id < 5)")
    conn.commit()
    with pytest.raises(tolvar2.IntegrityError):
        extras.execute_values(table, "INSERT INTO bulk (id) VALUES %s",
                              [(i,) for i in range(8)], page_size=3)
    conn.rollback()


def test_execute_batch(table):
    extras.execute_batch(table, "INSERT INTO bulk (id, v, d) VALUES (%s, %s, %s)", ROWS,
                         page_size=4)
    assert contents(table) == ROWS
    table.execute("DELETE FROM bulk")
    extras.execute_batch(table, "INSERT INTO bulk (id, v) VALUES (%(id)s, %(v)s || '%%')",
                         ({"id": i, "v": str(i)} for i in range(3)), page_size=2)
    assert [r[:2] for r in contents(table)] == [(0, "0%"), (1, "1%"), (2, "2%")]
    table.execute("DELETE FROM bulk")
    extras.execute_batch(
        table, sql.SQL("INSERT INTO {} (id) VALUES (%s)").format(sql.Identifier("bulk")),
        [(Decimal("7"),), (8,)])
    assert [r[0] for r in contents(table)] == [7, 8]
    with pytest.raises(ValueError, match="page_size"):
        extras.execute_batch(table, "SELECT %s", [(1,)], page_size=-1)
    # A statement without placeholders runs once per row.
    table.execute("DELETE FROM bulk")
    extras.execute_batch(table, "INSERT INTO bulk (id) VALUES (1)", [(), (), ()])
    assert len(contents(table)) == 3


def test_execute_batch_leaves_the_last_statement_result(table):
    extras.execute_batch(table, "INSERT INTO bulk (id) VALUES (%s)", [(1,), (2,), (3,)],
                         page_size=2)
    assert table.rowcount == 1
    assert table.query == b"INSERT INTO bulk (id) VALUES (3)"


def test_executemany_unchanged(table):
    table.executemany("INSERT INTO bulk (id) VALUES (%s)", [(1,), (2,)])
    assert table.rowcount == 2
    with pytest.raises(tolvar2.ProgrammingError, match="no results to fetch"):
        table.fetchall()
