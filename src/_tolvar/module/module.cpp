// Module initialisation and the method table.
#include "adapt/adapt.hpp"
#include "connection/connection.hpp"
#include "connection/xid.hpp"
#include "cursor/cursor.hpp"
#include "lobject/lobject.hpp"
#include "module/module.hpp"
#include "replication/replication.hpp"
#include "typecast/typecast.hpp"
#include "typecast/valuetypes.hpp"

using tv::ref;

// Process-wide b"NULL" bytes object, created once in module_init before the module object exists
// and never released afterwards.
PyObject* null_literal = nullptr;

namespace {

// Entries with keyword signatures go through TV_METH so that the table's PyCFunction slot accepts
// them. A docstring opening with "name(...)\n--\n\n" gives CPython the text signature that inspect
// reports. The all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"_connect", TV_METH(tolvar_connect), METH_VARARGS | METH_KEYWORDS,
     "_connect($module, /, dsn, connection_factory=None, async_=0)\n--\n\n"
     "_connect(dsn, [connection_factory], [async]) -- New database connection."},
    {"parse_dsn", TV_METH(tolvar_parse_dsn), METH_VARARGS | METH_KEYWORDS,
     "parse_dsn($module, /, dsn)\n--\n\n"
     "parse_dsn(dsn) -> dict -- parse a connection string into parameters"},
    {"quote_ident", TV_METH(tolvar_quote_ident), METH_VARARGS | METH_KEYWORDS,
     "quote_ident($module, /, ident, scope)\n--\n\n"
     "quote_ident(str, conn_or_curs) -> str -- wrapper around PQescapeIdentifier\n\n"
     "The name (str, or bytes taken as they are) is encoded by the client encoding\n"
     "of the connection, as the query it goes into will be. Raises\n"
     "UnicodeEncodeError for a name that encoding cannot hold, ValueError for a NUL,\n"
     "InterfaceError on a closed connection."},
    {"adapt", tolvar_adapt, METH_VARARGS, tolvar_adapt_doc},
    {"register_type", tolvar_register_type, METH_VARARGS, tolvar_register_type_doc},
    {"new_type", TV_METH(tolvar_new_type), METH_VARARGS | METH_KEYWORDS, tolvar_new_type_doc},
    {"new_array_type", TV_METH(tolvar_new_array_type), METH_VARARGS | METH_KEYWORDS,
     tolvar_new_array_type_doc},
    {"libpq_version", tolvar_libpq_version, METH_NOARGS,
     "libpq_version($module, /)\n--\n\n"
     "Query actual libpq version loaded."},
    {"Date", tolvar_Date, METH_VARARGS,
     "Date($module, year, month, day, /)\n--\n\n"
     "Date(year, month, day) -> new date"},
    {"Time", tolvar_Time, METH_VARARGS,
     "Time($module, hour, minutes, seconds, tzinfo=None, /)\n--\n\n"
     "Time(hour, minutes, seconds, tzinfo=None) -> new time"},
    {"Timestamp", tolvar_Timestamp, METH_VARARGS,
     "Timestamp($module, year, month, day, hour=0, minutes=0, seconds=0, tzinfo=None, /)\n--\n\n"
     "Timestamp(year, month, day, hour, minutes, seconds, tzinfo=None) -> new timestamp"},
    {"DateFromTicks", tolvar_DateFromTicks, METH_VARARGS,
     "DateFromTicks($module, ticks, /)\n--\n\n"
     "DateFromTicks(ticks) -> new date"},
    {"TimeFromTicks", tolvar_TimeFromTicks, METH_VARARGS,
     "TimeFromTicks($module, ticks, /)\n--\n\n"
     "TimeFromTicks(ticks) -> new time"},
    {"TimestampFromTicks", tolvar_TimestampFromTicks, METH_VARARGS,
     "TimestampFromTicks($module, ticks, /)\n--\n\nTimestampFromTicks(ticks) -> new timestamp"},
    {"DateFromPy", tolvar_DateFromPy, METH_VARARGS,
     "DateFromPy($module, date, /)\n--\n\n"
     "DateFromPy(datetime.date) -> new wrapper"},
    {"TimeFromPy", tolvar_TimeFromPy, METH_VARARGS,
     "TimeFromPy($module, time, /)\n--\n\n"
     "TimeFromPy(datetime.time) -> new wrapper"},
    {"TimestampFromPy", tolvar_TimestampFromPy, METH_VARARGS,
     "TimestampFromPy($module, datetime, /)\n--\n\n"
     "TimestampFromPy(datetime.datetime) -> new wrapper"},
    {"IntervalFromPy", tolvar_IntervalFromPy, METH_VARARGS,
     "IntervalFromPy($module, interval, /)\n--\n\n"
     "IntervalFromPy(datetime.timedelta) -> new wrapper"},
    {"set_wait_callback", tolvar_set_wait_callback, METH_O, tolvar_set_wait_callback_doc},
    {"get_wait_callback", tolvar_get_wait_callback, METH_NOARGS, tolvar_get_wait_callback_doc},
    {"encrypt_password", TV_METH(tolvar_encrypt_password), METH_VARARGS | METH_KEYWORDS,
     "encrypt_password($module, /, password, user, scope=None, algorithm=None)\n--\n\n"
     "encrypt_password(password, user, [scope], [algorithm]) -- Prepares the encrypted form "
     "of a PostgreSQL password."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in process globals rather than
// per-module storage, so it cannot be re-created per sub-interpreter.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_tolvar",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = module_methods,
};

