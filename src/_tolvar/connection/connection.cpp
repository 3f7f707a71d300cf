// The connection type: one libpq session and everything kept for it.
#include "connection/session.hpp"
#include "connection/xid.hpp"
#include "cursor/cursor.hpp"
#include "lobject/lobject.hpp"
#include "pq/pqpath.hpp"

using tv::ref;

namespace {

// A two-phase transaction ends only through the tpc_* methods.
bool check_no_tpc(connectionObject* self, const char* cmd)
{
    // A non-null tpc_xid marks a two-phase transaction in progress. Callers pass their own command
    // name for the message, e.g. "commit".
    if (self->tpc_xid) {
        PyErr_Format(ProgrammingError, "%s cannot be used during a two-phase transaction", cmd);
        return false;
    }
    return true;
}

// Builds a cursor by calling the factory with the connection and the name only, then sets withhold
// and scrollable as attributes on the result. The factory is the argument; failing that, the
// connection's cursor_factory unless it is unset or None; failing that, the base cursor type.
PyObject* conn_cursor(PyObject* o, PyObject* args, PyObject* kwargs)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    if (!conn_check_open(self)) return nullptr;
    static const char* kwlist[] = {"name", "cursor_factory", "withhold", "scrollable", nullptr};
    PyObject *name = Py_None, *factory = Py_None, *withhold = Py_False, *scrollable = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO", const_cast<char**>(kwlist), &name,
                                     &factory, &withhold, &scrollable))
        return nullptr;
    if (factory == Py_None) {
        factory = (self->cursor_factory && self->cursor_factory != Py_None)
            ? self->cursor_factory : reinterpret_cast<PyObject*>(&cursorType);
    }
    // Only ready, begin and prepared allow cursors. setup, connecting and datestyle are the states
    // of an attempt or set-up still underway.
    if (self->status != conn_status::ready && self->status != conn_status::begin &&
        self->status != conn_status::prepared) {
        PyErr_SetString(OperationalError, "asynchronous connection attempt underway");
        return nullptr;
    }
    // Named cursors are refused only for async connections; synchronous ones accept a name.
    if (name != Py_None && self->async == 1) {
        PyErr_SetString(ProgrammingError, "asynchronous connections cannot produce named cursors");
        return nullptr;
    }
    debug_trace("conn_cursor: new %s cursor for connection at %p\n",
                name == Py_None ? "unnamed" : "named", static_cast<void*>(self));
    ref curs = ref::steal(PyObject_CallFunctionObjArgs(factory, o, name, nullptr));
    if (!curs) return nullptr;
    // The type is checked after the call, so a factory returning something else is only caught
    // here, and curs drops that object on the way out.
    if (!PyObject_TypeCheck(curs.get(), &cursorType)) {
        PyErr_SetString(PyExc_TypeError,
                        "cursor factory must be subclass of tolvar2.extensions.cursor");
        return nullptr;
    }
    // withhold defaults to False and scrollable to None, and both are set even when left at their
    // defaults.
    if (PyObject_SetAttrString(curs.get(), "withhold", withhold) < 0) return nullptr;
    if (PyObject_SetAttrString(curs.get(), "scrollable", scrollable) < 0) return nullptr;
    return curs.release();
}

// Returns None whether or not the connection was open; conn_close does nothing on one already
// closed.
PyObject* conn_close_method(PyObject* o, PyObject*)
{
    conn_close(reinterpret_cast<connectionObject*>(o));
    Py_RETURN_NONE;
}

