"""Two-phase commit: Xid identifiers and the connection's tpc_*() methods."""

import datetime

import pytest
from hypothesis import given, settings, strategies as st

import tolvar2
from tolvar2 import _tolvar, errors, extensions
from tolvar2.extensions import Xid


# ---------------------------------------------------------------------------
# Xid without a server

def test_xid_printed_forms_and_sequence():
    x = Xid(42, "a", "b")
    assert str(x) == "42_YQ==_Yg=="
    assert repr(x) == "<Xid: (42, 'a', 'b')>"
    assert tuple(x) == (42, "a", "b") and len(x) == 3
    assert (x[0], x[1], x[2], x[-1], x[-3]) == (42, "a", "b", "b", 42)
    for bad in (3, -4):
        with pytest.raises(IndexError, match="index out of range"):
            x[bad]
    assert (x.prepared, x.owner, x.database) == (None, None, None)
    back = Xid.from_string(str(x))
    assert type(back) is Xid and tuple(back) == (42, "a", "b")


@given(
    format_id=st.integers(0, 2**31 - 1),
    gtrid=st.text(st.characters(min_codepoint=32, max_codepoint=126), max_size=64),
    bqual=st.text(st.characters(min_codepoint=32, max_codepoint=126), max_size=64),
)
@settings(max_examples=200, deadline=None)
def test_xid_string_form_round_trips(format_id, gtrid, bqual):
    x = Xid(format_id, gtrid, bqual)
    back = Xid.from_string(str(x))
    assert tuple(back) == (format_id, gtrid, bqual)
    assert str(back) == str(x)


@pytest.mark.parametrize("text", [
    "anything",
    "",
    "42_YQ==",                # two parts only
    "x_YQ==_Yg==",            # no format id
    "1_YQ_Yg==",              # bad Base64 padding
    "1_CQ==_Yg==",            # decodes to a tab: not a valid gtrid
    # XA-looking ids whose parsed form would print differently: committing
    # the parsed form would name another transaction.
    "01_YQ==_Yg==",           # leading zero
    "1_YR==_Yg==",            # non-canonical Base64 padding bits
    "1_Y!Q==_Yg==",           # a character b64decode skips
    "1_YQ==_Yg==\n",          # the pattern's $ lets a final newline through
    "\u0661_YQ==_Yg==",       # a non-ASCII digit
])
def test_xid_from_string_keeps_other_ids_unparsed(text):
    x = Xid.from_string(text)
    assert x.format_id is None and x.bqual is None
    assert x.gtrid == text
    assert str(x) == text
    assert repr(x) == f"<Xid: {text!r} (unparsed)>"
    assert tuple(x) == (None, text, None)


def test_xid_from_bytes_is_unparsed_and_prints_as_text():
    x = Xid.from_string(b"42_YQ==_Yg==")
    assert x.format_id is None and x.gtrid == b"42_YQ==_Yg=="
    assert str(x) == "42_YQ==_Yg=="


@pytest.mark.parametrize("args,exc,message", [
    ((-1, "a", "b"), ValueError, "format_id must be a non-negative 32-bit integer"),
    ((2**31, "a", "b"), OverflowError, None),
    ((1, "g" * 65, "b"), ValueError, "gtrid must be a string no longer than 64 characters"),
    ((1, "a", "q" * 65), ValueError, "bqual must be a string no longer than 64 characters"),
    ((1, "a\tb", "b"), ValueError, "gtrid must contain only printable characters."),
    ((1, "caf\u00e9", "b"), ValueError, "gtrid must contain only printable characters."),
    ((1, "a", "\x7f"), ValueError, "bqual must contain only printable characters."),
    ((1, b"a", "b"), TypeError, None),
    ((1, "a"), TypeError, None),
])
def test_xid_validation(args, exc, message):
    with pytest.raises(exc) as info:
        Xid(*args)
    if message:
        assert str(info.value) == message


