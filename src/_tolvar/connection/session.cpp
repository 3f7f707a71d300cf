// Transactions and session characteristics of a connection.
#include "connection/session.hpp"
#include "connection/xid.hpp"
#include "pq/pqpath.hpp"

#include <iterator>
#include <strings.h>

using tv::ref;

// Indexed by the values that parse_tristate returns: a truth value gives index 0 or 1.
TV_EXPORT const char* const srv_state_guc[3] = {"off", "on", "default"};

namespace {

connectionObject* as_conn(PyObject* o) { return reinterpret_cast<connectionObject*>(o); }

// Shared checks for the attribute setters. Deleting the attribute (a null value) is refused. The
// connection must be open and not asynchronous, and its status must be ready, which means no
// transaction is open.
bool check_setter(connectionObject* c, PyObject* value)
{
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete the session characteristics");
        return false;
    }
    if (!conn_check_open(c) || !conn_check_not_async(c, "set_session")) return false;
    if (c->status != conn_status::ready) {
        PyErr_Format(ProgrammingError, "%s cannot be used inside a transaction", "set_session");
        return false;
    }
    return true;
}

// Returns a level or -1 with a Python error set. None gives the default level. Integers must be
// between 1 and 4, and True counts as 1. Any other value is converted to UTF-8 and compared,
// ignoring case, with each name from level 1 up to the default level.
int parse_isolation_level(PyObject* v)
{
    if (v == Py_None) return ISOLATION_LEVEL_DEFAULT;
    if (PyLong_Check(v)) {
        long level = PyLong_AsLong(v);
        if (level == -1 && PyErr_Occurred()) return -1;
        if (level < 1 || level > 4) {
            PyErr_SetString(PyExc_ValueError, "isolation_level must be between 1 and 4");
            return -1;
        }
        return static_cast<int>(level);
    }
    // as_utf8_bytes takes over the reference it is given, which is why the reference is increased
    // first.
    ref bytes = ref::steal(as_utf8_bytes(Py_NewRef(v)));
    if (!bytes) return -1;
    const char* s = PyBytes_AS_STRING(bytes.get());
    for (int level = 1; level <= ISOLATION_LEVEL_DEFAULT; ++level)
        if (strcasecmp(s, isolation_level_names[level]) == 0) return level;
    PyErr_Format(PyExc_ValueError, "bad value for isolation_level: '%s'", s);
    return -1;
}

// Returns -1 with an error set, STATE_DEFAULT, or 0 or 1. Only objects whose exact type is str or
// bytes are treated as text, and the only text accepted is 'default'. Any other object, including
// a str subclass, is judged by its truth value.
int parse_tristate(PyObject* v)
{
    if (v == Py_None) return STATE_DEFAULT;
    if (Py_IS_TYPE(v, &PyUnicode_Type) || Py_IS_TYPE(v, &PyBytes_Type)) {
        ref bytes = ref::steal(as_utf8_bytes(Py_NewRef(v)));
        if (!bytes) return -1;
        if (strcasecmp(PyBytes_AS_STRING(bytes.get()), "default") == 0) return STATE_DEFAULT;
        PyErr_Format(PyExc_ValueError, "the only string accepted is 'default'; got %s",
                     PyBytes_AS_STRING(bytes.get()));
        return -1;
    }
    int truth = PyObject_IsTrue(v);
    return truth < 0 ? -1 : truth;
}

}  // namespace

