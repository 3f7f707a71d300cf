"""Query formatting: placeholders, argument binding, mogrify, and the
round trip of any text and number through the quoting."""

import math
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tolvar2
from tolvar2.extensions import AsIs

ProgrammingError = tolvar2.ProgrammingError
TRANSACTION_STATUS_IDLE = 0


@pytest.fixture
def cur(conn):
    return conn.cursor()


# ---------------------------------------------------------------------------
# Binding


@pytest.mark.parametrize(
    "query, vars, expected",
    [
        ("SELECT %s, %s", (1, "a"), b"SELECT 1, 'a'"),
        ("SELECT %s, %s", [1, None], b"SELECT 1, NULL"),
        ("SELECT %(x)s + %(x)s", {"x": 5}, b"SELECT 5 + 5"),
        ("SELECT %(a)s, %(b)s", {"a": None, "b": -2, "c": 1}, b"SELECT NULL,  -2"),
        ("%s%s", "ab", b"'a''b'"),
        ("SELECT 1", (1, 2), b"SELECT 1"),
        ("SELECT 1", {"a": 1}, b"SELECT 1"),
        ("SELECT '100%%'", (), b"SELECT '100%'"),
        ("SELECT '100%%'", (1, 2), b"SELECT '100%'"),
        ("SELECT '100%%', %s", (1,), b"SELECT '100%', 1"),
        ("SELECT %(a)s || '%%'", {"a": "x"}, b"SELECT 'x' || '%'"),
        (b"SELECT %s", (True,), b"SELECT true"),
        ("SELECT '\u00e9', %s", ("\u00fc",), "SELECT '\u00e9', '\u00fc'".encode()),
        ("SELECT %(\u00e9)s", {"\u00e9": 1}, b"SELECT 1"),
    ],
)
def test_mogrify(cur, query, vars, expected):
    assert cur.mogrify(query, vars) == expected


@pytest.mark.parametrize("query", ["SELECT '100%%'", "SELECT %s", "SELECT %(a)s", "SELECT %"])
def test_mogrify_without_vars(cur, query):
    for got in (cur.mogrify(query), cur.mogrify(query, None), cur.mogrify(query=query)):
        assert got == query.encode()


def test_mogrify_sends_nothing(conn):
    cur = conn.cursor()
    assert cur.mogrify(query="SELECT %s", vars=(1,)) == b"SELECT 1"
    assert cur.query is None
    assert conn.info.transaction_status == 0
    cur.close()
    assert cur.mogrify("SELECT %s", ("x",)) == b"SELECT 'x'"


def test_execute_percent(cur):
    cur.execute("SELECT '100%%'")
    assert cur.fetchone() == ("100%%",)
    cur.execute("SELECT '100%%'", ())
    assert cur.fetchone() == ("100%",)
    cur.execute("SELECT '%%' || %s", ("x",))
    assert cur.fetchone() == ("%x",)
    assert cur.query == b"SELECT '%' || 'x'"


def test_execute_named_and_positional(cur):
    cur.execute("SELECT %s, %s, %s", (1, "two", None))
    assert cur.fetchone() == (1, "two", None)
    cur.execute("SELECT %(n)s, %(s)s, %(n)s * 2", {"n": 21, "s": "it's"})
    assert cur.fetchone() == (21, "it's", 42)


def test_named_adapted_once(cur):
    adapted = []
    looked_up = []

    class Counted:
        def __conform__(self, proto):
            adapted.append(self)
            return AsIs(7)

    class Vars(dict):
        def __getitem__(self, key):
            looked_up.append(key)
            return super().__getitem__(key)

    value = Counted()
    assert cur.mogrify("%(x)s + %(x)s + %(x)s", Vars(x=value)) == b"7 + 7 + 7"
    assert adapted == [value]
    assert looked_up == ["x", "x", "x"]


def test_callproc(cur):
    cur.execute(
        "CREATE FUNCTION pg_temp.tv_add(a int, b int) RETURNS int AS 'SELECT a + b' LANGUAGE sql"
    )
    assert cur.callproc("pg_temp.tv_add", (2, -3)) == (2, -3)
    assert cur.fetchone() == (-1,)
    assert cur.callproc("pg_temp.tv_add", {"a": 5, "b": 6}) is None
    assert cur.fetchone() == (11,)