def test_xid_edges_accepted():
    longest = "".join(chr(32 + i % 95) for i in range(64))
    x = Xid(2**31 - 1, longest, "")
    assert tuple(x) == (2**31 - 1, longest, "")
    assert tuple(Xid.from_string(str(x))) == tuple(x)
    assert tuple(Xid(format_id=0, gtrid="g", bqual="q")) == (0, "g", "q")


@pytest.mark.parametrize("value", [42, None, 4.2, ["1_YQ==_Yg=="]])
def test_xid_from_string_refuses_non_strings(value):
    with pytest.raises(TypeError, match="not a valid transaction id"):
        Xid.from_string(value)


@pytest.mark.sanitize
def test_uninitialised_xid_is_safe():
    x = Xid.__new__(Xid)
    assert repr(x) == "<Xid: not initialised>"
    assert len(x) == 3 and tuple(x) == (None, None, None)
    assert (x.format_id, x.gtrid, x.prepared, x.owner, x.database) == (None,) * 5
    with pytest.raises(tolvar2.InterfaceError, match="not initialised"):
        str(x)


@pytest.mark.sanitize
def test_uninitialised_xid_refused_by_the_connection(conn):
    with pytest.raises(tolvar2.InterfaceError, match="not initialised"):
        conn.tpc_begin(Xid.__new__(Xid))
    assert conn.status == extensions.STATUS_READY
    conn.commit()  # no two-phase transaction was recorded


def test_xid_subclass_is_accepted_as_is():
    class MyXid(Xid):
        pass

    x = MyXid(7, "g", "q")
    assert isinstance(x, Xid) and tuple(x) == (7, "g", "q") and str(x) == str(Xid(7, "g", "q"))


# ---------------------------------------------------------------------------
# Against the server

@pytest.fixture
def tpc_dsn(dsn, require_local_server):
    """The dsn of a server with prepared transactions enabled; rolls back
    whatever a test left prepared so later tests find no locks held."""
    require_local_server("prepared transactions need max_prepared_transactions")
    yield dsn
    for gid in prepared_gids(dsn):
        run(dsn, "ROLLBACK PREPARED " + _tolvar.QuotedString(gid).getquoted().decode())


def run(dsn, statement):
    """Runs `statement` in a new autocommitting session; its rows, if any."""
    c = tolvar2.connect(dsn)
    try:
        c.autocommit = True
        cur = c.cursor()
        cur.execute(statement)
        return cur.fetchall() if cur.description else None
    finally:
        c.close()


def prepared_gids(dsn):
    rows = run(dsn, "SELECT gid FROM pg_prepared_xacts WHERE database = current_database()")
    return sorted(r[0] for r in rows)


def values(dsn, table):
    return [r[0] for r in run(dsn, f"SELECT v FROM {table} ORDER BY v")]


@pytest.fixture
def table(tpc_dsn):
    """A fresh committed table `tpc_t (v int)`, dropped afterwards."""
    run(tpc_dsn, "DROP TABLE IF EXISTS tpc_t; CREATE TABLE tpc_t (v int)")
    yield "tpc_t"
    run(tpc_dsn, "DROP TABLE IF EXISTS tpc_t")


@pytest.mark.parametrize("finish,expected", [("tpc_commit", [1]), ("tpc_rollback", [])])
def test_prepare_then_finish_on_the_same_connection(tpc_dsn, table, finish, expected):
    conn = tolvar2.connect(tpc_dsn)
    x = conn.xid(1, "same-conn", "branch")
    conn.tpc_begin(x)
    assert conn.status == extensions.STATUS_BEGIN
    conn.cursor().execute("INSERT INTO tpc_t VALUES (1)")
    conn.tpc_prepare()
    assert conn.status == extensions.STATUS_PREPARED
    assert prepared_gids(tpc_dsn) == [str(x)]
    assert values(tpc_dsn, table) == []
    getattr(conn, finish)()
    assert conn.status == extensions.STATUS_READY
    assert prepared_gids(tpc_dsn) == []
    assert values(tpc_dsn, table) == expected
    # The connection is free again: an ordinary transaction works.
    conn.cursor().execute("INSERT INTO tpc_t VALUES (2)")
    conn.commit()
    assert values(tpc_dsn, table) == expected + [2]
    conn.close()


