"""Composing queries from parts with tolvar2.sql."""

import pytest

import tolvar2
from tolvar2 import sql


class ClientEncoding(sql.Composable):
    """A composable that needs its context: proves as_string receives it."""

    def as_string(self, context):
        return f"'{context.encoding}'"


def test_sql_and_composed(conn):
    q = sql.SQL("SELECT ") + sql.SQL(", ").join([sql.SQL("1"), sql.SQL("2")]) + sql.SQL(" + 1")
    assert isinstance(q, sql.Composed)
    assert q.as_string(conn) == "SELECT 1, 2 + 1"
    assert (sql.SQL("x") * 3).as_string(conn) == "xxx"
    assert sql.Composed([sql.SQL("a"), sql.SQL("b")]).join("-").as_string(conn) == "a-b"
    assert sql.SQL("a") == sql.SQL("a") and sql.SQL("a") != sql.SQL("b")
    assert [p.string for p in q.seq[:1]] == ["SELECT "]
    cur = conn.cursor()
    cur.execute(q)
    assert cur.fetchone() == (1, 3)
    cur.execute(sql.SQL("SELECT ") + ClientEncoding(None))
    assert cur.fetchone() == ("UTF8",)


def test_composable_errors():
    with pytest.raises(TypeError):
        sql.SQL(42)
    with pytest.raises(TypeError):
        sql.Composed(["not composable"])
    with pytest.raises(TypeError):
        sql.SQL("a") + "b"
    with pytest.raises(TypeError):
        sql.Composed([]).join(5)
    with pytest.raises(NotImplementedError):
        sql.Composable("x").as_string(None)
    with pytest.raises(TypeError):
        hash(sql.SQL("a"))


# ---------------------------------------------------------------------------
# Identifier, Literal, Placeholder and SQL.format


def test_identifier(conn):
    cur = conn.cursor()
    assert sql.Identifier("plain").as_string(conn) == '"plain"'
    assert sql.Identifier('we"ird').as_string(cur) == '"we""ird"'
    assert sql.Identifier("public", "t").as_string(conn) == '"public"."t"'
    assert sql.Identifier("a").string == "a"
    assert sql.Identifier("a", "b").strings == ("a", "b")
    with pytest.raises(AttributeError):
        sql.Identifier("a", "b").string
    assert repr(sql.Identifier("a", "b")) == "Identifier('a', 'b')"
    assert sql.Identifier("a", "b") == sql.Identifier("a", "b") != sql.Identifier("a.b")
    for bad in ((), (1,), ("a", None)):
        with pytest.raises(TypeError):
            sql.Identifier(*bad)
    cur.execute(sql.SQL("SELECT 1 AS {}").format(sql.Identifier('we"ird')))
    assert cur.description[0].name == 'we"ird'


@pytest.mark.parametrize("value, text", [
    (None, "NULL"),
    (42, "42"),
    ("O'Reilly", "'O''Reilly'"),
    ("é", "'é'"),
    ([1, 2], "ARRAY[1,2]"),
    (True, "true"),
])
def test_literal(conn, value, text):
    lit = sql.Literal(value)
    assert lit.wrapped == value
    assert lit.as_string(conn) == text
    assert lit.as_string(conn.cursor()) == text
    cur = conn.cursor()
    cur.execute(sql.SQL("SELECT {}").format(lit))
    assert cur.fetchone()[0] == value


def test_literal_uses_the_connection_quoting(econn):
    # Without standard_conforming_strings, a backslash needs the E'' form.
    assert sql.Literal("a\\b").as_string(econn) == "E'a\\\\b'"
    cur = econn.cursor()
    cur.execute(sql.SQL("SELECT {}").format(sql.Literal("a\\b")))
    assert cur.fetchone() == ("a\\b",)


def test_literal_errors(conn):
    with pytest.raises(tolvar2.ProgrammingError, match="can't adapt"):
        sql.Literal(object()).as_string(conn)
    with pytest.raises(TypeError, match="connection or a cursor"):
        sql.Literal(1).as_string("not a context")


