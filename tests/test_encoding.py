"""Client encodings: identifiers and every piece of SQL text are encoded by
the connection's codec, and the codec follows every change of
client_encoding the server reports (SET through execute, RESET ALL, DISCARD
ALL, functions, a rolled-back SET), on blocking, asynchronous, green and
pipelined paths. Every wait is bounded."""

import io
import select
import time

import pytest

import tolvar2
from tolvar2 import extensions, extras, sql
from tolvar2.extensions import POLL_OK, POLL_READ, POLL_WRITE, quote_ident

TIMEOUT = 10

ENCODINGS = ["UTF8", "LATIN1", "WIN1252", "LATIN2", "WIN1251", "KOI8R", "SJIS", "EUC_JP",
             "BIG5", "GBK", "GB18030", "EUC_KR", "UHC"]

# Names and texts tried under each encoding: accents, a quote after a
# multi-byte character, and the characters whose SJIS or BIG5 form ends in a
# backslash (表, 功, 許).
SAMPLES = ["é", "naïve col", 'ü"x', "€", "дом", "Ωmega", "ソ", "表", 'ソ"', '表"', "功",
           "許可", "中文", "한글", "日本"]


def normalised(pg_name):
    return "".join(c for c in pg_name if c.isalnum()).upper()


def codec(pg_name):
    return extensions.encodings[normalised(pg_name)]


@pytest.fixture(scope="module")
def fitting(dsn):
    """For each encoding, the samples that the server and Python encode to
    the same bytes (their mapping tables differ on a few characters)."""
    conn = tolvar2.connect(dsn)
    conn.autocommit = True
    cur = conn.cursor()
    out = {}
    for enc in ENCODINGS:
        found = []
        for text in SAMPLES:
            try:
                cur.execute("SELECT encode(convert_to(%s, %s), 'hex')", (text, enc))
            except tolvar2.DataError:
                continue
            try:
                mine = text.encode(codec(enc)).hex()
            except UnicodeEncodeError:
                continue
            if cur.fetchone()[0] == mine:
                found.append(text)
        assert any(not t.isascii() for t in found), enc
        out[enc] = found
    conn.close()
    return out


def stored_as(cur, table, column="v"):
    """What the server holds in `column`, as UTF-8 hex: independent of the
    client encoding."""
    cur.execute(sql.SQL("SELECT encode(convert_to({}, 'UTF8'), 'hex') FROM {}").format(
        sql.Identifier(column), sql.Identifier(table)))
    return [r[0] for r in cur.fetchall()]


def server_encoding_of(conn):
    cur = conn.cursor()
    cur.execute("SHOW client_encoding")
    return normalised(cur.fetchone()[0])


def assert_roundtrip(conn, text):
    """`text` inserted and read back exactly, and stored as that text."""
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS pg_temp.rt; CREATE TEMP TABLE rt (v text)")
    cur.execute("INSERT INTO rt VALUES (%s)", (text,))
    cur.execute("SELECT v, %s FROM rt", (text,))
    assert cur.fetchone() == (text, text)
    assert stored_as(cur, "rt") == [text.encode("utf-8").hex()]


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.sanitize
def test_identifiers_by_the_client_encoding(dsn, fitting, encoding):
    conn = tolvar2.connect(dsn, client_encoding=encoding)
    try:
        assert conn.encoding == normalised(encoding)
        cur = conn.cursor()
        for name in fitting[encoding]:
            table = "t" + name
            quoted = '"' + name.replace('"', '""') + '"'
            assert quote_ident(name, conn) == quoted
            assert quote_ident(name, cur) == quoted
            assert sql.Identifier(name).as_string(conn) == quoted
            assert quote_ident(name.encode(codec(encoding)), conn) == quoted

            cur.execute(sql.SQL("CREATE TEMP TABLE {} ({} text)").format(
                sql.Identifier(table), sql.Identifier(name)))
            cur.execute(
                "SELECT c.relname, a.attname FROM pg_class c JOIN pg_attribute a"
                " ON a.attrelid = c.oid AND a.attnum > 0 WHERE c.relname = %s", (table,))
            assert cur.fetchall() == [(table, name)]
            cur.execute(f"INSERT INTO {quote_ident(table, cur)} VALUES (%s)", (name,))
            cur.execute(sql.SQL("SELECT {} FROM {}").format(
                sql.Identifier(name), sql.Identifier(table)))
            assert cur.fetchall() == [(name,)]
            assert cur.description[0].name == name
            assert stored_as(cur, table, name) == [name.encode("utf-8").hex()]
    finally:
        conn.close()


