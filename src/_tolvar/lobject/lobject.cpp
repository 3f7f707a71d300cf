// The lobject type: file-like access to a PostgreSQL large object, usable
// while the transaction that opened it lasts.
#include "errors/saved_exception.hpp"
#include "lobject/lobject.hpp"

#include <climits>

using tv::ref;

namespace {

// Unchecked cast. The method table only calls it on `lobjectType` instances and their subclasses.
lobjectObject* as_lobject(PyObject* o) { return reinterpret_cast<lobjectObject*>(o); }

// Also refuses a connection object that never connected.
bool check_conn(connectionObject* conn)
{
    // A connection object that never connected has a null `pgconn`, so this check refuses it as
    // well.
    if (conn->closed != conn_closed::open || !conn->pgconn) {
        PyErr_SetString(InterfaceError, "connection already closed");
        return false;
    }
    return true;
}

bool check_initialised(lobjectObject* self)
{
    if (self->conn) return true;
    PyErr_SetString(InterfaceError, "the lobject is not initialised");
    return false;
}

bool check_in_transaction(lobjectObject* self)
{
    if (!self->conn->autocommit) return true;
    // No cursor is passed, so the message is decoded without a connection codec.
    raise_with_cursor(ProgrammingError, nullptr, "can't use a lobject outside of transactions");
    return false;
}

// The checks of the file-like methods.
bool check_usable(lobjectObject* self)
{
    if (lobject_is_closed(self)) {
        PyErr_SetString(InterfaceError, "lobject already closed");
        return false;
    }
    if (!check_in_transaction(self)) return false;
    if (lobject_is_stale(self)) {
        raise_with_cursor(ProgrammingError, nullptr, "lobject isn't valid anymore");
        return false;
    }
    return true;
}

// For example, 3000000000 does not fit, while -5 does.
bool fits_int32(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

int lobj_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"conn", "oid", "mode", "new_oid", "new_file", nullptr};
    PyObject* pyconn = nullptr;
    unsigned int oid = 0, new_oid = 0;
    const char* mode = nullptr;
    const char* new_file = nullptr;
    // `conn` must be a `connectionType`. The "z" codes let `mode` and `new_file` be None, which
    // leaves them null, and the "I" codes read the OIDs as unsigned.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|IzIz", const_cast<char**>(kwlist),
                                     &connectionType, &pyconn, &oid, &mode, &new_oid, &new_file))
        return -1;
    lobjectObject* self = as_lobject(o);
    if (self->conn) {
        // Opening again would lose track of the descriptor already held.
        PyErr_SetString(InterfaceError, "the lobject is already initialised");
        return -1;
    }
    auto* conn = reinterpret_cast<connectionObject*>(pyconn);
    // Async, green and prepared connections are refused before the connection is referenced, so a
    // failed check leaves the object uninitialised.
    if (!check_conn(conn) || !conn_check_not_async(conn, "lobject") ||
        !conn_check_not_green("lobject") || !conn_check_not_prepared(conn, "lobject"))
        return -1;
    if (conn->autocommit) {
        PyErr_SetString(ProgrammingError, "can't use a lobject outside of transactions");
        return -1;
    }
    // This reference is held until dealloc. It also makes `check_initialised` pass from here on,
    // even if `lobject_open` then fails.
    self->conn = reinterpret_cast<connectionObject*>(Py_NewRef(pyconn));
    // Records the connection's transaction mark at opening time, identifying the transaction this
    // object belongs to.
    self->transaction_mark = conn->transaction_mark;
    // `fd` is -1 until `lobject_open` sets it, so a failed open is not closed again at dealloc.
    self->fd = -1;
    self->oid = InvalidOid;
    return lobject_open(self, conn, oid, mode, new_oid, new_file);
}

PyObject* lobj_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* o = type->tp_alloc(type, 0);
    // With `fd` at -1 and `conn` null, an object whose `__init__` never ran is not closed on
    // dealloc.
    if (o) as_lobject(o)->fd = -1;
    return o;
}

void lobj_dealloc(PyObject* o)
{
    lobjectObject* self = as_lobject(o);
    // The object is closed only if it was initialised and still holds a descriptor.
    if (self->conn && self->fd != -1) {
        // Keeps any exception that was pending before dealloc, and restores it after the close has
        // run.
        tv::saved_exception pending;
        // No object to name: its repr would revive it mid-deallocation.
        if (lobject_close_at_dealloc(self) < 0) PyErr_WriteUnraisable(nullptr);
    }
    Py_CLEAR(self->conn);
    Py_TYPE(o)->tp_free(o);
}