@pytest.mark.parametrize("finish,expected", [("tpc_commit", [1]), ("tpc_rollback", [])])
def test_never_prepared_ends_in_one_phase(tpc_dsn, table, finish, expected):
    conn = tolvar2.connect(tpc_dsn)
    conn.tpc_begin(conn.xid(1, "one-phase", ""))
    conn.cursor().execute("INSERT INTO tpc_t VALUES (1)")
    getattr(conn, finish)()
    assert conn.status == extensions.STATUS_READY
    assert prepared_gids(tpc_dsn) == []
    assert values(tpc_dsn, table) == expected
    conn.commit()  # no two-phase transaction left to refuse it
    conn.close()


def test_string_transaction_id(tpc_dsn, table):
    conn = tolvar2.connect(tpc_dsn)
    conn.tpc_begin("plain gid with 'quote'")
    conn.cursor().execute("INSERT INTO tpc_t VALUES (5)")
    conn.tpc_prepare()
    assert prepared_gids(tpc_dsn) == ["plain gid with 'quote'"]
    conn.tpc_commit()
    assert values(tpc_dsn, table) == [5]
    conn.close()


def test_prepared_transactions_survive_close_and_server_restart(tpc_dsn, table, pg_server):
    keep = Xid(7, "order-1234", "db-a")
    drop = Xid(8, "order-5678", "db-b")
    for xid, v in ((keep, 1), (drop, 2)):
        c = tolvar2.connect(tpc_dsn)
        c.tpc_begin(xid)
        c.cursor().execute("INSERT INTO tpc_t VALUES (%s)", (v,))
        c.tpc_prepare()
        c.close()

    port, pid = pg_server.port, pg_server.pid
    pg_server.restart()
    assert pg_server.port == port and pg_server.pid != pid

    conn = tolvar2.connect(tpc_dsn)
    assert conn.get_parameter_status("server_version")  # a new, live session
    found = {str(x): x for x in conn.tpc_recover()}
    assert conn.status == extensions.STATUS_READY
    assert sorted(found) == sorted([str(keep), str(drop)])
    for original in (keep, drop):
        x = found[str(original)]
        assert type(x) is Xid
        assert tuple(x) == tuple(original)
        assert isinstance(x.prepared, datetime.datetime) and x.prepared.tzinfo is not None
        assert x.owner == "postgres" and x.database == "tolvar_test"
    assert values(tpc_dsn, table) == []

    conn.tpc_commit(found[str(keep)])
    conn.tpc_rollback(found[str(drop)])
    assert conn.status == extensions.STATUS_READY
    assert prepared_gids(tpc_dsn) == []
    assert values(tpc_dsn, table) == [1]
    conn.close()


@pytest.mark.parametrize("autocommit", [False, True])
def test_recover_leaves_no_transaction_open(tpc_dsn, autocommit):
    other = tolvar2.connect(tpc_dsn)
    other.tpc_begin("recover-me")
    other.tpc_prepare()
    conn = tolvar2.connect(tpc_dsn)
    conn.autocommit = autocommit
    assert [str(x) for x in conn.tpc_recover()] == ["recover-me"]
    assert conn.status == extensions.STATUS_READY
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    # Inside an ordinary transaction the query joins it and leaves it open.
    if not autocommit:
        conn.cursor().execute("SELECT 1")
        conn.tpc_recover()
        assert conn.status == extensions.STATUS_BEGIN
        conn.rollback()
    other.tpc_rollback()
    assert conn.tpc_recover() == []
    other.close()
    conn.close()


