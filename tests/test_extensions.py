"""What applications import from tolvar2.extensions and tolvar2.extras."""

import inspect

import pytest

from tolvar2 import _tolvar, extensions, extras

CORE_NAMES = [
    "connection", "cursor", "Column", "Notify", "Diagnostics", "ConnectionInfo", "ISQLQuote",
    "AsIs", "Binary", "Boolean", "Float", "Int", "QuotedString", "adapt", "new_type",
    "new_array_type", "register_type", "quote_ident", "parse_dsn", "encrypt_password",
    "libpq_version", "adapters", "string_types", "binary_types", "encodings",
    "set_wait_callback", "get_wait_callback",
]
OWN_NAMES = [
    "register_adapter", "make_dsn", "JSON", "JSONARRAY", "JSONB", "JSONBARRAY", "SQL_IN",
    "NoneAdapter", "Range",
]
CONSTANTS = {
    "ISOLATION_LEVEL_AUTOCOMMIT": 0, "ISOLATION_LEVEL_READ_UNCOMMITTED": 4,
    "ISOLATION_LEVEL_READ_COMMITTED": 1, "ISOLATION_LEVEL_REPEATABLE_READ": 2,
    "ISOLATION_LEVEL_SERIALIZABLE": 3, "ISOLATION_LEVEL_DEFAULT": None,
    "STATUS_SETUP": 0, "STATUS_READY": 1, "STATUS_BEGIN": 2, "STATUS_IN_TRANSACTION": 2,
    "STATUS_PREPARED": 5, "TRANSACTION_STATUS_IDLE": 0, "TRANSACTION_STATUS_ACTIVE": 1,
    "TRANSACTION_STATUS_INTRANS": 2, "TRANSACTION_STATUS_INERROR": 3,
    "TRANSACTION_STATUS_UNKNOWN": 4, "POLL_OK": 0, "POLL_READ": 1, "POLL_WRITE": 2,
    "POLL_ERROR": 3,
}
EXTRAS = [
    "Json", "register_json", "register_default_json", "register_default_jsonb", "UUID_adapter",
    "register_uuid", "Inet", "register_inet", "register_ipaddress", "HstoreAdapter",
    "register_hstore", "Range", "NumericRange", "DateRange", "DateTimeRange", "DateTimeTZRange",
    "RangeAdapter", "NumberRangeAdapter", "RangeCaster", "register_range", "CompositeCaster",
    "register_composite", "wait_select",
]


@pytest.mark.parametrize("name", CORE_NAMES)
def test_core_names_are_the_core_objects(name):
    assert getattr(extensions, name) is getattr(_tolvar, name)
    assert name in extensions.__all__


@pytest.mark.parametrize("name", OWN_NAMES + EXTRAS)
def test_package_names_are_documented(name):
    module = extensions if name in OWN_NAMES else extras
    obj = getattr(module, name)
    if callable(obj) and not isinstance(obj, type(_tolvar.INTEGER)):
        assert inspect.getdoc(obj), name
    if module is extensions:
        assert name in extensions.__all__


def test_every_builtin_typecaster_by_name():
    casters = [n for n in dir(_tolvar) if isinstance(getattr(_tolvar, n), type(_tolvar.INTEGER))]
    assert {"INTEGER", "STRINGARRAY", "PYDATETIMETZ", "UNKNOWN", "INETARRAY"} <= set(casters)
    for name in casters:
        assert getattr(extensions, name) is getattr(_tolvar, name), name


@pytest.mark.parametrize("name, value", CONSTANTS.items())
def test_constants(name, value):
    assert getattr(extensions, name) == value


def test_no_placeholders_for_missing_core_features():
    # Names of features the core does not have are absent, not stand-ins.
    for name in ("Xid", "lobject", "get_wait_callback", "set_wait_callback"):
        assert hasattr(extensions, name) == hasattr(_tolvar, name), name


def test_extras_share_the_extensions_objects():
    assert extras.JSON is extensions.JSON and extras.Range is extensions.Range
    assert extensions.adapters[(tuple, extensions.ISQLQuote)] is extensions.SQL_IN