PyObject* conn_commit(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    // Each check sets its own exception, and the chain stops at the first failure. commit and
    // rollback are refused for async connections and during a two-phase transaction.
    if (!conn_check_open(self) || !conn_check_not_async(self, "commit") || !check_no_tpc(self, "commit"))
        return nullptr;
    if (pq_commit(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* conn_rollback(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    if (!conn_check_open(self) || !conn_check_not_async(self, "rollback") ||
        !check_no_tpc(self, "rollback"))
        return nullptr;
    if (pq_abort(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* conn_fileno(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    if (!conn_check_open(self)) return nullptr;
    return PyLong_FromLong(PQsocket(self->pgconn));
}

// Returns False for every connection that is not async, closed or not. For an async one it returns
// False only when the status is ready and there is no async_cursor. An attempt still underway, a
// transaction begun, or a query in flight all report True.
PyObject* conn_isexecuting(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    if (self->async != 1) Py_RETURN_FALSE;
    if (self->status == conn_status::ready && !self->async_cursor) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

PyObject* conn_get_native_connection(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    if (!conn_check_open(self)) return nullptr;
    // The capsule has no destructor and does not own the handle. conn_close_locked's PQfinish
    // still frees it, whatever capsules were handed out.
    return PyCapsule_New(self->pgconn, "tolvar2.connection.native_connection", nullptr);
}

// The closure is the address of the exception's global variable, read at each access; a new
// reference is returned.
PyObject* conn_get_exception(PyObject*, void* closure)
{
    return Py_NewRef(*static_cast<PyObject**>(closure));
}

// Builds a new connectionInfoType object from the connection at each access of info.
PyObject* conn_get_info(PyObject* o, void*)
{
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&connectionInfoType), o);
}

// Returns None before a connection was ever made and after close, since conn_close_locked sets
// pgconn to null. Otherwise returns the handle's address as an int.
PyObject* conn_get_pgconn_ptr(PyObject* o, void*)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    if (!self->pgconn) Py_RETURN_NONE;
    return PyLong_FromVoidPtr(self->pgconn);
}

// A record text as a str, None when it is not set.
PyObject* text_or_none(const tv::record_text& text)
{
    if (!text) Py_RETURN_NONE;
    return PyUnicode_FromString(text.get());
}

PyObject* conn_get_dsn(PyObject* o, void*)
{
    return text_or_none(reinterpret_cast<connectionObject*>(o)->dsn);
}

PyObject* conn_get_encoding(PyObject* o, void*)
{
    return text_or_none(reinterpret_cast<connectionObject*>(o)->encoding);
}

// tp_alloc gives zeroed memory, so every plain field starts at 0 or null: closed is open, pgconn
// is null and lock_ready is false. The C++ members cannot rely on that, so they are constructed in
// place here and destroyed in conn_dealloc.
PyObject* conn_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* self = reinterpret_cast<connectionObject*>(o);
    tv::construct_field(self->dsn);
    tv::construct_field(self->encoding);
    tv::construct_field(self->error_text);
    tv::construct_field(self->cancel);
    tv::construct_field(self->pgres);
    return o;
}

PyObject* conn_repr(PyObject* o)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    // Shows the copy of dsn that conn_init stored after masking its password.
    return PyUnicode_FromFormat("<connection object at %p; dsn: '%s', closed: %ld>",
                                static_cast<void*>(self),
                                self->dsn ? self->dsn.get() : "<unintialized>",
                                static_cast<long>(self->closed));
}

// Parses dsn and the two async spellings, and refuses a second initialisation. It then stores the
// masked dsn, creates the notice and notify lists and the typecaster dicts, sets the initial
// states, records the owning process and creates the recursive lock. Only then does it connect.
// Returns 0, or -1 with the exception set.
int conn_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    static const char* kwlist[] = {"dsn", "async", "async_", nullptr};
    const char* dsn = nullptr;
    long async = 0, async_ = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|ll", const_cast<char**>(kwlist), &dsn,
                                     &async, &async_))
        return -1;
    // A nonzero async_ wins. For example, async=1, async_=0 gives 1; async=0, async_=1 gives 1;
    // async=2, async_=1 also gives 1.
    if (async_) async = async_;
    // lock_ready or a handle shows that an earlier __init__ got at least as far as creating the
    // lock or connecting.
    if (self->lock_ready || self->pgconn) {
        // Re-running __init__ on a live object would leak or corrupt it.
        PyErr_SetString(InterfaceError, "the connection is already initialised");
        return -1;
    }
    debug_trace("connection_init: new connection at %p\n", static_cast<void*>(self));

    tv::record_text masked = mask_dsn_password(dsn);
    if (!masked) return -1;
    self->dsn = std::move(masked);

    tv::set_slot(self->notices, PyList_New(0));
    tv::set_slot(self->notifies, PyList_New(0));
    tv::set_slot(self->string_types, PyDict_New());
    tv::set_slot(self->binary_types, PyDict_New());
    // Checked once after all four allocations. A failure leaves the others allocated for
    // conn_clear to drop at deallocation.
    if (!self->notices || !self->notifies || !self->string_types || !self->binary_types)
        return -1;
    self->async = async;
    conn_set_status(self, conn_status::setup);
    conn_set_async_status(self, async_state::done);
    self->isolevel = ISOLATION_LEVEL_DEFAULT;
    self->readonly = STATE_DEFAULT;
    self->deferrable = STATE_DEFAULT;
    // conn_dealloc compares this with the current process and closes the session only when they
    // match.
    self->owner_pid = getpid();

    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0) rc = pthread_mutex_init(&self->lock, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    // Any failing step leaves lock_ready false, so neither conn_close nor conn_dealloc touches the
    // mutex. The attribute object is destroyed either way once it was created.
    if (rc != 0) {
        PyErr_SetString(InternalError, "lock initialization failed");
        return -1;
    }
    self->lock_ready = true;
    // The unmasked dsn goes to libpq, while self->dsn keeps only the masked copy. A connect
    // failure leaves lock_ready true, so dealloc still closes the connection and destroys the
    // lock.
    return conn_connect(self, dsn, async);
}