// An argument of -1 leaves that characteristic unchanged. The arguments are validated first. Then,
// with the lock held and the interpreter released, the server defaults are set. The connection's
// fields are updated only after every SET has succeeded.
int conn_set_session(connectionObject* conn, int autocommit, int isolevel, int readonly,
                     int deferrable)
{
    const int want_autocommit = autocommit != -1 ? autocommit : conn->autocommit;
    // The deferrable setting needs a server_version above 90099. For example, 90105 is accepted
    // and 90014 is refused.
    if (deferrable != -1 && conn->server_version <= 90099) {
        PyErr_SetString(ProgrammingError,
                        "the 'deferrable' setting is only available from PostgreSQL 9.1");
        return -1;
    }
    // On a server_version of 79999 or lower, read uncommitted becomes read committed and
    // repeatable read becomes serializable.
    if (deferrable == -1 && conn->server_version <= 79999) {
        if (isolevel == ISOLATION_LEVEL_READ_UNCOMMITTED) isolevel = ISOLATION_LEVEL_READ_COMMITTED;
        if (isolevel == ISOLATION_LEVEL_REPEATABLE_READ) isolevel = ISOLATION_LEVEL_SERIALIZABLE;
    }

    if (!conn_check_not_copying(conn)) return -1;
    int rv = 0;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        // When the connection is to be in autocommit mode, each requested characteristic is
        // written as a session default. Characteristics passed as -1 are not sent.
        if (want_autocommit) {
            if (isolevel != -1)
                rv = pq_set_guc_locked(conn, "default_transaction_isolation",
                                       isolation_level_names[isolevel], gil);
            if (rv == 0 && readonly != -1)
                rv = pq_set_guc_locked(conn, "default_transaction_read_only",
                                       srv_state_guc[readonly], gil);
            if (rv == 0 && deferrable != -1)
                rv = pq_set_guc_locked(conn, "default_transaction_deferrable",
                                       srv_state_guc[deferrable], gil);
        } else if (conn->autocommit) {
            // Leaving autocommit: undo the session defaults set for it.
            if (conn->isolevel != ISOLATION_LEVEL_DEFAULT)
                rv = pq_set_guc_locked(conn, "default_transaction_isolation", "default", gil);
            if (rv == 0 && conn->readonly != STATE_DEFAULT)
                rv = pq_set_guc_locked(conn, "default_transaction_read_only", "default", gil);
            // The deferrable default is reset only on servers above 90099, matching the version
            // check above.
            if (rv == 0 && conn->server_version > 90099 && conn->deferrable != STATE_DEFAULT)
                rv = pq_set_guc_locked(conn, "default_transaction_deferrable", "default", gil);
        }
        if (rv == 0) {
            // The interpreter is taken back while the lock is still held, so that the
            // notifications and notices produced by the SET commands are delivered.
            gil.reacquire();
            conn_notifies_process(conn);
            conn_notice_process(conn);
            gil.release();
            if (autocommit != -1) conn->autocommit = autocommit;
            if (isolevel != -1) conn->isolevel = isolevel;
            if (readonly != -1) conn->readonly = readonly;
            if (deferrable != -1) conn->deferrable = deferrable;
        }
    }
    // The error is reported only after the lock and the interpreter scope have been left.
    if (rv < 0) {
        pq_complete_error(conn);
        return -1;
    }
    return 0;
}

// The name is normalised first. If it equals the current encoding and encoding_uncoded is false,
// nothing is done. Otherwise any open transaction is aborted, client_encoding is set on the
// server, and finally conn_apply_encoding is called with the name as the caller gave it.
int conn_set_client_encoding(connectionObject* conn, const char* name)
{
    char* norm = nullptr;
    if (clear_encoding_name(name, &norm) < 0) return -1;
    tv::record_text owned(norm);
    if (conn->encoding && !conn->encoding_uncoded && std::strcmp(conn->encoding.get(), norm) == 0)
        return 0;
    // Refuse an encoding we cannot decode before the server switches to it:
    // afterwards the session and our codecs would disagree.
    if (!ref::steal(codec_for_pg_encoding(norm, nullptr))) return -1;

    if (!conn_check_not_copying(conn)) return -1;
    int rv;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        // Aborts any open transaction before the encoding is changed.
        rv = pq_abort_locked(conn, gil);
        if (rv == 0) rv = pq_set_guc_locked(conn, "client_encoding", norm, gil);
        if (rv == 0) {
            gil.reacquire();
            conn_notifies_process(conn);
            conn_notice_process(conn);
            gil.release();
        }
    }
    if (rv < 0) {
        pq_complete_error(conn);
        return -1;
    }
    return conn_apply_encoding(conn, name);
}

// Marks the connection as entered, so a nested with-block on the same connection raises
// ProgrammingError.
PyObject* conn_enter(PyObject* o, PyObject*)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c)) return nullptr;
    if (c->entered) {
        PyErr_SetString(ProgrammingError, "the connection cannot be re-entered recursively");
        return nullptr;
    }
    c->entered = 1;
    return Py_NewRef(o);
}