def test_placeholder(conn):
    assert sql.Placeholder().as_string(conn) == "%s"
    assert sql.Placeholder("name").as_string(conn) == "%(name)s"
    assert repr(sql.Placeholder()) == "Placeholder()" and sql.Placeholder("x").name == "x"
    with pytest.raises(ValueError):
        sql.Placeholder("bad)name")
    with pytest.raises(TypeError):
        sql.Placeholder(3)
    cur = conn.cursor()
    q = sql.SQL("SELECT {}, {}").format(sql.Placeholder("a"), sql.Placeholder("b"))
    cur.execute(q, {"a": 1, "b": "x"})
    assert cur.fetchone() == (1, "x")
    q = sql.SQL("SELECT {}").format(sql.SQL(", ").join(sql.Placeholder() * 3))
    assert cur.mogrify(q, (1, 2, 3)) == b"SELECT 1, 2, 3"


def test_format(conn):
    q = sql.SQL("SELECT {} FROM {tbl} WHERE x = {{}}")
    assert q.format(sql.SQL("*"), tbl=sql.Identifier("t")).as_string(conn) == \
        'SELECT * FROM "t" WHERE x = {}'
    numbered = sql.SQL("{1} {0} {1}").format(sql.SQL("a"), sql.SQL("b"))
    assert numbered.as_string(conn) == "b a b"
    assert sql.SQL("no fields").format() == sql.Composed([sql.SQL("no fields")])
    assert sql.SQL("").format().as_string(conn) == ""


@pytest.mark.parametrize("template, args, kwargs, error", [
    ("{", (), {}, ValueError),
    ("}", (), {}, ValueError),
    ("{!r}", (sql.SQL("x"),), {}, ValueError),
    ("{:>10}", (sql.SQL("x"),), {}, ValueError),
    ("{a.b}", (), {"a": sql.SQL("x")}, ValueError),
    ("{a[0]}", (), {"a": sql.SQL("x")}, ValueError),
    ("{} {0}", (sql.SQL("x"),), {}, ValueError),
    ("{0} {}", (sql.SQL("x"),), {}, ValueError),
    ("{} {}", (sql.SQL("x"),), {}, IndexError),
    ("{3}", (sql.SQL("x"),), {}, IndexError),
    ("{name}", (), {}, KeyError),
    ("{}", ("plain string",), {}, TypeError),
    ("{}", (42,), {}, TypeError),
])
def test_format_errors(template, args, kwargs, error):
    with pytest.raises(error):
        sql.SQL(template).format(*args, **kwargs)


def test_composables_accepted_where_queries_are(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE comp (id int, v text)")
    insert = sql.SQL("INSERT INTO {} VALUES (%s, %s)").format(sql.Identifier("comp"))
    cur.executemany(insert, [(1, "a"), (2, "b")])
    assert cur.rowcount == 2
    assert cur.mogrify(insert, (3, "c")) == b"""INSERT INTO "comp" VALUES (3, 'c')"""
    named = conn.cursor("comp_named")
    named.execute(sql.SQL("SELECT v FROM {} ORDER BY id").format(sql.Identifier("comp")))
    assert named.fetchall() == [("a",), ("b",)]
    named.close()
    composed = sql.SQL("SELECT ") + sql.Literal(5) + sql.SQL(" + ") + sql.Literal(6)
    cur.execute(composed)
    assert cur.fetchone() == (11,)
    assert sql.NULL.as_string(conn) == "NULL" and sql.DEFAULT.as_string(conn) == "DEFAULT"


def test_composed_equality_and_operators(conn):
    a = sql.SQL("a") + sql.Identifier("b")
    assert a == sql.Composed([sql.SQL("a"), sql.Identifier("b")])
    assert a != sql.Composed([sql.SQL("a"), sql.Literal("b")])
    assert sql.Literal(1) != sql.SQL("1")
    assert (sql.Identifier("x") * 2).as_string(conn) == '"x""x"'
    assert (a + a).seq == a.seq * 2
    assert [c.as_string(conn) for c in a] == ["a", '"b"']