PyObject* lobj_read(PyObject* o, PyObject* args)
{
    Py_ssize_t size = -1;
    if (!PyArg_ParseTuple(args, "|n:read", &size)) return nullptr;
    lobjectObject* self = as_lobject(o);
    if (!check_usable(self)) return nullptr;
    // A negative size reads to the end. For example, position 10 with the end at 100 gives 90
    // bytes, while position 100 with the end at 100 gives 0.
    if (size < 0) {
        const int64_t start = lobject_tell(self);
        if (start < 0) return nullptr;
        const int64_t end = lobject_seek(self, 0, SEEK_END);
        if (end < 0) return nullptr;
        // Going back to the start position means the read below begins where the caller was.
        if (lobject_seek(self, start, SEEK_SET) < 0) return nullptr;
        size = end > start ? static_cast<Py_ssize_t>(end - start) : 0;
    }
    // Read straight into the result: nobody else sees it until returned.
    ref bytes = ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!bytes) return nullptr;
    const Py_ssize_t n = lobject_read(self, PyBytes_AS_STRING(bytes.get()), size);
    if (n < 0) return nullptr;
    // In text mode, the n bytes read are decoded with the connection's codec, and the bytes buffer
    // is dropped.
    if (!(self->mode_flags & lo_mode::binary))
        return conn_decode_text(self->conn, PyBytes_AS_STRING(bytes.get()), n);
    // For a short read in binary mode, asking for 100 bytes and getting 40 gives a 40-byte result.
    if (n == size) return bytes.release();
    PyObject* shorter = bytes.release();
    if (_PyBytes_Resize(&shorter, n) < 0) return nullptr;  // it freed the object
    return shorter;
}

