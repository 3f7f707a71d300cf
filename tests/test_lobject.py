"""Large objects: connection.lobject() and the lobject type."""

import gc
import hashlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import tolvar2
from tolvar2 import _tolvar, errors, extensions
from tolvar2.extensions import lobject

MiB = 1 << 20


def lo_exists(conn, oid):
    cur = conn.cursor()
    cur.execute("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = %s", (oid,))
    return cur.fetchone()[0] == 1


@pytest.fixture
def stored(conn):
    """The OID of a committed large object holding b"0123456789"; unlinked afterwards."""
    lo = conn.lobject(mode="wb")
    lo.write(b"0123456789")
    oid = lo.oid
    conn.commit()
    yield oid
    if conn.closed:
        return
    conn.rollback()
    if lo_exists(conn, oid):
        conn.lobject(oid, "n").unlink()
    conn.commit()


def test_create_write_commit_reopen_read(conn, stored):
    lo = conn.lobject(stored, "rb")
    assert lo.oid == stored and lo.mode == "rb" and not lo.closed
    assert lo.read() == b"0123456789"
    assert lo.tell() == 10  # read() to the end leaves the position there
    assert lo.read() == b""
    lo.seek(3)
    assert lo.read(4) == b"3456"
    assert lo.read(0) == b""
    lo.close()
    assert lo.closed
    lo.close()  # closing twice is harmless


@pytest.mark.parametrize("mode,normalised", [
    ("", "rt"), (None, "rt"), ("r", "rt"), ("t", "rt"), ("b", "rb"), ("rt", "rt"),
    ("rb", "rb"), ("w", "wt"), ("wb", "wb"), ("rw", "rwt"), ("rwb", "rwb"), ("rwt", "rwt"),
    ("n", "n"), ("nb", "n"),
])
def test_open_modes(conn, stored, mode, normalised):
    lo = conn.lobject(stored, mode)
    assert lo.mode == normalised
    if normalised == "n":
        assert lo.closed
        with pytest.raises(tolvar2.InterfaceError, match="lobject already closed"):
            lo.read()
    else:
        assert not lo.closed
        data = lo.read(4)
        assert data == (b"0123" if "b" in normalised else "0123")


@pytest.mark.parametrize("mode,normalised", [
    ("", "wt"), ("r", "wt"), ("rb", "wb"), ("rw", "wt"), ("n", "wt"), ("b", "wb"),
])
def test_created_objects_are_opened_for_writing(conn, mode, normalised):
    lo = conn.lobject(0, mode)
    assert lo.mode == normalised and lo.oid != 0 and not lo.closed
    assert lo.write("abc") == 3
    lo.seek(0)
    assert lo.read() == (b"abc" if normalised == "wb" else "abc")


@pytest.mark.parametrize("mode", ["x", "wr", "rr", "bt", "tb", "rwx", "br", "rw ", "R"])
def test_bad_modes(conn, mode):
    with pytest.raises(ValueError) as info:
        conn.lobject(0, mode)
    assert str(info.value) == f"bad mode for lobject: '{mode}'"
    assert conn.status == extensions.STATUS_READY  # nothing sent


def test_text_and_binary(conn):
    text = "h\u00e9llo \u20ac \U0001f600"
    lo = conn.lobject(0, "wt")
    assert lo.write(text) == len(text.encode("utf-8"))
    lo.seek(0)
    assert lo.read() == text
    oid = lo.oid
    lo.close()
    assert conn.lobject(oid, "rb").read() == text.encode("utf-8")


def test_text_follows_the_connection_encoding(dsn):
    c = tolvar2.connect(dsn)
    c.set_client_encoding("LATIN1")
    lo = c.lobject(0, "wt")
    assert lo.write("caf\u00e9") == 4
    lo.seek(0)
    assert lo.read() == "caf\u00e9"
    assert c.lobject(lo.oid, "rb").read() == b"caf\xe9"
    with pytest.raises(UnicodeEncodeError):
        lo.write("\u20ac")
    c.close()