// Visits each PyObject field the connection holds a reference to. weakreflist is left to
// PyObject_ClearWeakRefs instead.
int conn_traverse(PyObject* o, visitproc visit, void* arg)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    Py_VISIT(self->tpc_xid);
    Py_VISIT(self->async_cursor);
    Py_VISIT(self->notices);
    Py_VISIT(self->notifies);
    Py_VISIT(self->string_types);
    Py_VISIT(self->binary_types);
    Py_VISIT(self->cursor_factory);
    Py_VISIT(self->codec_encoder);
    Py_VISIT(self->codec_decoder);
    return 0;
}

// Drops the same references traverse visits. Py_CLEAR nulls each field, so a later call, such as
// conn_dealloc's after a GC clear, does nothing more.
int conn_clear(PyObject* o)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    Py_CLEAR(self->tpc_xid);
    Py_CLEAR(self->async_cursor);
    Py_CLEAR(self->notices);
    Py_CLEAR(self->notifies);
    Py_CLEAR(self->string_types);
    Py_CLEAR(self->binary_types);
    Py_CLEAR(self->cursor_factory);
    Py_CLEAR(self->codec_encoder);
    Py_CLEAR(self->codec_decoder);
    return 0;
}

// The order matters. The object is untracked first so the GC never sees it half-destroyed. The
// session is closed, which takes the lock, before the C++ fields go. The mutex is destroyed last,
// and only if it was initialised.
void conn_dealloc(PyObject* o)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    PyObject_GC_UnTrack(o);
    // A child after fork must not end the parent's session on the shared socket.
    if (self->owner_pid == getpid() && self->lock_ready) conn_close(self);
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    conn_notice_discard(self);
    tv::destroy_field(self->dsn);
    tv::destroy_field(self->encoding);
    tv::destroy_field(self->error_text);
    tv::destroy_field(self->cancel);
    tv::destroy_field(self->pgres);
    conn_clear(o);
    if (self->lock_ready) pthread_mutex_destroy(&self->lock);
    debug_trace("connection_dealloc: deleted connection object at %p\n", static_cast<void*>(o));
    Py_TYPE(o)->tp_free(o);
}