// Pairs the attribute name a type is published under with its statically defined type object.
struct exported_type {
    const char* name;
    PyTypeObject* type;
};

// Types published on the module, in this order.
const exported_type exported_types[] = {
    {"connection", &connectionType},
    {"cursor", &cursorType},
    {"ReplicationConnection", &replicationConnectionType},
    {"ReplicationCursor", &replicationCursorType},
    {"ReplicationMessage", &replicationMessageType},
    {"ISQLQuote", &isqlquoteType},
    {"Column", &columnType},
    {"Notify", &notifyType},
    {"Xid", &xidType},
    {"ConnectionInfo", &connectionInfoType},
    {"Diagnostics", &diagnosticsType},
    {"AsIs", &asisType},
    {"Binary", &binaryType},
    {"Boolean", &pbooleanType},
    {"Decimal", &pdecimalType},
    {"Int", &pintType},
    {"Float", &pfloatType},
    {"List", &listType},
    {"QuotedString", &qstringType},
    {"lobject", &lobjectType},
};

// Each step returns -1 as soon as CPython fails to add a constant, leaving the exception set for
// module_init to pass on.
int add_constants(PyObject* m)
{
    if (PyModule_AddStringConstant(m, "__version__", TOLVAR_VERSION) < 0) return -1;
    if (PyModule_AddStringConstant(m, "__doc__", "tolvar2 PostgreSQL driver") < 0) return -1;
    if (PyModule_AddIntConstant(m, "__libpq_version__", TOLVAR_LIBPQ_BUILD_VERSION) < 0)
        return -1;
    if (PyModule_AddStringConstant(m, "apilevel", "2.0") < 0) return -1;
    // DB-API level 2: threads may share the module and its connections but not cursors.
    if (PyModule_AddIntConstant(m, "threadsafety", 2) < 0) return -1;
    // DB-API parameter style: placeholders are written as %(name)s or %s.
    if (PyModule_AddStringConstant(m, "paramstyle", "pyformat") < 0) return -1;
    if (PyModule_AddIntConstant(m, "REPLICATION_PHYSICAL", 12345678) < 0) return -1;
    if (PyModule_AddIntConstant(m, "REPLICATION_LOGICAL", 87654321) < 0) return -1;
    return 0;
}

