"""uuid: adapting uuid.UUID, register_uuid and the native typecaster."""

import pickle
import uuid

import pytest

import tolvar2
from tolvar2 import extensions, extras

U1 = uuid.UUID("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")
U2 = uuid.UUID("00000000-0000-0000-0000-000000000000")
U3 = uuid.UUID("ffffffff-ffff-ffff-ffff-ffffffffffff")


@pytest.fixture
def cur(conn):
    conn.autocommit = True
    c = conn.cursor()
    yield c
    c.close()


def test_defaults_without_register_uuid(cur):
    # uuid values stay text until register_uuid(); arrays are lists of it.
    cur.execute("SELECT %s, %s, %s::text", (U1, [U1, None, U2], U3))
    assert cur.fetchone() == (str(U1), [str(U1), None, str(U2)], str(U3))
    assert extensions.adapt(U1).getquoted() == b"'%s'::uuid" % str(U1).encode()
    assert str(extras.UUID_adapter(U1)) == f"'{U1}'::uuid"


def test_register_uuid_on_connection(conn, dsn):
    conn.autocommit = True
    caster = extras.register_uuid(conn_or_curs=conn)
    assert (caster.name, caster.values) == ("UUID", (2950,))
    cur = conn.cursor()
    cur.execute("SELECT %s, %s, NULL::uuid, '{}'::uuid[], %s::uuid",
                (U1, [U1, None, U3], "A0EEBC999C0B4EF8BB6D6BB9BD380A11"))
    row = cur.fetchone()
    assert row == (U1, [U1, None, U3], None, [], U1)
    assert type(row[0]) is uuid.UUID and row[0].is_safe is uuid.SafeUUID.unknown
    other = tolvar2.connect(dsn)
    try:
        c = other.cursor()
        c.execute("SELECT %s", (U1,))
        assert c.fetchone()[0] == str(U1)
    finally:
        other.close()


def test_fetched_uuids_behave_as_uuids(conn):
    extras.register_uuid(conn_or_curs=conn)
    cur = conn.cursor()
    cur.execute("SELECT md5(i::text)::uuid FROM generate_series(1, 500) AS i")
    got = [r[0] for r in cur.fetchall()]
    cur.execute("SELECT md5(i::text) FROM generate_series(1, 500) AS i")
    assert got == [uuid.UUID(r[0]) for r in cur.fetchall()]
    u = got[0]
    assert hash(u) == hash(uuid.UUID(str(u))) and u.version == uuid.UUID(str(u)).version
    assert pickle.loads(pickle.dumps(u)) == u and repr(u) == f"UUID('{u}')"
    with pytest.raises(TypeError, match="immutable"):
        u.int = 1


def test_register_uuid_with_oids_on_cursor(conn):
    cur = conn.cursor()
    extras.register_uuid(oids=(2950, 2951), conn_or_curs=cur)
    cur.execute("SELECT %s, ARRAY[%s]", (U2, U3))
    assert cur.fetchone() == (U2, [U3])
    c2 = conn.cursor()
    c2.execute("SELECT %s", (U2,))
    assert c2.fetchone()[0] == str(U2)


@pytest.mark.sanitize
@pytest.mark.parametrize("text", [
    "", "a0eebc99", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111",
    "a0eebc99x9c0b-4ef8-bb6d-6bb9bd380a11", "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
    "a0eebc999c0b4ef8bb6d6bb9bd380a1\xff", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
    "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a\x00",
])
def test_malformed_uuid_raises_data_error(conn, text):
    cur = conn.cursor()
    extras.register_uuid(conn_or_curs=cur)
    with pytest.raises(tolvar2.DataError, match="malformed uuid"):
        cur.cast(2950, text)
    with pytest.raises(tolvar2.DataError, match="malformed uuid"):
        cur.cast(2951, '{"%s"}' % text.replace("\\", "\\\\").replace('"', '\\"'))