# ---------------------------------------------------------------------------
# Placeholder errors


class Both:
    """Arguments that answer both positions and names."""

    def __len__(self):
        return 1

    def __getitem__(self, key):
        if isinstance(key, int) and key > 0:
            raise IndexError(key)
        return 1


@pytest.mark.parametrize(
    "query, vars, exc, message",
    [
        ("SELECT %s, %(a)s", Both(), ProgrammingError, "argument formats can't be mixed"),
        ("SELECT %(a)s, %s", {"a": 1}, ProgrammingError, "argument formats can't be mixed"),
        ("SELECT %(a", {"a": 1}, ProgrammingError, "incomplete placeholder: '%(' without ')'"),
        ("SELECT %(a %s)s", {"a": 1}, ProgrammingError, "incomplete placeholder: '%(' without ')'"),
        ("SELECT %s", (1, 2), ProgrammingError,
         "not all arguments converted during string formatting"),
    ],
)
@pytest.mark.sanitize
def test_placeholder_errors_with_cursor(cur, query, vars, exc, message):
    with pytest.raises(exc) as info:
        cur.mogrify(query, vars)
    assert str(info.value) == message
    assert info.value.cursor is cur
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        cur.execute(query, vars)
    assert cur.query is None


@pytest.mark.parametrize(
    "query, vars, exc, message",
    [
        ("SELECT %s, %s", (1,), IndexError, None),
        ("SELECT %s", (), IndexError, None),
        ("SELECT %(x)s", {"y": 5}, KeyError, "'x'"),
        ("SELECT %s", {"a": 1}, TypeError, None),
        ("SELECT %s", 42, TypeError, None),
        ("SELECT %(a)s", (1,), TypeError, None),
        ("SELECT %d", (1,), ValueError, "unsupported format character 'd' (0x64) at index 8"),
        ("SELECT %s %i", (1, 2), ValueError, "unsupported format character 'i' (0x69) at index 11"),
        ("SELECT %(a)d", {"a": 1}, ValueError,
         "unsupported format character 'd' (0x64) at index 11"),
        ("SELECT 5 %", (1,), ValueError, "incomplete format"),
        ("SELECT %(a)", {"a": 1}, ValueError, "incomplete format"),
        (b"SELECT %(\xff)s", {"\xff": 1}, UnicodeDecodeError, None),
    ],
)
@pytest.mark.sanitize
def test_placeholder_errors(cur, query, vars, exc, message):
    with pytest.raises(exc) as info:
        cur.mogrify(query, vars)
    if message is not None:
        assert str(info.value) == message
    with pytest.raises(exc):
        cur.execute(query, vars)


# Placeholders as the one scanner reads them: the pass that adapts the
# arguments and the pass that merges the literals must agree on each.
@pytest.mark.parametrize(
    "query, vars, expected",
    [
        ("SELECT %(a(b)s", {"a(b": 1}, b"SELECT 1"),
        ("SELECT %(a((b)s", {"a((b": 1}, b"SELECT 1"),
        ("SELECT %()s", {"": 2}, b"SELECT 2"),
        ("SELECT %( a )s", {" a ": 3}, b"SELECT 3"),
        ("SELECT %(a)s)", {"a": 4}, b"SELECT 4)"),
        ("SELECT %(a)s%(b)s", {"a": 5, "b": 6}, b"SELECT 56"),
        ("SELECT %(s)s", {"s": 7}, b"SELECT 7"),
        ("SELECT '%%(a)s'", {"a": 1}, b"SELECT '%(a)s'"),
        ("SELECT %%%s", (8,), b"SELECT %8"),
        ("SELECT %s%%s", (9,), b"SELECT 9%s"),
        ("SELECT %s||'%%'||%s", ("a", "b"), b"SELECT 'a'||'%'||'b'"),
    ],
)
def test_odd_placeholders(cur, query, vars, expected):
    assert cur.mogrify(query, vars) == expected
    try:
        cur.execute(query, vars)
    except tolvar2.DatabaseError:  # not all of them are valid SQL
        cur.connection.rollback()
    assert cur.query == expected