@pytest.mark.parametrize("gid", ["01_YQ==_Yg==", "1_YR==_Yg==", "1_YQ==_Yg==\n"])
def test_recovered_lookalike_ids_finish_the_right_transaction(tpc_dsn, gid):
    other = tolvar2.connect(tpc_dsn)
    other.autocommit = True
    other.cursor().execute("BEGIN")
    other.cursor().execute("PREPARE TRANSACTION %s", (gid,))
    conn = tolvar2.connect(tpc_dsn)
    (x,) = conn.tpc_recover()
    assert str(x) == gid
    conn.tpc_commit(x)
    assert prepared_gids(tpc_dsn) == []
    other.close()
    conn.close()


@pytest.mark.sanitize
def test_id_with_nul_is_refused_not_cut_short(tpc_dsn):
    other = tolvar2.connect(tpc_dsn)
    other.tpc_begin("victim")
    other.tpc_prepare()
    conn = tolvar2.connect(tpc_dsn)
    for finish in (conn.tpc_commit, conn.tpc_rollback):
        with pytest.raises(ValueError, match="NUL"):
            finish("victim\x00other")
    assert prepared_gids(tpc_dsn) == ["victim"]
    conn.cursor().execute("SELECT 1")  # still usable
    conn.rollback()
    other.tpc_rollback()
    other.close()
    conn.close()


# Misuse while a two-phase transaction is open, then once it is prepared:
# (call, exception, message). The transaction must come out intact.
def _set_autocommit(c):
    c.autocommit = True


OPEN_REFUSALS = [
    (lambda c: c.commit(), tolvar2.ProgrammingError,
     "commit cannot be used during a two-phase transaction"),
    (lambda c: c.rollback(), tolvar2.ProgrammingError,
     "rollback cannot be used during a two-phase transaction"),
    (lambda c: c.set_isolation_level(1), tolvar2.ProgrammingError,
     "set_isolation_level cannot be used during a two-phase transaction"),
    (lambda c: c.set_client_encoding("LATIN1"), tolvar2.ProgrammingError,
     "set_client_encoding cannot be used during a two-phase transaction"),
    (lambda c: c.tpc_begin("again"), tolvar2.ProgrammingError,
     "tpc_begin cannot be used inside a transaction"),
    (lambda c: c.tpc_commit("some-xid"), tolvar2.ProgrammingError,
     "tpc_commit/tpc_rollback with a xid must be called outside a transaction"),
    (_set_autocommit, tolvar2.ProgrammingError, "set_session cannot be used inside a transaction"),
]

PREPARED_REFUSALS = [
    (lambda c: c.commit(), tolvar2.ProgrammingError,
     "commit cannot be used during a two-phase transaction"),
    (lambda c: c.rollback(), tolvar2.ProgrammingError,
     "rollback cannot be used during a two-phase transaction"),
    (lambda c: c.cancel(), tolvar2.ProgrammingError,
     "cancel cannot be used with a prepared two-phase transaction"),
    (lambda c: c.set_isolation_level(1), tolvar2.ProgrammingError,
     '"isolation_level" cannot be used with a prepared two-phase transaction'),
    (lambda c: c.set_client_encoding("LATIN1"), tolvar2.ProgrammingError,
     "set_client_encoding cannot be used with a prepared two-phase transaction"),
    (lambda c: c.lobject(), tolvar2.ProgrammingError,
     "lobject cannot be used with a prepared two-phase transaction"),
    (lambda c: extensions.lobject(c), tolvar2.ProgrammingError,
     "lobject cannot be used with a prepared two-phase transaction"),
    (lambda c: c.tpc_recover(), tolvar2.ProgrammingError,
     "tpc_recover cannot be used with a prepared two-phase transaction"),
    (lambda c: c.tpc_prepare(), tolvar2.ProgrammingError,
     "tpc_prepare cannot be used with a prepared two-phase transaction"),
    (lambda c: c.tpc_begin("again"), tolvar2.ProgrammingError,
     "tpc_begin cannot be used inside a transaction"),
    (lambda c: c.tpc_rollback("some-xid"), tolvar2.ProgrammingError,
     "tpc_commit/tpc_rollback with a xid must be called outside a transaction"),
    (lambda c: c.cursor().execute("SELECT 1"), tolvar2.ProgrammingError,
     "execute cannot be used with a prepared two-phase transaction"),
    (_set_autocommit, tolvar2.ProgrammingError, "set_session cannot be used inside a transaction"),
]