@pytest.mark.parametrize("encoding", ["LATIN1", "SJIS", "BIG5"])
def test_unencodable_identifier(dsn, encoding):
    conn = tolvar2.connect(dsn, client_encoding=encoding)
    try:
        with pytest.raises(UnicodeEncodeError):
            quote_ident("Ω☃", conn)
        with pytest.raises(ValueError, match="cannot contain NUL"):
            quote_ident("a\x00b", conn)
        assert quote_ident("plain", conn) == '"plain"'
    finally:
        conn.close()


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.sanitize
def test_copy_names_by_the_client_encoding(dsn, fitting, encoding):
    conn = tolvar2.connect(dsn, client_encoding=encoding)
    try:
        cur = conn.cursor()
        names = fitting[encoding]
        for i, name in enumerate(names):
            table = "tb" + name
            cur.execute(sql.SQL("CREATE TEMP TABLE {} (id int, {} text)").format(
                sql.Identifier(table), sql.Identifier(name)))
            data = "".join(f"{j}\t{t}\n" for j, t in enumerate(names))
            cur.copy_from(io.StringIO(data), table, columns=["id", name])
            assert cur.rowcount == len(names)
            assert stored_as(cur, table, name) == [t.encode("utf-8").hex() for t in names]
            out = io.StringIO()
            cur.copy_to(out, table, columns=["id", name])
            assert out.getvalue() == data
            # The NULL marker and the whole-table form too.
            out = io.StringIO()
            cur.copy_to(out, table, null=name, sep="|")
            assert out.getvalue() == "".join(f"{j}|{t}\n" for j, t in enumerate(names))
            cur.execute(sql.SQL("TRUNCATE {}").format(sql.Identifier(table)))
            cur.copy_from(io.StringIO(f"1\t{name}\n"), table, null=name)
            cur.execute(sql.SQL("SELECT id, {} FROM {}").format(
                sql.Identifier(name), sql.Identifier(table)))
            assert cur.fetchall() == [(1, None)]
    finally:
        conn.close()


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.sanitize
def test_set_through_execute_is_followed(conn, fitting, encoding):
    cur = conn.cursor()
    cur.execute(f"SET client_encoding TO '{encoding}'")
    assert conn.encoding == normalised(encoding)
    assert conn.get_parameter_status("client_encoding") == encoding
    for text in fitting[encoding]:
        assert_roundtrip(conn, text)
    cur.execute("SET client_encoding TO 'UTF8'")
    assert conn.encoding == "UTF8"
    assert_roundtrip(conn, "é€ソ")


def _set(enc):
    return lambda conn: conn.cursor().execute(f"SET client_encoding TO '{enc}'")


def _run(query):
    return lambda conn: conn.cursor().execute(query)


def _call(method):
    return lambda conn: getattr(conn, method)()


def _plpgsql_set(conn):
    cur = conn.cursor()
    cur.execute(
        "CREATE FUNCTION pg_temp.tv_set_enc(e text) RETURNS void AS $$"
        " BEGIN EXECUTE format('SET client_encoding TO %L', e); END $$ LANGUAGE plpgsql")
    cur.execute("SELECT pg_temp.tv_set_enc('WIN1252')")


def _statement_and_select(conn):
    cur = conn.cursor()
    cur.execute("SET client_encoding TO 'LATIN1'; SELECT 'é€'::text LIKE 'é%%', 'é'")
    # The row was sent in the new encoding, and decoded by it.
    assert cur.fetchone() == (True, "é")


def _savepoint(conn):
    cur = conn.cursor()
    cur.execute("SAVEPOINT s")
    cur.execute("SET client_encoding TO 'SJIS'")
    assert conn.encoding == "SJIS"
    assert_roundtrip(conn, "ソ表")
    cur.execute("ROLLBACK TO SAVEPOINT s")


def _failed_transaction(conn):
    with pytest.raises(tolvar2.DataError):
        conn.cursor().execute("SELECT 1/0")
    # The failure ends the transaction's settings at once.
    assert conn.encoding == "UTF8"
    conn.rollback()


