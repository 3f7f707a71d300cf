// ConnectionInfo: libpq's status functions for one connection, read live.
#include "connection/connection.hpp"

using tv::ref;

namespace {

// Holds one strong reference to the connection, taken in info_init and released in info_dealloc.
// It stays null until __init__ has run, which is why every getter and method goes through
// info_conn first.
struct connInfoObject {
    PyObject_HEAD
    connectionObject* conn;
};

// The connection behind `o`, or null with InterfaceError when the object
// was allocated without running __init__ (there is nothing to ask then).
connectionObject* info_conn(PyObject* o)
{
    connectionObject* conn = reinterpret_cast<connInfoObject*>(o)->conn;
    if (!conn) raise_uninitialised(o);
    return conn;
}

// tp_alloc zero-fills the new object, so conn starts null and a ConnectionInfo made by __new__
// alone is caught by info_conn.
PyObject* info_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

int info_init(PyObject* o, PyObject* args, PyObject*)
{
    PyObject* conn = nullptr;
    // Exactly one positional argument is accepted; keyword arguments are not parsed at all.
    if (!PyArg_ParseTuple(args, "O", &conn)) return -1;
    // PyObject_TypeCheck also admits subclasses of the connection type.
    if (!PyObject_TypeCheck(conn, &connectionType)) {
        PyErr_SetString(PyExc_TypeError, "The argument must be a tolvar2 connection");
        return -1;
    }
    // Py_NewRef takes the strong reference that info_dealloc later clears.
    tv::set_slot(reinterpret_cast<connInfoObject*>(o)->conn, Py_NewRef(conn));
    return 0;
}

void info_dealloc(PyObject* o)
{
    // Py_CLEAR tolerates the null conn of an object whose __init__ never ran.
    Py_CLEAR(reinterpret_cast<connInfoObject*>(o)->conn);
    Py_TYPE(o)->tp_free(o);
}

// Getters over libpq's status functions, read live. libpq answers for a
// closed connection's null handle too (null texts, CONNECTION_BAD, -1).
template <auto F>
PyObject* text_getter(PyObject* o, void*)
{
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    return conn_decode_message(conn, F(conn->pgconn));
}

// Each instantiation is a separate getter bound to one libpq function, such as
// int_getter<PQstatus> for status. Enum results come out as plain ints, widened to long first.
template <auto F>
PyObject* int_getter(PyObject* o, void*)
{
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    return PyLong_FromLong(static_cast<long>(F(conn->pgconn)));
}

// PyBool_FromLong maps any nonzero libpq answer to True and zero to False.
template <auto F>
PyObject* bool_getter(PyObject* o, void*)
{
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    return PyBool_FromLong(F(conn->pgconn));
}

PyObject* info_port(PyObject* o, void*)
{
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    const char* port = PQport(conn->pgconn);
    // Both a null and an empty port string give None rather than a failed int conversion.
    if (!port || !*port) Py_RETURN_NONE;
    // The port text is parsed as base 10, so "5432" becomes 5432. Text that is not a decimal
    // number makes PyLong_FromString raise ValueError.
    return PyLong_FromString(port, nullptr, 10);
}

PyObject* info_dsn_parameters(PyObject* o, void*)
{
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    // Unlike the other getters, this one refuses a connection that conn_check_open rejects and
    // returns null with its exception, instead of asking libpq about a closed handle.
    if (!conn_check_open(conn)) return nullptr;
    // conninfo_ptr owns the options array that libpq allocates. A null array is reported as
    // running out of memory.
    tv::conninfo_ptr options(PQconninfo(conn->pgconn));
    if (!options) return PyErr_NoMemory();
    return dict_from_conninfo_options(options.get(), false);
}

PyObject* info_error_message(PyObject* o, void*)
{
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    const char* msg = PQerrorMessage(conn->pgconn);
    // Before any error has happened libpq's message is empty, and that gives None, not an empty
    // str.
    if (!msg || !*msg) Py_RETURN_NONE;
    return conn_decode_message(conn, msg);
}

PyObject* info_ssl_attribute_names(PyObject* o, void*)
{
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    const char* const* names = PQsslAttributeNames(conn->pgconn);
    ref list = ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Both a null array and the terminating null pointer end the loop, so a connection without SSL
    // attributes yields an empty list.
    for (; names && *names; ++names) {
        ref name = ref::steal(conn_decode_message(conn, *names));
        // On failure the early return lets `list` drop the partial list, and the decode or append
        // exception propagates.
        if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
    }
    return list.release();
}

// The two methods: a libpq lookup by name.
template <auto F>
PyObject* lookup_method(PyObject* o, PyObject* args, PyObject* kwargs)
{
    // The name may be given by position or as a keyword. The "s" format demands a str without
    // embedded NUL characters.
    static const char* kwlist[] = {"name", nullptr};
    const char* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", const_cast<char**>(kwlist), &name))
        return nullptr;
    // The arguments are parsed before the initialisation check, so bad arguments raise TypeError
    // even on an uninitialised object.
    connectionObject* conn = info_conn(o);
    if (!conn) return nullptr;
    return conn_decode_message(conn, F(conn->pgconn, name));
}

// Each entry instantiates lookup_method with a libpq function taking the handle and a name.
PyMethodDef info_methods[] = {
    {"ssl_attribute", TV_METH(&lookup_method<PQsslAttribute>), METH_VARARGS | METH_KEYWORDS,
     "ssl_attribute($self, /, name)\n--\n\n"
     "Returns SSL-related information about the connection."},
    {"parameter_status", TV_METH(&lookup_method<PQparameterStatus>), METH_VARARGS | METH_KEYWORDS,
     "parameter_status($self, /, name)\n--\n\n"
     "Looks up a current parameter setting of the server."},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute is read-only, since no setter is given, and each read goes to libpq at access
// time, so values follow the connection's current state.
PyGetSetDef info_getsets[] = {
    {"dbname", text_getter<PQdb>, nullptr, "The database name of the connection.", nullptr},
    {"user", text_getter<PQuser>, nullptr, "The user name of the connection.", nullptr},
    {"password", text_getter<PQpass>, nullptr, "The password of the connection.", nullptr},
    {"host", text_getter<PQhost>, nullptr, "The server host name of the connection.", nullptr},
    {"port", info_port, nullptr, "The port of the connection.", nullptr},
    {"options", text_getter<PQoptions>, nullptr,
     "The command-line options passed in the connection request.", nullptr},
    {"dsn_parameters", info_dsn_parameters, nullptr, "The effective connection parameters.",
     nullptr},
    {"status", int_getter<PQstatus>, nullptr, "The status of the connection.", nullptr},
    {"transaction_status", int_getter<PQtransactionStatus>, nullptr,
     "The current in-transaction status of the connection.", nullptr},
    {"protocol_version", int_getter<PQprotocolVersion>, nullptr,
     "The frontend/backend protocol being used.", nullptr},
    {"server_version", int_getter<PQserverVersion>, nullptr,
     "Returns an integer representing the server version.", nullptr},
    {"error_message", info_error_message, nullptr,
     "The error message most recently generated by an operation on the connection.", nullptr},
    {"socket", int_getter<PQsocket>, nullptr,
     "The file descriptor number of the connection socket to the server.", nullptr},
    {"backend_pid", int_getter<PQbackendPID>, nullptr,
     "The process ID (PID) of the backend process you connected to.", nullptr},
    {"used_password", bool_getter<PQconnectionUsedPassword>, nullptr,
     "The connection authentication method used a password.", nullptr},
    {"needs_password", bool_getter<PQconnectionNeedsPassword>, nullptr,
     "The connection authentication method required a password, but none was available.",
     nullptr},
    {"ssl_in_use", bool_getter<PQsslInUse>, nullptr,
     "`!True` if the connection uses SSL, `!False` if not.", nullptr},
    {"ssl_attribute_names", info_ssl_attribute_names, nullptr,
     "The list of the SSL attribute names available.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// BASETYPE lets Python code subclass ConnectionInfo. The split tp_new and tp_init is what makes an
// uninitialised instance possible.
PyTypeObject connectionInfoType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.ConnectionInfo",
    .tp_basicsize = sizeof(connInfoObject),
    .tp_dealloc = info_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ConnectionInfo(connection, /)\n--\n\n"
              "Details about the native PostgreSQL database connection.\n\n"
              "This class exposes several informative attributes about the\n"
              "connection, wrapping libpq's status functions. The objects are\n"
              "returned by the ``info`` attribute of the connection.\n\n"
              "See https://www.postgresql.org/docs/current/libpq-status.html",
    .tp_methods = info_methods,
    .tp_getset = info_getsets,
    .tp_init = info_init,
    .tp_new = info_new,
};