// Each docstring opens with a signature line ending in "--" and a blank line, which CPython
// exposes as __text_signature__ for introspection.
PyMethodDef conn_methods[] = {
    {"cursor", TV_METH(conn_cursor), METH_VARARGS | METH_KEYWORDS,
     "cursor($self, /, name=None, cursor_factory=None, withhold=False, scrollable=None)\n--\n\n"
     "cursor(name=None, cursor_factory=extensions.cursor, withhold=False) -- new cursor"},
    {"close", conn_close_method, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "close() -- Close the connection."},
    {"commit", conn_commit, METH_NOARGS,
     "commit($self, /)\n--\n\n"
     "commit() -- Commit all changes to database."},
    {"rollback", conn_rollback, METH_NOARGS,
     "rollback($self, /)\n--\n\n"
     "rollback() -- Roll back all changes done to database."},
    {"xid", TV_METH(conn_xid), METH_VARARGS | METH_KEYWORDS, conn_xid_doc},
    {"tpc_begin", conn_tpc_begin, METH_VARARGS, conn_tpc_begin_doc},
    {"tpc_prepare", conn_tpc_prepare, METH_NOARGS, conn_tpc_prepare_doc},
    {"tpc_commit", conn_tpc_commit, METH_VARARGS, conn_tpc_commit_doc},
    {"tpc_rollback", conn_tpc_rollback, METH_VARARGS, conn_tpc_rollback_doc},
    {"tpc_recover", conn_tpc_recover, METH_NOARGS, conn_tpc_recover_doc},
    {"__enter__", conn_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n__enter__ -> self"},
    {"__exit__", conn_exit, METH_VARARGS,
     "__exit__($self, type, value, traceback, /)\n--\n\n"
     "__exit__ -- commit if no exception, else roll back"},
    {"set_session", TV_METH(conn_set_session_method), METH_VARARGS | METH_KEYWORDS,
     "set_session($self, /, isolation_level=None, readonly=None, deferrable=None,\n"
     "            autocommit=None)\n--\n\n"
     "set_session(...) -- Set one or more parameters for the next transactions."},
    {"set_isolation_level", conn_set_isolation_level, METH_VARARGS,
     "set_isolation_level($self, level, /)\n--\n\n"
     "set_isolation_level(level) -- Switch isolation level to ``level``."},
    {"set_client_encoding", conn_set_client_encoding_method, METH_VARARGS,
     "set_client_encoding($self, encoding, /)\n--\n\n"
     "set_client_encoding(encoding) -- Set client encoding to ``encoding``.\n\n"
     "Raises OperationalError for an encoding Python has no codec for. A change\n"
     "made otherwise (SET client_encoding sent as SQL, RESET ALL, a rollback) is\n"
     "followed too: ``encoding`` is always the server's."},
    {"get_transaction_status", conn_get_transaction_status, METH_NOARGS,
     "get_transaction_status($self, /)\n--\n\n"
     "get_transaction_status() -- Get backend transaction status."},
    {"get_parameter_status", conn_get_parameter_status, METH_VARARGS,
     "get_parameter_status($self, parameter, /)\n--\n\n"
     "get_parameter_status(parameter) -- Get backend parameter status."},
    {"get_dsn_parameters", conn_get_dsn_parameters, METH_NOARGS,
     "get_dsn_parameters($self, /)\n--\n\n"
     "get_dsn_parameters() -- Get effective connection parameters."},
    {"get_backend_pid", conn_get_backend_pid, METH_NOARGS,
     "get_backend_pid($self, /)\n--\n\n"
     "get_backend_pid() -- Get backend process id."},
    {"lobject", TV_METH(conn_lobject), METH_VARARGS | METH_KEYWORDS, conn_lobject_doc},
    {"reset", conn_reset, METH_NOARGS,
     "reset($self, /)\n--\n\n"
     "reset() -- Reset current connection to defaults."},
    {"poll", conn_poll_method, METH_NOARGS, conn_poll_doc},
    {"fileno", conn_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\n"
     "fileno() -> int -- Return file descriptor associated to database connection."},
    {"isexecuting", conn_isexecuting, METH_NOARGS,
     "isexecuting($self, /)\n--\n\n"
     "isexecuting() -> bool -- Return True if the connection is executing an asynchronous "
     "operation."},
    {"cancel", conn_cancel, METH_NOARGS,
     "cancel($self, /)\n--\n\n"
     "cancel() -- cancel the current operation"},
    {"get_native_connection", conn_get_native_connection, METH_NOARGS,
     "get_native_connection($self, /)\n--\n\n"
     "get_native_connection() -- Return the internal PGconn* as a Python Capsule."},
    {nullptr, nullptr, 0, nullptr},
};

// async and async_ read the same field. closed is read as a long long, matching the header's
// static_assert. notices and notifies are writable, so whatever object is assigned replaces the
// list.
PyMemberDef conn_members[] = {
    {"closed", T_LONGLONG, offsetof(connectionObject, closed), READONLY,
     "True if the connection is closed."},
    {"notices", T_OBJECT, offsetof(connectionObject, notices), 0, nullptr},
    {"notifies", T_OBJECT, offsetof(connectionObject, notifies), 0, nullptr},
    {"async", T_LONGLONG, offsetof(connectionObject, async), READONLY,
     "True if the connection is asynchronous."},
    {"async_", T_LONGLONG, offsetof(connectionObject, async), READONLY,
     "True if the connection is asynchronous."},
    {"status", T_INT, offsetof(connectionObject, status), READONLY,
     "The current transaction status."},
    {"cursor_factory", T_OBJECT, offsetof(connectionObject, cursor_factory), 0,
     "Default cursor_factory for cursor()."},
    {"string_types", T_OBJECT, offsetof(connectionObject, string_types), READONLY,
     "A set of typecasters to convert textual values."},
    {"binary_types", T_OBJECT, offsetof(connectionObject, binary_types), READONLY,
     "A set of typecasters to convert binary values."},
    {"protocol_version", T_INT, offsetof(connectionObject, protocol_version), READONLY,
     "Protocol version used for this connection. Currently always 3."},
    {"server_version", T_INT, offsetof(connectionObject, server_version), READONLY,
     "Server version."},
    {nullptr, 0, 0, 0, nullptr},
};

// Stringizes the exception's name for the attribute and passes the address of its global as the
// getter's closure.
#define EXC_GETTER(name) \
    {#name, conn_get_exception, nullptr, nullptr, static_cast<void*>(&name)}

// autocommit, isolation_level, readonly and deferrable are the writable attributes here; the rest
// only have getters.
PyGetSetDef conn_getsets[] = {
    EXC_GETTER(Error),
    EXC_GETTER(Warning),
    EXC_GETTER(InterfaceError),
    EXC_GETTER(DatabaseError),
    EXC_GETTER(InternalError),
    EXC_GETTER(OperationalError),
    EXC_GETTER(ProgrammingError),
    EXC_GETTER(IntegrityError),
    EXC_GETTER(DataError),
    EXC_GETTER(NotSupportedError),
    {"autocommit", conn_get_autocommit, conn_set_autocommit,
     "Set or return the autocommit status.", nullptr},
    {"isolation_level", conn_get_isolation_level, conn_set_isolation_level_attr,
     "Set or return the connection transaction isolation level.", nullptr},
    {"readonly", conn_get_readonly, conn_set_readonly,
     "Set or return the connection read-only status.", nullptr},
    {"deferrable", conn_get_deferrable, conn_set_deferrable,
     "Set or return the connection deferrable status.", nullptr},
    {"dsn", conn_get_dsn, nullptr, "The current connection string.", nullptr},
    {"encoding", conn_get_encoding, nullptr,
     "The current client encoding: the server's, followed after every command.\n\n"
     "When Python has no codec for it, only ASCII text is sent or read; other\n"
     "text raises OperationalError until the encoding is changed.",
     nullptr},
    {"info", conn_get_info, nullptr, "info -- Get connection info.", nullptr},
    {"pgconn_ptr", conn_get_pgconn_ptr, nullptr, "pgconn_ptr -- Get the PGconn structure pointer.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The caller holds conn->lock. A second call returns at once. The state is set to closed before
// the handle is finished and nulled, and a broken connection still reaches PQfinish here.
void conn_close_locked(connectionObject* conn)
{
    if (conn->closed == conn_closed::closed) return;
    conn_set_closed(conn, conn_closed::closed);
    if (conn->pgconn) {
        PQfinish(conn->pgconn);
        conn->pgconn = nullptr;
        debug_trace("conn_close: PQfinish called\n");
    }
}

// Tested once without the lock as a fast path, and again by conn_close_locked under it, so two
// threads closing together finish the handle once. Before conn_init has created the lock there is
// nothing to lock, and the close runs directly.
void conn_close(connectionObject* conn)
{
    if (conn->closed == conn_closed::closed) return;
    if (!conn->lock_ready) {  // __init__ failed before the lock existed
        conn_close_locked(conn);
        return;
    }
    // The interpreter is released before waiting for the lock, so a thread that holds the lock and
    // needs the interpreter can finish.
    tv::without_gil gil;
    tv::mutex_guard guard(conn->lock);
    conn_close_locked(conn);
}

// A subclassable, GC-tracked type with weak references, whose str and repr are the same function.
// tp_new constructs the C++ fields before tp_init connects.
PyTypeObject connectionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.connection",
    .tp_basicsize = sizeof(connectionObject),
    .tp_dealloc = conn_dealloc,
    .tp_repr = conn_repr,
    .tp_str = conn_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "connection(dsn, async_=0)\n--\n\n"
              "connection(dsn, ...) -> new connection object\n\n"
              ":Groups:\n"
              "  * `DBAPI-2.0 errors`: Error, Warning, InterfaceError,\n"
              "    DatabaseError, InternalError, OperationalError,\n"
              "    ProgrammingError, IntegrityError, DataError, NotSupportedError",
    .tp_traverse = conn_traverse,
    .tp_clear = conn_clear,
    .tp_weaklistoffset = offsetof(connectionObject, weakreflist),
    .tp_methods = conn_methods,
    .tp_members = conn_members,
    .tp_getset = conn_getsets,
    .tp_init = conn_init,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = conn_new,
};