# (autocommit, steps): each step acts, then the connection must follow the
# encoding named, the server's, for text in both directions.
CHANGES = {
    "reset_all": (False, [(_set("LATIN1"), "LATIN1"), (_run("RESET ALL"), "UTF8")]),
    "discard_all": (True, [(_set("WIN1252"), "WIN1252"), (_run("DISCARD ALL"), "UTF8")]),
    "set_default": (True, [(_set("LATIN1"), "LATIN1"),
                           (_run("SET client_encoding TO DEFAULT"), "UTF8")]),
    "plpgsql": (True, [(_plpgsql_set, "WIN1252"), (_set("UTF8"), "UTF8")]),
    "set_config": (False, [(_run("SELECT set_config('client_encoding', 'SJIS', false)"), "SJIS"),
                           (_call("commit"), "SJIS")]),
    "rolled_back": (False, [(_set("LATIN1"), "LATIN1"), (_call("rollback"), "UTF8")]),
    "failed_transaction": (False, [(_set("LATIN1"), "LATIN1"), (_failed_transaction, "UTF8")]),
    "set_local": (False, [(_run("SET LOCAL client_encoding TO 'BIG5'"), "BIG5"),
                          (_call("commit"), "UTF8")]),
    "savepoint": (False, [(_savepoint, "UTF8")]),
    "several_statements": (True, [(_statement_and_select, "LATIN1")]),
    # Reported at the end of the whole string, after the COPY.
    "copy": (True, [(lambda c: c.cursor().copy_expert(
        "SET client_encoding TO 'LATIN1'; COPY (SELECT 1) TO STDOUT", io.BytesIO()), "LATIN1")]),
    "reset": (False, [(_set("GBK"), "GBK"), (_call("reset"), "UTF8")]),
    "set_client_encoding": (False, [(_set("LATIN1"), "LATIN1"),
                                    (lambda c: c.set_client_encoding("UTF8"), "UTF8"),
                                    (lambda c: c.set_client_encoding("LATIN1"), "LATIN1")]),
}
TEXTS = {"UTF8": "é€ソ表", "LATIN1": "éü", "WIN1252": "é€", "SJIS": "ソ表", "BIG5": "功許",
         "GBK": "中文"}


@pytest.mark.parametrize("case", list(CHANGES))
@pytest.mark.sanitize
def test_server_changes_are_followed(conn, case):
    autocommit, steps = CHANGES[case]
    conn.autocommit = autocommit
    for act, expected in steps:
        act(conn)
        assert conn.encoding == expected
        assert server_encoding_of(conn) == expected
        assert_roundtrip(conn, TEXTS[expected])


def drive(conn):
    end = time.monotonic() + TIMEOUT
    while True:
        state = conn.poll()
        if state == POLL_OK:
            return
        left = end - time.monotonic()
        assert left > 0, "still polling"
        fd = conn.fileno()
        select.select([fd] if state == POLL_READ else [],
                      [fd] if state == POLL_WRITE else [], [], left)


@pytest.mark.sanitize
def test_async_connection_follows(dsn):
    conn = tolvar2.connect(dsn, async_=True)
    drive(conn)
    try:
        cur = conn.cursor()

        def run(query, args=None):
            cur.execute(query, args)
            drive(conn)

        for enc, text in [("LATIN1", "éü"), ("SJIS", "ソ表"), ("UTF8", "é€ソ")]:
            run(f"SET client_encoding TO '{enc}'")
            assert conn.encoding == enc
            run("SELECT %s, encode(convert_to(%s, 'UTF8'), 'hex')", (text, text))
            assert cur.fetchone() == (text, text.encode("utf-8").hex())
        run("SET client_encoding TO 'WIN1252'; SELECT 'é€'")
        assert conn.encoding == "WIN1252"
        assert cur.fetchone() == ("é€",)
        run("RESET ALL")
        assert conn.encoding == "UTF8"
    finally:
        conn.close()


@pytest.fixture
def green():
    extensions.set_wait_callback(extras.wait_select)
    yield
    extensions.set_wait_callback(None)


@pytest.mark.sanitize
def test_green_connection_follows(conn, green):
    cur = conn.cursor()
    cur.execute("SET client_encoding TO 'LATIN1'")
    assert conn.encoding == "LATIN1"
    assert_roundtrip(conn, "éü")
    conn.rollback()
    assert conn.encoding == "UTF8"
    assert_roundtrip(conn, "é€ソ")