@pytest.mark.parametrize(
    "query, vars, exc, message",
    [
        # Malformed text is reported as such before any argument is used,
        # even when there are too few arguments for it.
        ("select %", (), ValueError, "incomplete format"),
        ("select %", (1,), ValueError, "incomplete format"),
        ("select %s %", (1,), ValueError, "incomplete format"),
        ("select %s %", (), ValueError, "incomplete format"),
        ("select %(a)", {}, ValueError, "incomplete format"),
        ("select %d", (), ValueError, "unsupported format character 'd' (0x64) at index 8"),
        ("select %s, %s %x", (1,), ValueError,
         "unsupported format character 'x' (0x78) at index 15"),
        ("select %(a(b)d", {"a(b": 1}, ValueError,
         "unsupported format character 'd' (0x64) at index 13"),
        ("select %(a))s", {"a": 1}, ValueError,
         "unsupported format character ')' (0x29) at index 11"),
        ("select %(a%)s", {"a%": 1}, ProgrammingError, "incomplete placeholder: '%(' without ')'"),
        ("select %(a", {}, ProgrammingError, "incomplete placeholder: '%(' without ')'"),
        ("select %(a)s, %s %", {"a": 1}, ProgrammingError, "argument formats can't be mixed"),
    ],
)
def test_malformed_placeholders(conn, query, vars, exc, message):
    cur = conn.cursor()
    for run in (cur.mogrify, cur.execute):
        with pytest.raises(exc) as info:
            run(query, vars)
        assert str(info.value) == message
    assert cur.query is None
    assert conn.info.transaction_status == TRANSACTION_STATUS_IDLE


class Quoted:
    """A value whose adapter answers with a fixed literal."""

    def __init__(self, literal):
        self.literal = literal

    def __conform__(self, proto):
        return self

    def getquoted(self):
        return self.literal