// The flag is cleared before commit or rollback runs, so a commit that fails still leaves the
// connection free to be entered again. A type of None means the block finished without an
// exception. Returning None lets any exception from the block propagate.
PyObject* conn_exit(PyObject* o, PyObject* args)
{
    PyObject *type, *value, *tb;
    if (!PyArg_ParseTuple(args, "OOO", &type, &value, &tb)) return nullptr;
    as_conn(o)->entered = 0;
    // Through attribute lookup, so subclasses' overrides take part.
    ref rv = ref::steal(PyObject_CallMethod(o, type == Py_None ? "commit" : "rollback", nullptr));
    if (!rv) return nullptr;
    Py_RETURN_NONE;
}

// A keyword argument that is None or missing leaves that characteristic unchanged; it does not
// reset it to the default. For example, set_session(readonly=None) keeps the current readonly
// value.
PyObject* conn_set_session_method(PyObject* o, PyObject* args, PyObject* kwargs)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c) || !conn_check_not_async(c, "set_session")) return nullptr;
    if (c->status != conn_status::ready) {
        PyErr_Format(ProgrammingError, "%s cannot be used inside a transaction", "set_session");
        return nullptr;
    }
    static const char* kwlist[] = {"isolation_level", "readonly", "deferrable", "autocommit",
                                   nullptr};
    PyObject *isolevel = Py_None, *readonly = Py_None, *deferrable = Py_None,
             *autocommit = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO", const_cast<char**>(kwlist),
                                     &isolevel, &readonly, &deferrable, &autocommit))
        return nullptr;
    int iso = -1, ro = -1, df = -1, ac = -1;
    if (isolevel != Py_None && (iso = parse_isolation_level(isolevel)) < 0) return nullptr;
    if (readonly != Py_None && (ro = parse_tristate(readonly)) < 0) return nullptr;
    if (deferrable != Py_None && (df = parse_tristate(deferrable)) < 0) return nullptr;
    if (autocommit != Py_None && (ac = PyObject_IsTrue(autocommit)) < 0) return nullptr;
    if (conn_set_session(c, ac, iso, ro, df) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Level 0 switches autocommit on. Levels 1 to 4 switch it off and set the level, and None switches
// it off with the default level.
PyObject* conn_set_isolation_level(PyObject* o, PyObject* args)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c) || !conn_check_not_async(c, "\"isolation_level\"") ||
        !conn_check_not_prepared(c, "\"isolation_level\"") ||
        !conn_check_no_tpc(c, "set_isolation_level"))
        return nullptr;
    PyObject* pylevel = nullptr;
    if (!PyArg_ParseTuple(args, "O", &pylevel)) return nullptr;
    long level = 1;
    if (pylevel == Py_None) {
        level = ISOLATION_LEVEL_DEFAULT;
    } else if (PyLong_Check(pylevel)) {
        level = PyLong_AsLong(pylevel);
        // The cast to unsigned turns a negative level into a huge number, so -1 and -2 are both
        // rejected. PyErr_Clear replaces an overflow error with the ValueError.
        if ((level == -1 && PyErr_Occurred()) || static_cast<unsigned long>(level) > 4) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "isolation level must be between 0 and 4");
            return nullptr;
        }
    }
    // Rolls back any open transaction before the session is changed.
    if (pq_abort(c) < 0) return nullptr;
    int rv = level == 0 ? conn_set_session(c, 1, -1, -1, -1)
                        : conn_set_session(c, 0, static_cast<int>(level), -1, -1);
    if (rv < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* conn_set_client_encoding_method(PyObject* o, PyObject* args)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c) || !conn_check_not_async(c, "set_client_encoding") ||
        !conn_check_not_prepared(c, "set_client_encoding") ||
        !conn_check_no_tpc(c, "set_client_encoding"))
        return nullptr;
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
    if (conn_set_client_encoding(c, name) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Returns libpq's transaction status as an integer. The connection is not checked for being open.
PyObject* conn_get_transaction_status(PyObject* o, PyObject*)
{
    return PyLong_FromLong(PQtransactionStatus(as_conn(o)->pgconn));
}

// Returns None when the server has not reported the parameter.
PyObject* conn_get_parameter_status(PyObject* o, PyObject* args)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c)) return nullptr;
    const char* param = nullptr;
    if (!PyArg_ParseTuple(args, "s", &param)) return nullptr;
    const char* val = PQparameterStatus(c->pgconn, param);
    if (!val) Py_RETURN_NONE;
    return conn_decode_message(c, val);
}

