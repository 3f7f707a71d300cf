// Small string, text and connection-string helpers shared by the whole core.
#include "cursor/cursor.hpp"
#include "errors/error.hpp"

using tv::ref;

// The result is 'text' with quotes doubled, prefixed by E when needed, written into buffer or into
// a new PyMem block the caller frees. Without a connection, "it's" gives 'it''s' with out_len 7,
// and a\b gives E'a\\b' with out_len 7.
char* escape_string_literal(connectionObject* conn, const char* text, Py_ssize_t len,
                            char* buffer, Py_ssize_t* out_len)
{
    // The setting can change during the session (SET standard_conforming_strings):
    // follow what the server reports now, or backslashes would be mis-escaped.
    const bool live = conn && conn->pgconn;
    if (live) conn->needs_e_quotes = server_needs_e_quotes(conn->pgconn);
    // The length comes from strlen, so an embedded NUL makes it differ from len and is rejected
    // below.
    const size_t n = std::strlen(text);
    // Without a connection libpq would escape by whatever encoding and
    // quoting setting the last connection in the process had: escape here
    // instead, in a form every server reads the same way (backslashes only
    // ever inside E'').
    const bool own_backslashes = !live && std::memchr(text, '\\', n) != nullptr;
    const bool eflag = live ? conn->needs_e_quotes != 0 : own_backslashes;
    // A negative len means the caller gave no length, and the check is skipped.
    if (len >= 0 && static_cast<size_t>(len) != n) {
        PyErr_SetString(PyExc_ValueError,
                        "A string literal cannot contain NUL (0x00) characters.");
        return nullptr;
    }
    char* out = buffer;
    if (!out) {
        // Worst case: every character doubled, plus E, two quotes and the terminating NUL, i.e.
        // 2n+4 bytes; a caller's buffer needs the same room.
        out = static_cast<char*>(PyMem_Malloc(2 * n + 4));
        if (!out) { PyErr_NoMemory(); return nullptr; }
    }
    char* p = out;
    if (eflag) *p++ = 'E';
    *p++ = '\'';
    size_t m;
    if (conn && conn->pgconn) {
        int err = 0;
        m = PQescapeStringConn(conn->pgconn, p, text, n, &err);
    } else {
        m = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = text[i];
            // Quotes are always doubled; backslashes are doubled only when the literal carries the
            // E prefix.
            if (c == '\'' || (c == '\\' && own_backslashes)) p[m++] = c;
            p[m++] = c;
        }
    }
    // The closing quote overwrites the NUL that the escaping left at position m.
    p[m] = '\'';
    p[m + 1] = '\0';
    // The count excludes the NUL: m escaped bytes, two quotes, and one more for E.
    if (out_len) *out_len = static_cast<Py_ssize_t>(m + 2 + (eflag ? 1 : 0));
    return out;
}

// Returns libpq-allocated memory holding the quoted identifier, or null with InterfaceError set.
char* escape_identifier(connectionObject* conn, const char* text, Py_ssize_t len)
{
    if (!conn || !conn->pgconn) {
        PyErr_SetString(InterfaceError, "connection not valid");
        return nullptr;
    }
    if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(text));
    char* rv = PQescapeIdentifier(conn->pgconn, text, static_cast<size_t>(len));
    if (!rv) {
        const char* msg = PQerrorMessage(conn->pgconn);
        if (!msg || !*msg) msg = "no message provided";
        PyErr_Format(InterfaceError, "failed to escape identifier: %s", msg);
    }
    return rv;
}

// Copies len bytes into a PyMem block plus a NUL; a null text succeeds with *dest null, and a
// negative len means NUL-terminated.
int copy_string(char** dest, const char* text, Py_ssize_t len)
{
    if (!text) { *dest = nullptr; return 0; }
    if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(text));
    char* p = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(len) + 1));
    if (!p) { PyErr_NoMemory(); return -1; }
    std::memcpy(p, text, static_cast<size_t>(len));
    p[len] = '\0';
    *dest = p;
    return 0;
}

// Steals obj: str is encoded to UTF-8 and the original released; bytes are returned as the same
// reference; anything else raises TypeError. A null input passes an earlier failure through.
PyObject* as_utf8_bytes(PyObject* obj)
{
    if (!obj) return nullptr;
    ref owned = ref::steal(obj);
    if (PyUnicode_Check(obj)) return PyUnicode_AsUTF8String(obj);
    if (PyBytes_Check(obj)) return owned.release();
    PyErr_Format(PyExc_TypeError, "Expected bytes or unicode string, got %s instead",
                 Py_TYPE(obj)->tp_name);
    return nullptr;
}