@pytest.mark.parametrize("value,name", [
    (42, "int"), (None, "NoneType"), (bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"),
])
def test_write_refuses_other_types(conn, value, name):
    lo = conn.lobject()
    with pytest.raises(TypeError) as info:
        lo.write(value)
    assert str(info.value) == f"lobject.write requires a string; got {name} instead"


def test_seek_tell_and_whence(conn):
    lo = conn.lobject(0, "wb")
    lo.write(b"abcdefghij")
    assert lo.seek(2) == 2
    assert lo.seek(3, 1) == 5
    assert lo.seek(-4, 2) == 6
    assert lo.tell() == 6
    assert lo.read(2) == b"gh"
    with pytest.raises(tolvar2.OperationalError):
        lo.seek(0, 7)  # the server refuses the whence


def test_64_bit_positions_and_sizes(conn):
    lo = conn.lobject(0, "wb")
    past = 2**31 + 5
    assert lo.seek(past) == past
    assert lo.tell() == past
    lo.write(b"x")
    assert lo.seek(0, 2) == past + 1
    lo.seek(past)
    assert lo.read() == b"x"
    lo.truncate(3 * 2**30)
    assert lo.seek(0, 2) == 3 * 2**30
    lo.truncate(2)
    lo.seek(0)
    assert lo.read() == b"\x00\x00"


def test_truncate(conn, stored):
    lo = conn.lobject(stored, "rwb")
    lo.truncate(4)
    assert lo.read() == b"0123"
    lo.truncate()
    lo.seek(0)
    assert lo.read() == b""


def test_hundred_megabytes_in_one_megabyte_chunks(conn):
    written = hashlib.sha256()
    lo = conn.lobject(0, "wb")
    block = os.urandom(MiB)
    for i in range(100):
        # A different chunk each time, cheaply: a swapped-chunk bug shows.
        chunk = i.to_bytes(4, "big") + block[4:]
        written.update(chunk)
        assert lo.write(chunk) == MiB
    oid = lo.oid
    lo.close()
    conn.commit()

    lo = conn.lobject(oid, "rb")
    assert lo.seek(0, 2) == 100 * MiB
    lo.seek(0)
    read = hashlib.sha256()
    while True:
        chunk = lo.read(MiB)
        if not chunk:
            break
        assert len(chunk) == MiB
        read.update(chunk)
    assert read.hexdigest() == written.hexdigest()
    lo.unlink()
    conn.commit()
    assert not lo_exists(conn, oid)


def test_export_and_import_with_files(conn, tmp_path):
    payload = os.urandom(300_000) + b"\x00 end"
    lo = conn.lobject(0, "wb")
    lo.write(payload)
    target = tmp_path / "exported.bin"
    lo.export(str(target))
    assert target.read_bytes() == payload

    # An object opened with mode "n" has no descriptor but exports all the same.
    conn.lobject(lo.oid, "n").export(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == payload

    source = tmp_path / "to_import.txt"
    source.write_bytes("imported \u00e9\n".encode("utf-8"))
    imported = conn.lobject(new_file=str(source))
    assert imported.oid not in (0, lo.oid)
    assert imported.mode == "wt"
    assert imported.read() == "imported \u00e9\n"
    conn.commit()
    assert conn.lobject(imported.oid, "rb").read() == source.read_bytes()
    conn.lobject(imported.oid, "n").unlink()
    conn.commit()


@pytest.mark.sanitize
def test_import_and_export_failures_leave_the_connection_usable(conn, tmp_path):
    with pytest.raises(tolvar2.OperationalError, match="could not open file"):
        conn.lobject(new_file=str(tmp_path / "missing.bin"))
    lo = conn.lobject(0, "wb")
    lo.write(b"data")
    with pytest.raises(tolvar2.OperationalError, match="could not open file"):
        lo.export(str(tmp_path / "no" / "such" / "dir" / "out.bin"))
    conn.rollback()
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)


def test_new_oid(conn):
    cur = conn.cursor()
    cur.execute("SELECT coalesce(max(oid::int8), 0) + 1000 FROM pg_largeobject_metadata")
    wanted = max(cur.fetchone()[0], 500_000)
    lo = conn.lobject(new_oid=wanted)
    assert lo.oid == wanted
    with pytest.raises(tolvar2.OperationalError):
        conn.lobject(new_oid=wanted)  # the OID is taken
    conn.rollback()


@pytest.mark.sanitize
def test_missing_object(conn):
    with pytest.raises(tolvar2.OperationalError, match="does not exist"):
        conn.lobject(4_000_000_000, "r")
    conn.rollback()
    lo = conn.lobject()  # the connection goes on
    assert lo.write(b"x") == 1


def test_unlink(conn, stored):
    lo = conn.lobject(stored, "rb")
    lo.unlink()
    assert lo.closed
    with pytest.raises(tolvar2.InterfaceError, match="lobject already closed"):
        lo.read()
    conn.commit()
    assert not lo_exists(conn, stored)
    with pytest.raises(tolvar2.OperationalError, match="does not exist"):
        conn.lobject(stored)
    conn.rollback()


def _end_by_commit(c):
    c.commit()


def _end_by_rollback(c):
    c.rollback()


def _end_by_reset(c):
    c.reset()


FILE_METHODS = [
    ("read", ()), ("write", (b"x",)), ("seek", (0,)), ("tell", ()), ("truncate", (1,)),
]


@pytest.mark.sanitize
@pytest.mark.parametrize("end", [_end_by_commit, _end_by_rollback, _end_by_reset])
def test_objects_go_stale_when_the_transaction_ends(conn, stored, end):
    lo = conn.lobject(stored, "rwb")
    lo.read(1)
    end(conn)
    assert not lo.closed
    for name, args in FILE_METHODS:
        with pytest.raises(tolvar2.ProgrammingError) as info:
            getattr(lo, name)(*args)
        assert str(info.value) == "lobject isn't valid anymore"
    assert lo.close() is None
    # A new object in the new transaction works, and the data is untouched.
    assert conn.lobject(stored, "rb").read() == b"0123456789"


@pytest.mark.sanitize
def test_autocommit(conn, stored):
    lo = conn.lobject(stored, "rb")
    conn.commit()
    conn.autocommit = True
    with pytest.raises(tolvar2.ProgrammingError) as info:
        conn.lobject(stored)
    assert str(info.value) == "can't use a lobject outside of transactions"
    for name, args in FILE_METHODS:
        with pytest.raises(tolvar2.ProgrammingError,
                           match="^can't use a lobject outside of transactions$"):
            getattr(lo, name)(*args)
    with pytest.raises(tolvar2.ProgrammingError,
                       match="^can't use a lobject outside of transactions$"):
        lo.export("/nonexistent")
    assert lo.close() is None
    conn.autocommit = False


@pytest.mark.sanitize
def test_closed_connection(dsn, tmp_path):
    c = tolvar2.connect(dsn)
    lo = c.lobject(0, "wb")
    c.close()
    assert lo.closed
    for name, args in FILE_METHODS:
        with pytest.raises(tolvar2.InterfaceError, match="^lobject already closed$"):
            getattr(lo, name)(*args)
    assert lo.close() is None
    for call in (lo.unlink, lambda: lo.export(str(tmp_path / "x")), c.lobject,
                 lambda: lobject(c)):
        with pytest.raises(tolvar2.InterfaceError, match="^connection already closed$"):
            call()
    assert "closed: 1" in repr(lo)


@pytest.mark.sanitize
def test_asynchronous_connection_refuses(dsn):
    aconn = _tolvar.connection(dsn, async_=1)
    try:
        for call in (aconn.lobject, lambda: lobject(aconn)):
            with pytest.raises(tolvar2.ProgrammingError,
                               match="^lobject cannot be used in asynchronous mode$"):
                call()
    finally:
        aconn.close()


def test_lobject_factory(conn):
    class MyLobject(lobject):
        def __init__(self, *args):
            self.args = args
            super().__init__(*args)

    lo = conn.lobject(0, "wb", lobject_factory=MyLobject)
    assert type(lo) is MyLobject and lo.mode == "wb"
    assert lo.args == (conn, 0, "wb", 0)
    lo2 = conn.lobject(lo.oid, None, 0, None, MyLobject)
    assert lo2.args == (conn, lo.oid, None, 0)
    assert type(conn.lobject(lobject_factory=None)) is lobject

    calls = []

    def not_a_lobject(*args):
        calls.append(args)
        return object()

    with pytest.raises(TypeError) as info:
        conn.lobject(lobject_factory=not_a_lobject)
    assert str(info.value) == "lobject factory must be subclass of tolvar2.extensions.lobject"
    with pytest.raises(TypeError):
        conn.lobject(new_file="f", lobject_factory=not_a_lobject)
    assert calls == [(conn, 0, None, 0), (conn, 0, None, 0, "f")]


@pytest.mark.sanitize
def test_uninitialised_lobject_is_safe(tmp_path):
    lo = lobject.__new__(lobject)
    assert lo.closed and lo.oid == 0 and lo.mode is None
    assert "closed: 1" in repr(lo) and str(lo) == repr(lo)
    for name, args in FILE_METHODS:
        with pytest.raises(tolvar2.InterfaceError, match="^lobject already closed$"):
            getattr(lo, name)(*args)
    assert lo.close() is None
    for call in (lo.unlink, lambda: lo.export(str(tmp_path / "x"))):
        with pytest.raises(tolvar2.InterfaceError, match="^the lobject is not initialised$"):
            call()
    del lo
    gc.collect()


@pytest.mark.sanitize
def test_constructor_misuse(conn):
    with pytest.raises(TypeError):
        lobject("not a connection")
    with pytest.raises(tolvar2.InterfaceError, match="connection already closed"):
        lobject(_tolvar.connection.__new__(_tolvar.connection))
    lo = lobject(conn, 0, "wb")
    with pytest.raises(tolvar2.InterfaceError, match="already initialised"):
        lo.__init__(conn, 0, "rb")
    assert lo.mode == "wb" and lo.write(b"still works") == 11


@pytest.mark.sanitize
def test_broken_connection(dsn, svcconn):
    c = tolvar2.connect(dsn)
    lo = c.lobject(0, "wb")
    pid = c.get_backend_pid()
    svcconn.autocommit = True
    svcconn.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
    with pytest.raises(tolvar2.OperationalError):
        lo.write(b"x" * 10)
    assert c.closed == 2 and lo.closed
    with pytest.raises(tolvar2.InterfaceError, match="lobject already closed"):
        lo.tell()
    c.close()


def test_deallocation_closes_the_descriptor(conn):
    # The server numbers descriptors from 0 and its SQL functions share them.
    cur = conn.cursor()
    lo = conn.lobject(0, "wb")
    lo.write(b"abc")
    cur.execute("SELECT lo_tell64(0)")
    assert cur.fetchone() == (3,)
    del lo
    gc.collect()
    with pytest.raises(errors.UndefinedObject, match="invalid large-object descriptor: 0"):
        cur.execute("SELECT lo_tell64(0)")
    conn.rollback()


@pytest.mark.sanitize
def test_collected_while_the_connection_is_busy_does_not_deadlock(dsn):
    # A notices object that runs the cyclic collector while the connection
    # delivers notices with its lock held: a large object freed there must
    # not wait for that very lock.
    script = textwrap.dedent("""
        import gc, sys, tolvar2
        from tolvar2.extensions import lobject

        class Cyclic(lobject):
            pass

        class Collecting(list):
            def append(self, item):
                super().append(item)
                gc.collect()

        gc.disable()  # the cycle must still be there when the notice arrives
        conn = tolvar2.connect(sys.argv[1])
        conn.notices = Collecting()
        lo = Cyclic(conn, 0, "wb")
        lo.me = lo
        del lo
        conn.cursor().execute("DO $$ BEGIN RAISE NOTICE 'hello'; END $$")
        conn.rollback()
        print("survived", len(conn.notices))
    """)
    res = subprocess.run([sys.executable, "-c", script, dsn], capture_output=True, text=True,
                         timeout=30)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "survived 1"


def test_signatures_and_docs():
    assert str(inspect.signature(_tolvar.connection.lobject)) == (
        "(self, /, oid=0, mode=None, new_oid=0, new_file=None, lobject_factory=None)")
    assert _tolvar.connection.lobject.__doc__.startswith(
        "lobject(oid=0, mode=0, new_oid=0, new_file=None,\n"
        "       lobject_factory=extensions.lobject) -- new lobject")
    assert str(inspect.signature(lobject.read)) == "(self, size=-1, /)"
    assert str(inspect.signature(lobject.seek)) == "(self, offset, whence=0, /)"
    assert str(inspect.signature(lobject)) == (
        "(conn, oid=0, mode=None, new_oid=0, new_file=None)")
    assert lobject.__doc__.startswith("A database large object.")
    assert lobject.__name__ == "lobject" and lobject.__module__ == "tolvar2.extensions"