PyObject* lobj_write(PyObject* o, PyObject* args)
{
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O:write", &obj)) return nullptr;
    lobjectObject* self = as_lobject(o);
    if (!check_usable(self)) return nullptr;
    ref data;
    // Bytes are written as they are; a str is first encoded with the connection's codec.
    if (PyBytes_Check(obj)) {
        data = ref::borrow(obj);
    } else if (PyUnicode_Check(obj)) {
        data = ref::steal(conn_encode_text(self->conn, obj));
        if (!data) return nullptr;
        if (!PyBytes_Check(data.get())) {
            PyErr_Format(PyExc_TypeError, "the connection's encoder returned %s, not bytes",
                         Py_TYPE(data.get())->tp_name);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "lobject.write requires a string; got %s instead",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    // Returns the count reported by `lobject_write`.
    const Py_ssize_t n =
        lobject_write(self, PyBytes_AS_STRING(data.get()), PyBytes_GET_SIZE(data.get()));
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

PyObject* lobj_seek(PyObject* o, PyObject* args)
{
    Py_ssize_t offset = 0;
    int whence = 0;
    // `whence` is passed through unchecked; its meaning is the one in the docstring.
    if (!PyArg_ParseTuple(args, "n|i:seek", &offset, &whence)) return nullptr;
    lobjectObject* self = as_lobject(o);
    if (!check_usable(self)) return nullptr;
    // Servers at or below 90299 reject offsets outside the 32-bit range before anything is sent.
    // For example, 3000000000 is refused there, but accepted on later servers.
    if (!fits_int32(offset) && self->conn->server_version <= 90299) {
        PyErr_Format(NotSupportedError,
                     "offset out of range (%ld): server version %d does not support the "
                     "lobject 64 API",
                     static_cast<long>(offset), self->conn->server_version);
        return nullptr;
    }
    const int64_t pos = lobject_seek(self, offset, whence);
    if (pos < 0) return nullptr;
    return PyLong_FromLongLong(pos);
}

PyObject* lobj_tell(PyObject* o, PyObject*)
{
    lobjectObject* self = as_lobject(o);
    if (!check_usable(self)) return nullptr;
    const int64_t pos = lobject_tell(self);
    if (pos < 0) return nullptr;
    return PyLong_FromLongLong(pos);
}

PyObject* lobj_truncate(PyObject* o, PyObject* args)
{
    Py_ssize_t len = 0;
    if (!PyArg_ParseTuple(args, "|n:truncate", &len)) return nullptr;
    lobjectObject* self = as_lobject(o);
    if (!check_usable(self)) return nullptr;
    // Only `len` values above `INT_MAX` are refused on those servers. The default of 0 empties the
    // object.
    if (len > INT_MAX && self->conn->server_version <= 90299) {
        PyErr_Format(NotSupportedError,
                     "len out of range (%zd): server version %d does not support the "
                     "lobject 64 API",
                     len, self->conn->server_version);
        return nullptr;
    }
    if (lobject_truncate(self, len) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lobj_close(PyObject* o, PyObject*)
{
    lobjectObject* self = as_lobject(o);
    // Nothing of ours left open on the server: the server closed a stale
    // descriptor itself when its transaction ended.
    if (self->fd < 0 || !self->conn || self->conn->closed != conn_closed::open || self->conn->autocommit ||
        lobject_is_stale(self))
        Py_RETURN_NONE;
    if (lobject_close(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lobj_unlink(PyObject* o, PyObject*)
{
    lobjectObject* self = as_lobject(o);
    // Needs neither an open descriptor nor a transaction: only an initialised object and an open
    // connection.
    if (!check_initialised(self) || !check_conn(self->conn)) return nullptr;
    if (lobject_unlink(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lobj_export(PyObject* o, PyObject* args)
{
    const char* filename = nullptr;
    if (!PyArg_ParseTuple(args, "s:export", &filename)) return nullptr;
    lobjectObject* self = as_lobject(o);
    // Unlike the file-like methods, export works on a closed or stale object, but still refuses
    // autocommit mode.
    if (!check_initialised(self) || !check_in_transaction(self) || !check_conn(self->conn))
        return nullptr;
    if (lobject_export(self, filename) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lobj_get_closed(PyObject* o, void*)
{
    return PyBool_FromLong(lobject_is_closed(as_lobject(o)));
}

PyObject* lobj_repr(PyObject* o)
{
    // Also serves as `str()` through `tp_str`.
    return PyUnicode_FromFormat("<lobject object at %p; closed: %d>", static_cast<void*>(o),
                                lobject_is_closed(as_lobject(o)) ? 1 : 0);
}

PyMethodDef lobj_methods[] = {
    {"read", lobj_read, METH_VARARGS,
     "read($self, size=-1, /)\n--\n\n"
     "read(size=-1) -- Read at most size bytes or to the end of the large object.\n\n"
     "Returns bytes in binary mode, str (decoded with the connection's\n"
     "encoding) in text mode."},
    {"write", lobj_write, METH_VARARGS,
     "write($self, data, /)\n--\n\n"
     "write(str | bytes) -- Write a string or bytes to the large object.\n\n"
     "A str is encoded with the connection's encoding. Returns the number of\n"
     "bytes written; raises TypeError for any other type."},
    {"seek", lobj_seek, METH_VARARGS,
     "seek($self, offset, whence=0, /)\n--\n\n"
     "seek(offset, whence=0) -- Set the lobject's current position.\n\n"
     "whence is 0 (start), 1 (current position) or 2 (end). Returns the new\n"
     "position."},
    {"tell", lobj_tell, METH_NOARGS,
     "tell($self, /)\n--\n\ntell() -- Return the lobject's current position."},
    {"close", lobj_close, METH_NOARGS,
     "close($self, /)\n--\n\nclose() -- Close the lobject.\n\n"
     "Does nothing if the object is already closed or its transaction ended."},
    {"unlink", lobj_unlink, METH_NOARGS,
     "unlink($self, /)\n--\n\nunlink() -- Close and then remove the lobject."},
    {"export", lobj_export, METH_VARARGS,
     "export($self, filename, /)\n--\n\n"
     "export(filename) -- Export large object to given file.\n\n"
     "The file is written on the client side."},
    {"truncate", lobj_truncate, METH_VARARGS,
     "truncate($self, len=0, /)\n--\n\ntruncate(len=0) -- Truncate large object to given size."},
    {nullptr, nullptr, 0, nullptr},
};

// `mode` is a `T_STRING` member, so it reads as None while the pointer is null.
PyMemberDef lobj_members[] = {
    {"oid", T_UINT, offsetof(lobjectObject, oid), READONLY,
     "The backend OID associated to this lobject."},
    {"mode", T_STRING, offsetof(lobjectObject, mode), READONLY, "Open mode."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef lobj_getsets[] = {
    {"closed", lobj_get_closed, nullptr,
     "The if the large object is closed (no file-like methods).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// `PyType_GenericAlloc` zero-fills the object, so `conn` starts null and `lobj_new` only has to
// set `fd`.
PyTypeObject lobjectType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.lobject",
    .tp_basicsize = sizeof(lobjectObject),
    .tp_dealloc = lobj_dealloc,
    .tp_repr = lobj_repr,
    .tp_str = lobj_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "lobject(conn, oid=0, mode=None, new_oid=0, new_file=None)\n--\n\n"
              "A database large object.\n\n"
              "Opens the large object `oid` of `conn` (a new one when oid is 0:\n"
              "created with OID new_oid if given, or imported from the client file\n"
              "new_file) in `mode`: \"r\", \"w\", \"rw\" or \"n\" (not opened),\n"
              "followed by \"b\" (read() returns bytes) or \"t\" (str, the default).\n"
              "Usable while the transaction that opened it lasts. Raises\n"
              "ProgrammingError in autocommit mode, ValueError for a bad mode.",
    .tp_methods = lobj_methods,
    .tp_members = lobj_members,
    .tp_getset = lobj_getsets,
    .tp_init = lobj_init,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = lobj_new,
};
