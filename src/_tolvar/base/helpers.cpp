// Small string, text and connection-string helpers shared by the whole core:
// none of them needs a connection.
#include "base/base.hpp"

using tv::ref;

namespace tv {

// A negative len means the whole NUL-terminated text. Otherwise exactly len bytes are copied and a
// NUL is appended, so text need not end at len.
record_text record_text_copy(const char* text, Py_ssize_t len)
{
    if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(text));
    record_text out(static_cast<char*>(PyMem_RawMalloc(static_cast<size_t>(len) + 1)));
    if (!out) {
        PyErr_NoMemory();
        return out;
    }
    std::memcpy(out.get(), text, static_cast<size_t>(len));
    out.get()[len] = '\0';
    return out;
}

// An empty text yields null, just as a null text or a failed strdup does. No exception is set, so
// callers cannot tell these cases apart.
released_text released_text_copy(const char* text) noexcept
{
    return released_text((text && *text) ? strdup(text) : nullptr);
}

}  // namespace tv

// *dest is cleared first, so it holds a defined value on every path. A null text succeeds with a
// null copy.
int copy_string(char** dest, const char* text, Py_ssize_t len)
{
    *dest = nullptr;
    if (!text) return 0;
    tv::record_text copy = tv::record_text_copy(text, len);
    if (!copy) return -1;
    *dest = copy.release();
    return 0;
}

// Steals obj on every path. A str becomes new UTF-8 bytes while the input reference is dropped;
// bytes come back as the stolen reference itself. A null obj passes through, keeping the caller's
// pending exception.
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

// Steals obj. Bytes that are not valid UTF-8 become replacement characters instead of raising.
PyObject* decode_utf8_replace(PyObject* obj)
{
    if (!obj) return nullptr;
    ref owned = ref::steal(obj);
    return PyUnicode_FromEncodedObject(obj, "utf8", "replace");
}

PyObject* raise_uninitialised(PyObject* self)
{
    PyErr_Format(InterfaceError, "%s object is not initialised", Py_TYPE(self)->tp_name);
    return nullptr;
}

// The options array ends at the entry with a null keyword. Options without a value are left out,
// and so is "password" unless include_password is set.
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

// Calls the Python-level make_dsn(dsn, **kwargs), re-importing the module on each call. kwargs may
// be null for no keywords.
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

// A null text gives None. Without a decoder the bytes decode as ASCII with replacement. Otherwise
// decoder(bytes, "replace") is called and item 0 of its result is returned, which fits codec
// decode functions that return a (text, consumed) pair.
PyObject* chars_to_text(const char* text, Py_ssize_t len, PyObject* decoder)
{
    static PyObject* replace = nullptr;
    if (!text) Py_RETURN_NONE;
    if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(text));
    if (!decoder) return PyUnicode_DecodeASCII(text, len, "replace");
    if (!replace && !(replace = PyUnicode_InternFromString("replace"))) return nullptr;
    ref bytes = ref::steal(PyBytes_FromStringAndSize(text, len));
    if (!bytes) return nullptr;
    ref res = ref::steal(PyObject_CallFunctionObjArgs(decoder, bytes.get(), replace, nullptr));
    if (!res) return nullptr;
    return PySequence_GetItem(res.get(), 0);
}

// Returns a new reference. Only the main interpreter fills and reads the cache.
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

// The first call fixes the answer source for the process: either the TextIOBase class or, if io
// failed, None, which makes every later call return 0.
int tolvar_is_text_file(PyObject* file)
{
    // None once io could not be imported: then nothing counts as text.
    static PyObject* text_base = nullptr;
    if (!text_base) {
        ref io = ref::steal(PyImport_ImportModule("io"));
        PyObject* cls = io ? PyObject_GetAttrString(io.get(), "TextIOBase") : nullptr;
        if (!cls) {
            PyErr_Clear();
            cls = Py_NewRef(Py_None);
        }
        text_base = cls;
    }
    if (text_base == Py_None) return 0;
    return PyObject_IsInstance(file, text_base);
}

// Returns a borrowed reference, or Py_None once the target is gone. On 3.13+ the new reference
// from PyWeakref_GetRef is dropped to match the older borrowed contract.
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