// Readies and publishes every entry of exported_types in table order, stopping at the first
// failure.
int add_types(PyObject* m)
{
    for (const auto& t : exported_types) {
        // The metatype is set explicitly before readying, so it never depends on how the static
        // object's header was initialised.
        Py_SET_TYPE(t.type, &PyType_Type);
        if (PyType_Ready(t.type) < 0) return -1;
        // The module takes its own reference, leaving the static type object's count as it was.
        if (PyModule_AddObjectRef(m, t.name, reinterpret_cast<PyObject*>(t.type)) < 0)
            return -1;
    }
    return 0;
}

// Sets up the datetime capsule first, since the replication types and the datetime wrapper types
// set up after it use it.
int datetime_init()
{
    // Each user of the datetime capsule keeps its own pointer to it.
    if (pydatetime_capsule_setup() < 0) return -1;
    if (replication_cursor_datetime_setup() < 0) return -1;
    if (replication_message_datetime_setup() < 0) return -1;
    return pydatetime_type_setup();
}

// Builds the module in a fixed sequence that stops at the first failing step. Whatever earlier
// steps created outside the module, such as null_literal or readied types, stays alive.
PyObject* module_init()
{
    // Only whether the variable is present counts, not its value.
    if (std::getenv("TOLVAR_DEBUG")) tolvar_debug_enabled = 1;
    debug_trace("tolvarmodule: initializing tolvar %s\n", TOLVAR_VERSION);
    debug_trace("tolvarmodule: configuring libpq libcrypto callbacks\n");

    // With the interpreter's ssl module around, OpenSSL is already set up:
    // let libpq initialise SSL but leave libcrypto alone.
    if (ref ssl = ref::steal(PyImport_ImportModule("ssl"))) PQinitOpenSSL(1, 0);
    else PyErr_Clear();

    // The typecaster, chunk and error types are readied before the module is created, but none of
    // them is published by add_types.
    Py_SET_TYPE(&typecastType, &PyType_Type);
    if (PyType_Ready(&typecastType) < 0) return nullptr;
    if (chunk_type_setup() < 0) return nullptr;
    if (error_type_setup() < 0) return nullptr;

    // Allocated before the module exists, so the typecasters and adapters set up later can rely on
    // it.
    if (!(null_literal = PyBytes_FromString("NULL"))) return nullptr;

    // Held in a ref, so every early return below drops the half-built module instead of leaking
    // it.
    ref m = ref::steal(PyModule_Create2(&module_def, 1013));
    if (!m) return nullptr;
    // Constants and types go on the module first, because the steps after them receive the module
    // and build on what is already there.
    if (add_constants(m.get()) < 0) return nullptr;
    if (add_types(m.get()) < 0) return nullptr;
    // The datetime capsule is set up after the types are published and before the typecasters and
    // adapters are registered.
    if (datetime_init() < 0) return nullptr;
    if (encodings_init(m.get()) < 0) return nullptr;
    if (typecasters_init(m.get()) < 0) return nullptr;
    if (register_builtin_adapters(m.get()) < 0) return nullptr;
    // Sets up the base exception classes before the per-SQLSTATE errors are set up, in this order.
    if (basic_exceptions_init(m.get()) < 0) return nullptr;
    if (sqlstate_errors_init(m.get()) < 0) return nullptr;
    // Typecasters for the extra PostgreSQL types, each one given the finished module.
    if (typecast_json_setup(m.get()) < 0) return nullptr;
    if (typecast_uuid_setup(m.get()) < 0) return nullptr;
    if (typecast_inet_setup(m.get()) < 0) return nullptr;
    if (typecast_hstore_setup(m.get()) < 0) return nullptr;
    if (typecast_range_setup(m.get()) < 0) return nullptr;
    if (typecast_composite_setup(m.get()) < 0) return nullptr;

    debug_trace("tolvarmodule: module initialization complete\n");
    // Ownership of the module passes to the import machinery, so the ref must not drop it.
    return m.release();
}

}  // namespace

// The import system looks up the symbol PyInit_ followed by the module name "_tolvar". TV_EXPORT
// keeps that symbol unmangled and visible.
TV_EXPORT PyObject* PyInit__tolvar(void)
{
    return module_init();
}