// Steals obj; invalid UTF-8 sequences become replacement characters rather than raising.
PyObject* decode_utf8_replace(PyObject* obj)
{
    if (!obj) return nullptr;
    ref owned = ref::steal(obj);
    return PyUnicode_FromEncodedObject(obj, "utf8", "replace");
}

// The option array ends at the entry with a null keyword; options without a value are skipped, and
// so is the password unless include_password is set. Any failure discards the partly built dict.
PyObject* dict_from_conninfo_options(PQconninfoOption* options, bool include_password)
{
    ref dict = ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        if (!include_password && std::strcmp(o->keyword, "password") == 0) continue;
        ref value = ref::steal(PyUnicode_FromString(o->val));
        if (!value || PyDict_SetItemString(dict.get(), o->keyword, value.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

// The dsn is passed positionally and kwargs unchanged; the module is looked up on every call.
PyObject* call_make_dsn(PyObject* dsn, PyObject* kwargs)
{
    ref ext = ref::steal(PyImport_ImportModule("tolvar2.extensions"));
    if (!ext) return nullptr;
    ref make_dsn = ref::steal(PyObject_GetAttrString(ext.get(), "make_dsn"));
    if (!make_dsn) return nullptr;
    ref args = ref::steal(PyTuple_Pack(1, dsn));
    if (!args) return nullptr;
    return PyObject_Call(make_dsn.get(), args.get(), kwargs);
}

// decoder is called as decoder(bytes, "replace") and item 0 of its result is returned, so it must
// return a sequence with the text first. With no decoder the bytes are read as ASCII with
// replacement; null text gives None.
PyObject* chars_to_text(const char* text, Py_ssize_t len, PyObject* decoder)
{
    static PyObject* replace = nullptr;
    if (!text) Py_RETURN_NONE;
    if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(text));
    if (!decoder) return PyUnicode_DecodeASCII(text, len, "replace");
    // The interned "replace" string is created once and kept for the life of the process.
    if (!replace && !(replace = PyUnicode_InternFromString("replace"))) return nullptr;
    ref bytes = ref::steal(PyBytes_FromStringAndSize(text, len));
    if (!bytes) return nullptr;
    ref res = ref::steal(PyObject_CallFunctionObjArgs(decoder, bytes.get(), replace, nullptr));
    if (!res) return nullptr;
    return PySequence_GetItem(res.get(), 0);
}

// The message is decoded through the cursor's connection, and instances of errorType also record
// the cursor. The returned pointer is borrowed.
PyObject* raise_with_cursor(PyObject* exc_class, cursorObject* curs, const char* msg)
{
    ref text = ref::steal(conn_decode_message(curs ? curs->connection : nullptr, msg));
    if (!text) return nullptr;
    ref exc = ref::steal(PyObject_CallOneArg(exc_class, text.get()));
    if (!exc) return nullptr;
    if (curs && PyObject_TypeCheck(exc.get(), &errorType)) {
        auto* err = reinterpret_cast<errorObject*>(exc.get());
        tv::set_slot(err->cursor, tv::ref::borrow(reinterpret_cast<PyObject*>(curs)).release());
    }
    PyErr_SetObject(exc_class, exc.get());
    return exc.get();  // the pending exception keeps it alive
}

PyObject* raise_uninitialised(PyObject* self)
{
    PyErr_Format(InterfaceError, "%s object is not initialised", Py_TYPE(self)->tp_name);
    return nullptr;
}

// Returns a new reference to decimal.Decimal; only the main interpreter caches it, and other
// interpreters import it on each call.
PyObject* get_decimal_type()
{
    static PyObject* cached = nullptr;
    // Sub-interpreters have their own decimal module: never share the type.
    const bool main = PyInterpreterState_Get() == PyInterpreterState_Main();
    if (main && cached) return Py_NewRef(cached);
    ref mod = ref::steal(PyImport_ImportModule("decimal"));
    if (!mod) return nullptr;
    PyObject* type = PyObject_GetAttrString(mod.get(), "Decimal");
    if (type && main && !cached) cached = Py_NewRef(type);
    return type;
}

// Returns a borrowed referent, Py_None when the referent is gone, or null on error, the same
// contract on either Python version.
PyObject* weakref_target(PyObject* wr)
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    int rc = PyWeakref_GetRef(wr, &obj);
    if (rc < 0) return nullptr;
    if (rc == 0) return Py_None;
    Py_DECREF(obj);  // borrowed by contract: the caller's references keep it alive
    return obj;
#else
    return PyWeakref_GetObject(wr);
#endif
}