@pytest.fixture
def accounts(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE acct (id int, owner text)")
    cur.execute("INSERT INTO acct VALUES (1, 'alice'), (1, 'bob'), (2, 'bob')")
    conn.commit()
    yield cur
    conn.rollback()


@pytest.mark.sanitize
@pytest.mark.parametrize(
    "run",
    [
        lambda cur, q, v: cur.execute(q, v),
        lambda cur, q, v: cur.executemany(q, [("2", "bob"), v]),
        lambda cur, q, v: cur.connection.cursor("named").execute(q, v),
    ],
    ids=["execute", "executemany", "named"],
)
@pytest.mark.parametrize("literal", [b"1\x00", "1\x00", b"\x00", b"1 --\x00"],
                         ids=["bytes", "str", "alone", "comment"])
def test_nul_from_adapter_sends_nothing(conn, accounts, run, literal):
    # The text after the NUL would be lost: only the owner check is
    # dropped, and the statement would delete other owners' rows.
    query = "DELETE FROM acct WHERE id = %s AND owner = %s"
    with pytest.raises(ValueError, match=re.escape("A query cannot contain NUL (0x00) characters.")):
        run(accounts, query, (Quoted(literal), "alice"))
    conn.rollback()
    accounts.execute("SELECT id, owner FROM acct ORDER BY 1, 2")
    assert accounts.fetchall() == [(1, "alice"), (1, "bob"), (2, "bob")]


def test_nul_in_query_text_sends_nothing(conn):
    cur = conn.cursor()
    for query, vars in [("SELECT 1\x00; DROP TABLE x", None), ("SELECT %s\x00", (1,)),
                        (b"SELECT 1\x00", ())]:
        with pytest.raises(ValueError, match="cannot contain NUL"):
            cur.execute(query, vars)
        assert cur.query is None
        assert conn.info.transaction_status == TRANSACTION_STATUS_IDLE


def reference_format(query, vars):
    """The placeholder grammar written out plainly, for integer and None
    arguments: the bytes mogrify must return, or the exception (class and
    message) it must raise."""
    def literal(v):
        return b"NULL" if v is None else (" " * (v < 0) + str(v)).encode()

    if not query:
        return ProgrammingError("can't execute an empty query")
    if vars is None:
        return query

    tokens, i, n = [], 0, len(query)
    kinds = set()
    while True:
        start = query.find(b"%", i)
        if start < 0:
            tokens.append(query[i:])
            break
        tokens.append(query[i:start])
        j = start + 1
        if query[j:j + 1] == b"%":
            tokens.append(("%",))
            i = j + 1
            continue
        name = None
        if query[j:j + 1] == b"(":
            close = j + 1
            while close < n and query[close:close + 1] not in b")%":
                close += 1
            if close >= n or query[close:close + 1] != b")":
                return ProgrammingError("incomplete placeholder: '%(' without ')'")
            name = query[j + 1:close].decode()
            j = close + 1
        if j >= n:
            return ValueError("incomplete format")
        if query[j:j + 1] != b"s":
            c = query[j]
            return ValueError(f"unsupported format character '{chr(c)}' (0x{c:x}) at index {j}")
        kinds.add("named" if name is not None else "positional")
        if len(kinds) > 1:
            return ProgrammingError("argument formats can't be mixed")
        tokens.append(("s", name))
        i = j + 1
    if not kinds and ("%",) not in tokens:
        return query
    out, index = [], 0
    for t in tokens:
        if isinstance(t, bytes):
            out.append(t)
        elif t == ("%",):
            out.append(b"%")
        elif t[1] is None:
            if not isinstance(vars, tuple):
                return TypeError()
            if index >= len(vars):
                return IndexError()
            out.append(literal(vars[index]))
            index += 1
        else:
            if not isinstance(vars, dict):
                return TypeError()
            if t[1] not in vars:
                return KeyError(t[1])
            out.append(literal(vars[t[1]]))
    if "positional" in kinds and index < len(vars):
        return ProgrammingError("not all arguments converted during string formatting")
    return b"".join(out)


@pytest.mark.sanitize
@settings(max_examples=3000, deadline=None)
@given(
    query=st.lists(st.sampled_from([b"%", b"s", b"(", b")", b"a", b"%s", b"%(a)s", b"%%", b" ",
                                    b"d", b"%(", b"\xc3\xa9"]), max_size=12).map(b"".join),
    vars=st.none()
    | st.tuples(*[st.none() | st.integers(-5, 5)] * 3).flatmap(
        lambda t: st.integers(0, 3).map(lambda k: t[:k]))
    | st.dictionaries(st.sampled_from(["a", "", "a(", "s", "\xe9", "b"]),
                      st.none() | st.integers(-5, 5), max_size=4),
)
def test_placeholder_scanner_fuzz(dsn_conn, query, vars):
    cur = dsn_conn.cursor()
    expected = reference_format(query, vars)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            cur.mogrify(query, vars)
        if isinstance(expected, (ValueError, ProgrammingError)):
            assert str(info.value) == str(expected)
    else:
        assert cur.mogrify(query, vars) == expected


@pytest.mark.sanitize
def test_non_ascii_format_character(cur):
    with pytest.raises(ValueError) as info:
        cur.mogrify(b"SELECT %\xe9", (1,))
    assert str(info.value) == "unsupported format character '\u00e9' (0xe9) at index 8"


@pytest.mark.sanitize
def test_adaptation_error_propagates(cur):
    with pytest.raises(ProgrammingError, match="can't adapt type 'object'"):
        cur.mogrify("SELECT %s", (object(),))
    with pytest.raises(TypeError):
        cur.mogrify(42, (1,))


# ---------------------------------------------------------------------------
# Round trips


ENCODINGS = [("UTF8", "utf_8"), ("SJIS", "cp932"), ("GBK", "gbk"), ("BIG5", "big5")]


def server_alphabet(cur, pg_name, codec):
    """Non-ASCII characters that the server and Python encode alike in the
    client encoding (their mapping tables differ on a few hundred)."""
    cur.execute(
        "CREATE FUNCTION pg_temp.tv_enc(n int, e text) RETURNS text AS $$ BEGIN"
        " IF convert_from(convert_to(chr(n), e), e) <> chr(n) THEN RETURN NULL; END IF;"
        " RETURN encode(convert_to(chr(n), e), 'hex');"
        " EXCEPTION WHEN OTHERS THEN RETURN NULL; END $$ LANGUAGE plpgsql"
    )
    cur.execute(
        "SELECT n, pg_temp.tv_enc(n, '" + pg_name + "') FROM generate_series(128, 65535) n"
        " WHERE n NOT BETWEEN 55296 AND 57343"
    )
    chars = []
    for n, hexed in cur.fetchall():
        if hexed is None:
            continue
        c = chr(n)
        try:
            if c.encode(codec).hex() == hexed and bytes.fromhex(hexed).decode(codec) == c:
                chars.append(c)
        except UnicodeError:
            pass
    return chars


@pytest.mark.parametrize("scs", ["on", "off"])
@pytest.mark.parametrize("pg_name, codec", ENCODINGS, ids=[e[0] for e in ENCODINGS])
@pytest.mark.sanitize
def test_text_roundtrip(dsn, scs, pg_name, codec):
    # needs_e_quotes is read when the session is set up, so the setting has
    # to be there from the start.
    conn = tolvar2.connect(
        dsn, client_encoding=pg_name, options=f"-c standard_conforming_strings={scs}"
    )
    try:
        cur = conn.cursor()
        cur.execute("SHOW standard_conforming_strings")
        assert cur.fetchone() == (scs,)
        cur.execute("SHOW client_encoding")
        assert cur.fetchone() == (pg_name,)
        if pg_name == "UTF8":
            chars = st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00")
        else:
            alphabet = server_alphabet(cur, pg_name, codec)
            # Multi-byte characters whose later bytes look like a quote or a
            # backslash are what escaping has to get right.
            tricky = [c for c in alphabet if b"\\" in c.encode(codec) or b"'" in c.encode(codec)]
            assert tricky
            chars = st.one_of(
                st.characters(min_codepoint=1, max_codepoint=127),
                st.sampled_from("\\'\"%"),
                st.sampled_from(alphabet),
                *([st.sampled_from(tricky)] if tricky else []),
            )

        @settings(max_examples=2000, deadline=None)
        @given(st.text(alphabet=chars))
        def roundtrip(text):
            cur.execute("SELECT %s", (text,))
            assert cur.fetchone() == (text,)

        roundtrip()
        literal = cur.mogrify("SELECT %s", ("\\",))
        assert literal == (b"SELECT '\\'" if scs == "on" else b"SELECT E'\\\\'")
    finally:
        conn.close()


@settings(max_examples=2000, deadline=None)
@given(st.integers() | st.integers(min_value=-(10**200), max_value=10**200))
@pytest.mark.sanitize
def test_int_roundtrip(dsn_conn, value):
    cur = dsn_conn.cursor()
    cur.execute("SELECT %s, -%s", (value, value))
    assert cur.fetchone() == (value, -value)


@settings(max_examples=2000, deadline=None)
@given(st.floats(allow_nan=False))
@pytest.mark.sanitize
def test_float_roundtrip(dsn_conn, value):
    cur = dsn_conn.cursor()
    cur.execute("SELECT %s::float8, 0-%s::float8", (value, value))
    got, negated = cur.fetchone()
    assert got == value and math.copysign(1, got) == math.copysign(1, value)
    assert negated == -value


@settings(max_examples=2000, deadline=None)
@given(st.decimals(allow_nan=False).filter(lambda d: d.is_infinite() or abs(d.adjusted()) < 1000))
@pytest.mark.sanitize
def test_decimal_roundtrip(dsn_conn, value):
    cur = dsn_conn.cursor()
    cur.execute("SELECT %s", (value,))
    assert cur.fetchone() == (value,)


@pytest.fixture(scope="module")
def dsn_conn(dsn):
    """One connection for a whole property test (hypothesis calls the test
    body many times within one fixture set-up)."""
    c = tolvar2.connect(dsn)
    c.autocommit = True
    yield c
    c.close()