PyObject* conn_get_dsn_parameters(PyObject* o, PyObject*)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c)) return nullptr;
    tv::conninfo_ptr options(PQconninfo(c->pgconn));
    // If PQconninfo returns null, this is reported as a memory error.
    if (!options) return PyErr_NoMemory();
    return dict_from_conninfo_options(options.get(), false);
}

PyObject* conn_get_backend_pid(PyObject* o, PyObject*)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c)) return nullptr;
    return PyLong_FromLong(PQbackendPID(c->pgconn));
}

// Allowed only while the status is ready or begin. Any other status is reported as a connection
// attempt still under way.
PyObject* conn_cancel(PyObject* o, PyObject*)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c) || !conn_check_not_prepared(c, "cancel")) return nullptr;
    if (c->status != conn_status::ready && c->status != conn_status::begin) {
        PyErr_SetString(OperationalError, "asynchronous connection attempt underway");
        return nullptr;
    }
    // Our own share of the key: a reset() or close() in another thread may
    // replace or drop the connection's while the request is under way.
    const cancel_handle cancel = c->cancel;
    if (!cancel) {
        PyErr_SetString(OperationalError, "no cancellation key");
        return nullptr;
    }
    // Without the lock on purpose, so that it reaches a query another thread
    // runs under it; without the interpreter, since the server may take any
    // time to answer (or never, if it is stuck).
    char errbuf[256];
    int sent;
    {
        tv::without_gil gil;
        sent = PQcancel(cancel.get(), errbuf, sizeof(errbuf));
    }
    if (!sent) {
        PyErr_SetString(OperationalError, errbuf);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* conn_reset(PyObject* o, PyObject*)
{
    connectionObject* c = as_conn(o);
    if (!conn_check_open(c) || !conn_check_not_async(c, "reset")) return nullptr;
    // After the reset, the session is set up again as for a new connection.
    if (pq_reset(c) < 0) return nullptr;
    if (conn_setup_session(c) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* conn_get_autocommit(PyObject* o, void*)
{
    return PyBool_FromLong(as_conn(o)->autocommit);
}

int conn_set_autocommit(PyObject* o, PyObject* value, void*)
{
    connectionObject* c = as_conn(o);
    if (!check_setter(c, value)) return -1;
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    return conn_set_session(c, truth, -1, -1, -1);
}

// The default level reads as None. Any other level reads as its integer.
PyObject* conn_get_isolation_level(PyObject* o, void*)
{
    connectionObject* c = as_conn(o);
    if (c->isolevel == ISOLATION_LEVEL_DEFAULT) Py_RETURN_NONE;
    return PyLong_FromLong(c->isolevel);
}

int conn_set_isolation_level_attr(PyObject* o, PyObject* value, void*)
{
    connectionObject* c = as_conn(o);
    if (!check_setter(c, value)) return -1;
    int level = parse_isolation_level(value);
    if (level < 0) return -1;
    return conn_set_session(c, -1, level, -1, -1);
}

namespace {

// Turns a stored tristate back into False, True or None. Any other stored value raises
// InternalError.
PyObject* tristate_value(int v, const char* what)
{
    switch (v) {
    case STATE_OFF: Py_RETURN_FALSE;
    case STATE_ON: Py_RETURN_TRUE;
    case STATE_DEFAULT: Py_RETURN_NONE;
    default:
        PyErr_Format(InternalError, "bad internal value for %s: %d", what, v);
        return nullptr;
    }
}

}  // namespace

PyObject* conn_get_readonly(PyObject* o, void*)
{
    return tristate_value(as_conn(o)->readonly, "readonly");
}

// Goes through the same checks as the other setters and passes only readonly to conn_set_session.
int conn_set_readonly(PyObject* o, PyObject* value, void*)
{
    connectionObject* c = as_conn(o);
    if (!check_setter(c, value)) return -1;
    int v = parse_tristate(value);
    if (v < 0) return -1;
    return conn_set_session(c, -1, -1, v, -1);
}

PyObject* conn_get_deferrable(PyObject* o, void*)
{
    return tristate_value(as_conn(o)->deferrable, "deferrable");
}

// Same path as the readonly setter, but it changes only the deferrable setting.
int conn_set_deferrable(PyObject* o, PyObject* value, void*)
{
    connectionObject* c = as_conn(o);
    if (!check_setter(c, value)) return -1;
    int v = parse_tristate(value);
    if (v < 0) return -1;
    return conn_set_session(c, -1, -1, -1, v);
}