@pytest.mark.sanitize
@pytest.mark.parametrize("prepare,refusals", [(False, OPEN_REFUSALS), (True, PREPARED_REFUSALS)],
                         ids=["open", "prepared"])
def test_refusals_leave_the_transaction_intact(tpc_dsn, table, prepare, refusals):
    conn = tolvar2.connect(tpc_dsn)
    encoding = conn.encoding
    x = conn.xid(3, "refusals", "")
    conn.tpc_begin(x)
    conn.cursor().execute("INSERT INTO tpc_t VALUES (1)")
    if prepare:
        conn.tpc_prepare()
    status = conn.status
    for call, exc, message in refusals:
        with pytest.raises(exc) as info:
            call(conn)
        assert str(info.value) == message
        assert conn.status == status and conn.encoding == encoding and not conn.autocommit
    if not prepare:
        conn.tpc_prepare()
    assert prepared_gids(tpc_dsn) == [str(x)]
    conn.tpc_commit()
    assert values(tpc_dsn, table) == [1]
    conn.close()


@pytest.mark.sanitize
def test_misuse_outside_a_two_phase_transaction(tpc_dsn):
    conn = tolvar2.connect(tpc_dsn)
    cases = [
        (conn.tpc_prepare, (), tolvar2.ProgrammingError,
         "prepare must be called inside a two-phase transaction"),
        (conn.tpc_commit, (), tolvar2.ProgrammingError,
         "tpc_commit/tpc_rollback with no parameter must be called in a two-phase transaction"),
        (conn.tpc_rollback, (None,), tolvar2.ProgrammingError,
         "tpc_commit/tpc_rollback with no parameter must be called in a two-phase transaction"),
        (conn.tpc_begin, (42,), TypeError, "not a valid transaction id"),
        (conn.tpc_commit, (42,), TypeError, "not a valid transaction id"),
        (conn.tpc_begin, (), TypeError, None),
        (conn.tpc_commit, ("a", "b"), TypeError, None),
        (conn.xid, (-1, "a", "b"), ValueError, "format_id must be a non-negative 32-bit integer"),
    ]
    for fn, args, exc, message in cases:
        with pytest.raises(exc) as info:
            fn(*args)
        if message:
            assert str(info.value) == message
        assert conn.status == extensions.STATUS_READY

    conn.cursor().execute("SELECT 1")
    with pytest.raises(tolvar2.ProgrammingError, match="^tpc_begin cannot be used inside a tr"):
        conn.tpc_begin("x")
    conn.rollback()

    conn.autocommit = True
    with pytest.raises(tolvar2.ProgrammingError, match="^tpc_begin can't be called in autocommit"):
        conn.tpc_begin("x")
    # Finishing a transaction prepared elsewhere works in autocommit too;
    # one that does not exist is the server's error.
    with pytest.raises(errors.UndefinedObject):
        conn.tpc_commit("no-such-transaction")
    assert conn.status == extensions.STATUS_READY
    conn.close()


@pytest.mark.sanitize
@pytest.mark.parametrize("name,args", [
    ("xid", (1, "a", "b")), ("tpc_begin", ("x",)), ("tpc_prepare", ()), ("tpc_commit", ()),
    ("tpc_rollback", ("x",)), ("tpc_recover", ()),
])
def test_closed_and_unconnected_connections_refuse(dsn, name, args):
    closed = tolvar2.connect(dsn)
    closed.close()
    never = _tolvar.connection.__new__(_tolvar.connection)
    for c in (closed, never):
        with pytest.raises(tolvar2.InterfaceError, match="connection already closed"):
            getattr(c, name)(*args)


