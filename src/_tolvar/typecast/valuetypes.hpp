// Typecasters of the structured values the package's type helpers register
// (JSON, UUID, network addresses, hstore, ranges, composites): their set-up functions, called by
// module initialisation, and the scanning pieces they share.
#pragma once

#include "typecast/typecast.hpp"

// Each adds its types and functions to the module: 0, or -1 with an
// exception set.
int typecast_json_setup(PyObject* module);
int typecast_uuid_setup(PyObject* module);
int typecast_inet_setup(PyObject* module);
int typecast_hstore_setup(PyObject* module);
int typecast_range_setup(PyObject* module);
int typecast_composite_setup(PyObject* module);

namespace tv {

inline PyObject* data_error() noexcept { return DataError ? DataError : PyExc_ValueError; }

// Raises DataError "<what>: '<text>'" with the value (cut to 100 bytes,
// undecodable bytes replaced): always null.
inline PyObject* malformed(const char* what, const char* s, Py_ssize_t len)
{
    ref text = ref::steal(PyUnicode_DecodeUTF8(s, len < 100 ? len : 100, "replace"));
    if (!text) return nullptr;
    PyErr_Format(data_error(), "%s: '%U'", what, text.get());
    return nullptr;
}

// Turns a ValueError raised while converting a part of a structured value
// (an int() of a bound that is no number) into DataError "<what>: '<text>'"
// caused by it; other exceptions are left as they are.
inline void value_error_as_data_error(const char* what, const char* s, Py_ssize_t len)
{
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    ref cause_type = ref::steal(type);
    ref cause = ref::steal(value);
    ref cause_tb = ref::steal(tb);
    if (cause && cause_tb) PyException_SetTraceback(cause.get(), cause_tb.get());
    malformed(what, s, len);
    if (!cause) return;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        PyException_SetContext(value, cause.new_ref());
        PyException_SetCause(value, cause.release());
    }
    PyErr_Restore(type, value, tb);
}

inline bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline void skip_spaces(const char* s, Py_ssize_t len, Py_ssize_t& pos) noexcept
{
    while (pos < len && is_space(s[pos])) ++pos;
}

enum class field_scan { ok, unterminated, no_memory };

// One field in the syntax the server uses for record and range output:
// double quotes open and close quoting, "" inside quotes stands for one
// quote, a backslash takes the next byte literally. The field ends at `a`,
// `b` or `c` outside quotes. On success `out`/`out_len` give its bytes: in place
// when it had no quote or backslash, otherwise unescaped into `buf`; `pos`
// is left on the delimiter.
inline field_scan scan_field(const char* s, Py_ssize_t len, Py_ssize_t& pos, char a, char b,
                             char c, scratch_buffer& buf, const char*& out, Py_ssize_t& out_len)
{
    auto stop = [a, b, c](char x) { return x == a || x == b || x == c; };
    const Py_ssize_t first = pos;
    Py_ssize_t i = first;
    while (i < len && !stop(s[i]) && s[i] != '"' && s[i] != '\\') ++i;
    if (i == len) return field_scan::unterminated;
    if (stop(s[i])) {
        out = s + first;
        out_len = i - first;
        pos = i;
        return field_scan::ok;
    }
    // Quotes or escapes: the unescaped text is never longer than the rest.
    char* w = buf.reserve(len - first);
    if (!w) return field_scan::no_memory;
    Py_ssize_t n = 0;
    bool quoted = false;
    for (i = first; i < len; ++i) {
        const char ch = s[i];
        if (!quoted && stop(ch)) {
            w[n] = '\0';
            out = w;
            out_len = n;
            pos = i;
            return field_scan::ok;
        }
        if (ch == '\\') {
            if (++i == len) break;
            w[n++] = s[i];
        }
        else if (ch == '"') {
            if (!quoted) quoted = true;
            else if (i + 1 < len && s[i + 1] == '"') w[n++] = s[++i];
            else quoted = false;
        }
        else {
            w[n++] = ch;
        }
    }
    return field_scan::unterminated;
}

// The typecaster for a type OID (an int object) as a cursor would choose it
// (cursor, connection, global registry, default); without a cursor, from the
// global registry. A new reference: converting may change the registries.
inline ref typecaster_for_oid(PyObject* curs, PyObject* oid)
{
    if (curs && PyObject_TypeCheck(curs, &cursorType))
        return ref::borrow(curs_get_cast(reinterpret_cast<cursorObject*>(curs), oid));
    PyObject* hit = PyDict_GetItem(tolvar_string_types, oid);
    return ref::borrow(hit && PyObject_TypeCheck(hit, &typecastType) ? hit : default_typecaster);
}

// The running typecaster's `baseobj` when it is of `type`: the parser a
// structured typecaster carries. Null with TypeError when the cast was not
// called through a cursor (only a cursor records the running typecaster).
inline PyObject* running_parser(PyObject* curs, PyTypeObject* type, const char* what)
{
    PyObject* running = curs && PyObject_TypeCheck(curs, &cursorType)
                            ? reinterpret_cast<cursorObject*>(curs)->typecaster : nullptr;
    PyObject* base = running && PyObject_TypeCheck(running, &typecastType)
                         ? reinterpret_cast<typecastObject*>(running)->baseobj : nullptr;
    if (!base || !PyObject_TypeCheck(base, type)) {
        PyErr_Format(PyExc_TypeError,
                     "%s typecasters convert through a cursor; use their caster's parse()", what);
        return nullptr;
    }
    return base;
}

// The text a parse() function was given, as bytes in the encoding of the
// cursor's connection: bytes as they are, str encoded (UTF-8 without a
// connection). Null with TypeError for anything else.
inline ref text_bytes(PyObject* value, PyObject* curs, const char* what)
{
    if (PyBytes_Check(value)) return ref::borrow(value);
    if (PyUnicode_Check(value)) return ref::steal(conn_encode_text(typecast_connection(curs), value));
    PyErr_Format(PyExc_TypeError, "%s text must be str or bytes, not %s", what,
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

// Sets the slot a data descriptor (such as a __slots__ member) stands for,
// bypassing the class's own __setattr__: 0 or -1.
inline int set_through_descriptor(PyObject* descr, PyObject* obj, PyObject* value)
{
    return Py_TYPE(descr)->tp_descr_set(descr, obj, value);
}

// A data descriptor of `cls` (new reference), or null with TypeError.
inline ref slot_descriptor(PyObject* cls, const char* name)
{
    ref d = ref::steal(PyObject_GetAttrString(cls, name));
    if (!d) return d;
    if (!Py_TYPE(d.get())->tp_descr_set || !Py_TYPE(d.get())->tp_descr_get) {
        PyErr_Format(PyExc_TypeError, "'%s' is not a slot of %R", name, cls);
        return nullptr;
    }
    return d;
}

}  // namespace tv