@pytest.mark.sanitize
def test_pipelined_batch_follows(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.executemany("SELECT set_config('client_encoding', %s, false)", [("LATIN1",)])
    assert conn.encoding == "LATIN1"
    assert_roundtrip(conn, "éü")
    # Statements sent after the one that changed the encoding were encoded
    # by the previous one: not passed over in silence.
    cur.execute("CREATE TEMP TABLE pb (v text)")
    with pytest.raises(tolvar2.OperationalError, match="client encoding changed"):
        cur.executemany("INSERT INTO pb SELECT %s FROM set_config('client_encoding', %s, false)",
                        [("é", "WIN1252"), ("ü", "WIN1252")])
    assert conn.encoding == "WIN1252"
    assert_roundtrip(conn, "é€")
    # Plain ASCII statements are the same in every encoding: nothing to report.
    cur.executemany("SELECT set_config('client_encoding', %s, false)", [("UTF8",), ("SJIS",)])
    assert conn.encoding == "SJIS"
    assert_roundtrip(conn, "ソ表")


@pytest.mark.sanitize
def test_encoding_without_python_codec(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("SET client_encoding TO 'EUC_TW'")
    assert conn.encoding == "EUCTW"
    # ASCII is the same in every client encoding: it still goes through.
    cur.execute("SELECT 'plain', %s", ("text",))
    assert cur.fetchone() == ("plain", "text")
    assert quote_ident("col", conn) == '"col"'
    with pytest.raises(tolvar2.OperationalError, match="EUCTW"):
        cur.execute("SELECT %s", ("é",))
    with pytest.raises(tolvar2.OperationalError, match="EUCTW"):
        cur.execute("SELECT 'é'")
    with pytest.raises(tolvar2.OperationalError, match="EUCTW"):
        quote_ident("é", conn)
    cur.execute("SELECT chr(20013)")
    with pytest.raises(tolvar2.OperationalError, match="EUCTW"):
        cur.fetchone()
    with pytest.raises(tolvar2.OperationalError, match="EUCTW"):
        conn.set_client_encoding("EUC_TW")
    # Errors from the server still read, and the connection recovers.
    with pytest.raises(tolvar2.ProgrammingError):
        cur.execute("SELECT * FROM no_such_table")
    cur.execute("SET client_encoding TO 'UTF8'")
    assert conn.encoding == "UTF8"
    assert_roundtrip(conn, "é€ソ")
    cur.execute("SET client_encoding TO 'EUC_TW'")
    conn.set_client_encoding("LATIN1")
    assert conn.encoding == "LATIN1"
    assert_roundtrip(conn, "éü")


@pytest.mark.parametrize("encoding", ["LATIN1", "SJIS", "BIG5", "GBK"])
@pytest.mark.sanitize
def test_callproc_and_named_cursor_names(dsn, fitting, encoding):
    conn = tolvar2.connect(dsn, client_encoding=encoding)
    try:
        cur = conn.cursor()
        for name in [n for n in fitting[encoding] if '"' not in n]:
            fn = sql.Identifier("pg_temp", "f" + name).as_string(conn)
            cur.execute(f"CREATE FUNCTION {fn}({quote_ident(name, conn)} text)"
                        f" RETURNS text AS $$ SELECT $1 || '!' $$ LANGUAGE sql")
            cur.callproc(fn, {name: name})
            assert cur.fetchone() == (name + "!",)
            cur.callproc(fn, (name,))
            assert cur.fetchone() == (name + "!",)

            named = conn.cursor("c" + name)
            named.execute("SELECT %s", (name,))
            cur.execute("SELECT name FROM pg_cursors")
            assert cur.fetchall() == [("c" + name,)]
            assert named.fetchone() == (name,)
            named.close()
            cur.execute("SELECT count(*) FROM pg_cursors")
            assert cur.fetchone() == (0,)
            never = conn.cursor("n" + name)
            cur.execute(sql.SQL("DECLARE {} CURSOR FOR SELECT 1").format(
                sql.Identifier("n" + name)))
            never.close()  # closes the cursor declared by hand under that name
            cur.execute("SELECT count(*) FROM pg_cursors")
            assert cur.fetchone() == (0,)
    finally:
        conn.close()


@pytest.mark.sanitize
def test_batch_query_follows_a_change_between_statements(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE bq (id int, v text)")
    # Two statements in one text run one at a time: the query is encoded
    # again for the statement after the change.
    cur.executemany("SELECT set_config('client_encoding', %s, false);"
                    " INSERT INTO bq VALUES (%s, 'é')", [("LATIN1", 1), ("LATIN1", 2)])
    assert conn.encoding == "LATIN1"
    cur.execute("SELECT id, v FROM bq ORDER BY id")
    assert cur.fetchall() == [(1, "é"), (2, "é")]
    assert stored_as(cur, "bq") == ["c3a9", "c3a9"]


@pytest.mark.sanitize
def test_python_helpers_without_python_codec(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE ph (v text)")
    cur.execute("SET client_encoding TO 'EUC_TW'")
    # ASCII passes; anything else is refused, not sent as UTF-8.
    extras.execute_batch(cur, "INSERT INTO ph VALUES (%s)", [("a",)])
    assert sql.Literal("a").as_string(conn) == "'a'"
    with pytest.raises(UnicodeEncodeError):
        extras.execute_batch(cur, "INSERT INTO ph VALUES ('é' || %s)", [("a",)])
    with pytest.raises(UnicodeEncodeError):
        extras.execute_values(cur, "INSERT INTO ph VALUES %s", [("a",)], template="('é')")
    with pytest.raises(tolvar2.OperationalError, match="EUCTW"):
        sql.Literal("é").as_string(conn)
    cur.execute("SELECT v FROM ph")
    assert cur.fetchall() == [("a",)]
