"""Tuples as parenthesised lists for IN."""

import datetime as dt

import pytest

import tolvar2
from tolvar2 import extensions


@pytest.fixture
def cur(conn):
    conn.autocommit = True
    c = conn.cursor()
    yield c
    c.close()


@pytest.mark.parametrize("items, probe, found", [
    ((1, 2, 3), 2, True),
    ((1, 2, 3), 4, False),
    (("a", "it's", "c"), "it's", True),
    ((5,), 5, True),
    ((dt.date(2020, 1, 1), dt.date(2021, 1, 1)), dt.date(2021, 1, 1), True),
])
def test_in_tuple(cur, items, probe, found):
    cur.execute("SELECT %s IN %s", (probe, items))
    assert cur.fetchone()[0] is found


def test_nulls_and_rows(cur):
    cur.execute("SELECT 1 IN %s, (1, 'a') IN %s", ((None, 1), ((1, "a"), (2, "b"))))
    assert cur.fetchone() == (True, True)
    assert cur.mogrify("SELECT %s", ((1, None, "x", [1, 2], (2, 3)),)) == \
        b"SELECT (1, NULL, 'x', ARRAY[1,2], (2, 3))"


def test_named_tuples_and_string_form():
    from collections import namedtuple

    P = namedtuple("P", "x y")
    assert extensions.adapt(P(1, -2)).getquoted() == b"(1,  -2)"
    assert str(extensions.SQL_IN((1, "a"))) == "(1, 'a')"
    assert extensions.NoneAdapter(None).getquoted() == b"NULL"


def test_empty_tuple_is_a_clear_error(cur):
    with pytest.raises(tolvar2.ProgrammingError, match="empty tuple"):
        cur.execute("SELECT 1 WHERE 1 IN %s", ((),))
    # Nothing reached the server; the session is intact.
    cur.execute("SELECT 1 = ANY(%s), 1 = ANY(%s)", ([], [1]))
    assert cur.fetchone() == (False, True)


def test_e_quoted_items(econn):
    cur = econn.cursor()
    cur.execute("SELECT %s IN %s", ("back\\slash", ("x", "back\\slash")))
    assert cur.fetchone()[0] is True
