"""Network addresses: register_ipaddress, Inet and register_inet."""

import ipaddress as ip

import pytest

import tolvar2
from tolvar2 import extensions, extras

VALUES = [
    ip.ip_interface("192.168.0.1/24"), ip.ip_interface("10.1.2.3/32"),
    ip.ip_interface("2001:db8::1/64"), ip.ip_interface("::1/128"),
]
NETWORKS = [ip.ip_network("10.0.0.0/8"), ip.ip_network("2001:db8::/32")]
ADDRESSES = [ip.ip_address("1.2.3.4"), ip.ip_address("fe80::1")]


@pytest.fixture
def cur(conn):
    conn.autocommit = True
    extras.register_ipaddress(conn)
    c = conn.cursor()
    yield c
    c.close()


@pytest.mark.parametrize("value", VALUES)
def test_interfaces_round_trip(cur, value):
    cur.execute("SELECT %s, host(%s), masklen(%s), %s", (value, value, value, [value, None]))
    assert cur.fetchone() == (value, str(value.ip), value.network.prefixlen, [value, None])


@pytest.mark.parametrize("value", NETWORKS)
def test_networks_round_trip(cur, value):
    cur.execute("SELECT %s, pg_typeof(%s)::text, %s", (value, value, [value]))
    assert cur.fetchone() == (value, "cidr", [value])


@pytest.mark.parametrize("value", ADDRESSES)
def test_addresses_go_as_inet(cur, value):
    cur.execute("SELECT %s, pg_typeof(%s)::text", (value, value))
    assert cur.fetchone() == (ip.ip_interface(value), "inet")


def test_server_values_and_arrays(cur):
    cur.execute("SELECT '10.0.0.1'::inet, '10.0.0.0/16'::cidr, NULL::inet, "
                "'{10.0.0.1/8,NULL}'::inet[], '{::/0}'::cidr[]")
    assert cur.fetchone() == (ip.ip_interface("10.0.0.1/32"), ip.ip_network("10.0.0.0/16"), None,
                              [ip.ip_interface("10.0.0.1/8"), None], [ip.ip_network("::/0")])


def test_only_registered_connection_converts(dsn):
    other = tolvar2.connect(dsn)
    try:
        c = other.cursor()
        c.execute("SELECT '10.0.0.1'::inet")
        assert c.fetchone()[0] == "10.0.0.1"
    finally:
        other.close()


def test_inet_wrapper(conn):
    extras.register_inet(conn_or_curs=conn)
    cur = conn.cursor()
    cur.execute("SELECT %s, ARRAY[%s]", (extras.Inet("10.0.0.1/8"), extras.Inet("::1")))
    a, arr = cur.fetchone()
    assert a == extras.Inet("10.0.0.1/8") and arr == [extras.Inet("::1")]
    assert repr(a) == "Inet('10.0.0.1/8')" and str(a) == "10.0.0.1/8"
    assert extensions.adapt(extras.Inet("1.2.3.4")).getquoted() == b"'1.2.3.4'::inet"
    with pytest.raises(tolvar2.DataError):
        cur.execute("SELECT %s", (extras.Inet("not an address"),))


@pytest.mark.sanitize
@pytest.mark.parametrize("oid, text", [
    (869, "not an address"), (869, ""), (650, "10.0.0.1/8"), (650, "300.0.0.0/8"),
    (869, "1.2.3.4/99"), (1041, "{1.2.3.4/99}"),
])
def test_malformed_addresses_raise_data_error(cur, oid, text):
    with pytest.raises(tolvar2.DataError, match="malformed"):
        cur.cast(oid, text)