@pytest.mark.sanitize
@pytest.mark.parametrize("name,args", [
    ("tpc_begin", ("x",)), ("tpc_prepare", ()), ("tpc_commit", ()), ("tpc_rollback", ()),
    ("tpc_recover", ()),
])
def test_asynchronous_connections_refuse(dsn, name, args):
    aconn = _tolvar.connection(dsn, async_=1)
    try:
        with pytest.raises(tolvar2.ProgrammingError,
                           match=f"^{name} cannot be used in asynchronous mode$"):
            getattr(aconn, name)(*args)
    finally:
        aconn.close()


@pytest.mark.sanitize
def test_prepare_of_a_failed_transaction_is_refused(tpc_dsn, table):
    # The server would answer PREPARE TRANSACTION with a silent rollback:
    # nothing prepared, yet success reported.
    conn = tolvar2.connect(tpc_dsn)
    conn.tpc_begin("doomed")
    cur = conn.cursor()
    cur.execute("INSERT INTO tpc_t VALUES (1)")
    with pytest.raises(errors.DivisionByZero):
        cur.execute("SELECT 1 / 0")
    with pytest.raises(errors.InFailedSqlTransaction, match="tpc_rollback"):
        conn.tpc_prepare()
    assert conn.status == extensions.STATUS_BEGIN
    assert prepared_gids(tpc_dsn) == []
    conn.tpc_rollback()
    assert conn.status == extensions.STATUS_READY
    cur.execute("SELECT count(*) FROM tpc_t")
    assert cur.fetchone() == (0,)
    conn.rollback()
    conn.close()


@pytest.mark.sanitize
def test_prepare_after_the_transaction_ended_behind_our_back(tpc_dsn, table):
    conn = tolvar2.connect(tpc_dsn)
    conn.tpc_begin("gone")
    cur = conn.cursor()
    cur.execute("INSERT INTO tpc_t VALUES (1)")
    cur.execute("COMMIT")
    with pytest.raises(tolvar2.ProgrammingError, match="no transaction in progress"):
        conn.tpc_prepare()
    assert prepared_gids(tpc_dsn) == []
    conn.tpc_rollback()
    assert conn.status == extensions.STATUS_READY
    conn.close()


@pytest.mark.sanitize
def test_failed_one_phase_commit_frees_the_connection(tpc_dsn):
    conn = tolvar2.connect(tpc_dsn)
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE tpc_deferred (v int UNIQUE DEFERRABLE INITIALLY DEFERRED)")
    conn.commit()
    conn.tpc_begin("deferred-failure")
    cur.execute("INSERT INTO tpc_deferred VALUES (1), (1)")
    with pytest.raises(errors.UniqueViolation):
        conn.tpc_commit()
    # The transaction is over: the connection works as before.
    assert conn.status == extensions.STATUS_READY
    cur.execute("INSERT INTO tpc_deferred VALUES (2)")
    conn.commit()
    cur.execute("SELECT v FROM tpc_deferred")
    assert cur.fetchall() == [(2,)]
    conn.close()


def test_reset_drops_the_two_phase_transaction(tpc_dsn):
    conn = tolvar2.connect(tpc_dsn)
    conn.tpc_begin("to-reset")
    conn.reset()
    assert conn.status == extensions.STATUS_READY
    conn.commit()  # no longer refused
    conn.tpc_begin("after-reset")
    conn.tpc_prepare()
    assert prepared_gids(tpc_dsn) == ["after-reset"]
    conn.tpc_rollback()
    conn.close()


def test_method_signatures():
    import inspect

    c = _tolvar.connection
    assert str(inspect.signature(c.xid)) == "(self, /, format_id, gtrid, bqual)"
    assert str(inspect.signature(c.tpc_begin)) == "(self, xid, /)"
    assert str(inspect.signature(c.tpc_commit)) == "(self, xid=None, /)"
    assert str(inspect.signature(Xid.from_string)) == "(s, /)"
    assert str(inspect.signature(Xid)) == "(format_id, gtrid, bqual)"
    assert c.tpc_prepare.__doc__.startswith(
        "tpc_prepare() -- perform the first phase of a two-phase transaction.")
    assert Xid.__doc__.startswith("A transaction identifier used for two-phase commit.")
