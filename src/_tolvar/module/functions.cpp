// Module-level functions: connection strings, versions, passwords.
#include "cursor/cursor.hpp"
#include "module/module.hpp"

using tv::ref;

namespace {

// The connection a `scope` argument stands for: None gives no connection.
// Returns false with TypeError set for anything that is not a scope.
bool connection_from_scope(PyObject* scope, connectionObject** out, const char* message)
{
    *out = nullptr;
    // A missing or None scope succeeds with *out left null, so each caller must decide for itself
    // whether a null connection is acceptable.
    if (!scope || scope == Py_None) return true;
    // PyObject_TypeCheck also accepts subclasses, and a cursor resolves to the connection it
    // holds.
    if (PyObject_TypeCheck(scope, &cursorType)) {
        *out = reinterpret_cast<cursorObject*>(scope)->connection;
        return true;
    }
    if (PyObject_TypeCheck(scope, &connectionType)) {
        *out = reinterpret_cast<connectionObject*>(scope);
        return true;
    }
    // The message comes from the caller, so each entry point can word the TypeError for its own
    // argument.
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

}  // namespace

PyObject* tolvar_connect(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"dsn", "connection_factory", "async", "async_", nullptr};
    const char* dsn = nullptr;
    PyObject* factory = nullptr;
    int async = 0, async_ = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|Oii", const_cast<char**>(kwlist), &dsn,
                                     &factory, &async, &async_))
        return nullptr;
    // Either keyword sets the flag, and a non-zero async_ overrides async: async=1, async_=0 keeps
    // 1; async=0, async_=2 gives 2.
    if (async_) async = async_;
    if (!factory || factory == Py_None) factory = reinterpret_cast<PyObject*>(&connectionType);
    debug_trace("tolvar_connect: dsn = '%s', async = %d\n", dsn, async);
    // The flag is passed only when set, so a factory that takes just the dsn still works for
    // synchronous connections.
    if (async) return PyObject_CallFunction(factory, "si", dsn, async);
    return PyObject_CallFunction(factory, "s", dsn);
}

PyObject* tolvar_quote_ident(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"ident", "scope", nullptr};
    PyObject *ident = nullptr, *scope = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &ident,
                                     &scope))
        return nullptr;
    connectionObject* conn = nullptr;
    // None is refused here although connection_from_scope accepts it, because quoting needs a
    // connection. The PyErr_Occurred test keeps the TypeError already raised for a wrong type and
    // raises one only for the None case.
    if (scope == Py_None ||
        !connection_from_scope(scope, &conn, "argument 2 must be a connection or a cursor")) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "argument 2 must be a connection or a cursor");
        return nullptr;
    }
    // Encoded and decoded by the client encoding, strictly: the name is
    // meant to go into a query on this connection, byte for byte.
    tv::pqmem_ptr quoted(conn_quote_identifier(conn, ident, "An identifier"));
    if (!quoted) return nullptr;
    return conn_decode_text(conn, quoted.get(), -1);
}

PyObject* tolvar_parse_dsn(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"dsn", nullptr};
    PyObject* dsn = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &dsn))
        return nullptr;
    // as_utf8_bytes steals its argument, hence the new reference; it accepts str or bytes.
    ref bytes = ref::steal(as_utf8_bytes(Py_NewRef(dsn)));
    if (!bytes) return nullptr;

    char* errmsg = nullptr;
    // On failure PQconninfoParse returns null and may hand back a libpq-allocated message, which
    // err frees.
    tv::conninfo_ptr options(PQconninfoParse(PyBytes_AS_STRING(bytes.get()), &errmsg));
    tv::pqmem_ptr err(errmsg);
    // With no message from libpq the failure is not blamed on the dsn text and is raised as
    // OperationalError instead.
    if (!options) {
        if (err) PyErr_Format(ProgrammingError, "invalid dsn: %s", err.get());
        else PyErr_SetString(OperationalError, "PQconninfoParse() failed");
        return nullptr;
    }
    return dict_from_conninfo_options(options.get(), true);
}

PyObject* tolvar_libpq_version(PyObject*, PyObject*)
{
    return PyLong_FromLong(PQlibVersion());
}

PyObject* tolvar_encrypt_password(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"password", "user", "scope", "algorithm", nullptr};
    PyObject *password = nullptr, *user = nullptr, *scope = Py_None, *algorithm = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO", const_cast<char**>(kwlist),
                                     &password, &user, &scope, &algorithm))
        return nullptr;

    connectionObject* conn = nullptr;
    // scope defaults to None, leaving conn null; only algorithms other than "md5" go on to need
    // it.
    if (!connection_from_scope(scope, &conn, "the scope must be a connection or a cursor"))
        return nullptr;

    // Each ref keeps its bytes alive while the raw pointers taken from it are in use.
    ref user_b = ref::steal(as_utf8_bytes(Py_NewRef(user)));
    if (!user_b) return nullptr;
    ref password_b = ref::steal(as_utf8_bytes(Py_NewRef(password)));
    if (!password_b) return nullptr;
    const char* pw = PyBytes_AS_STRING(password_b.get());
    const char* us = PyBytes_AS_STRING(user_b.get());

    ref algorithm_b;
    const char* algo = nullptr;
    if (algorithm != Py_None) {
        algorithm_b = ref::steal(as_utf8_bytes(Py_NewRef(algorithm)));
        if (!algorithm_b) return nullptr;
        algo = PyBytes_AS_STRING(algorithm_b.get());
    }

    tv::pqmem_ptr encrypted;
    // Only an explicit "md5" is encrypted without a connection; an omitted algorithm leaves algo
    // null and goes to PQencryptPasswordConn, which makes the choice from the connection.
    if (algo && std::strcmp(algo, "md5") == 0) {
        encrypted.reset(PQencryptPassword(pw, us));
    } else if (!conn || !conn->pgconn) {
        PyErr_SetString(ProgrammingError,
                        "password encryption (other than 'md5' algorithm) requires a "
                        "connection or cursor");
        return nullptr;
    } else {
        encrypted.reset(PQencryptPasswordConn(conn->pgconn, pw, us, algo));
    }
    if (!encrypted) {
        // A libpq message exists only when a live connection was involved; an md5 failure or an
        // empty message falls back to the generic text.
        const char* msg = conn && conn->pgconn ? PQerrorMessage(conn->pgconn) : nullptr;
        if (!msg || !*msg) msg = "no reason given";
        PyErr_Format(ProgrammingError, "password encryption failed: %s", msg);
        return nullptr;
    }
    return PyUnicode_FromString(encrypted.get());
}
