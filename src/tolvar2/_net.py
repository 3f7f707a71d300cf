"""Network addresses: the inet and cidr types as ipaddress objects.

:func:`register_ipaddress` maps inet to ipaddress interface objects and
cidr to network objects (and their arrays to lists of them), and adapts
every ipaddress type. The older :class:`Inet` wrapper and
:func:`register_inet` are kept for the applications that use them.
"""

import ipaddress

from tolvar2 import _tolvar
from tolvar2._tolvar import new_array_type, new_type, register_type
from tolvar2._typeutil import oid_tuple, publish_in, quoted, QuotesItself, register_adapter

INET_OID = 869
INETARRAY_OID = 1041
CIDR_OID = 650
CIDRARRAY_OID = 651


class Inet(QuotesItself):
    """Wraps an address given as a string, to pass it as an inet value.

    Values fetched through the typecaster of :func:`register_inet` are
    Inet objects whose `addr` is the server's text.
    """

    def __init__(self, addr):
        self.addr = addr
        self._conn = None

    def __repr__(self):
        return f"{self.__class__.__name__}({self.addr!r})"

    def __eq__(self, other):
        if isinstance(other, Inet):
            return self.addr == other.addr
        return NotImplemented

    def __hash__(self):
        return hash(self.addr)

    def prepare(self, conn):
        """Quote for `conn`."""
        self._conn = conn

    def getquoted(self):
        """The literal: the quoted address followed by ``::inet``."""
        return quoted(self.addr, self._conn) + b"::inet"

    def __str__(self):
        return str(self.addr)


def register_inet(oid=None, conn_or_curs=None):
    """Make inet values (and inet[]) come back as :class:`Inet` objects.

    Prefer :func:`register_ipaddress`. `oid` is the inet OID or a pair
    (inet OID, inet[] OID); registered on `conn_or_curs`, globally when it
    is None. Returns the inet typecaster. Nothing is checked against the
    server here; registering on something that is neither a connection nor
    a cursor raises TypeError.
    """
    if not oid:
        oid1, oid2 = (INET_OID,), (INETARRAY_OID,)
    elif isinstance(oid, (list, tuple)):
        oid1, oid2 = oid_tuple(oid[0]), oid_tuple(oid[1])
    else:
        oid1, oid2 = oid_tuple(oid), (INETARRAY_OID,)

    caster = new_type(oid1, "INET", lambda data, cursor: None if data is None else Inet(data))
    array = new_array_type(oid2, "INETARRAY", caster)
    register_type(caster, conn_or_curs)
    register_type(array, conn_or_curs)
    return caster


class _AddressAdapter(QuotesItself):
    # Addresses and interfaces go as inet, networks as cidr: with the type
    # spelt out, lists of them become inet[] and cidr[] arrays.
    def __init__(self, obj):
        self._obj = obj

    def getquoted(self):
        cast = b"::cidr" if isinstance(self._obj, ipaddress._BaseNetwork) else b"::inet"
        return b"'" + str(self._obj).encode("ascii") + b"'" + cast


_casters = None


def _ipaddress_casters():
    global _casters
    if _casters is None:
        inet = _tolvar._new_inet_type(
            (INET_OID,), "INET", ipaddress.IPv4Interface, ipaddress.IPv6Interface)
        cidr = _tolvar._new_inet_type(
            (CIDR_OID,), "CIDR", ipaddress.IPv4Network, ipaddress.IPv6Network)
        _casters = (inet, cidr, new_array_type((INETARRAY_OID,), "INETARRAY", inet),
                    new_array_type((CIDRARRAY_OID,), "CIDRARRAY", cidr))
    return _casters


def register_ipaddress(conn_or_curs=None):
    """Map inet and cidr to the objects of the ipaddress module, both ways.

    inet values come back as IPv4Interface/IPv6Interface, cidr values as
    IPv4Network/IPv6Network, their arrays as lists of them; the typecasters
    are registered on `conn_or_curs`, globally when it is None. Every
    ipaddress address, interface and network type is adapted (addresses
    and interfaces as inet, networks as cidr). A value ipaddress cannot
    read raises DataError when fetched.
    """
    for caster in _ipaddress_casters():
        register_type(caster, conn_or_curs)
    for t in (ipaddress.IPv4Address, ipaddress.IPv6Address, ipaddress.IPv4Interface,
              ipaddress.IPv6Interface, ipaddress.IPv4Network, ipaddress.IPv6Network):
        register_adapter(t, _AddressAdapter)


publish_in("tolvar2.extras", Inet, register_inet, register_ipaddress)
