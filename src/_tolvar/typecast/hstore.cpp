// hstore: the extension's text form ("a"=>"1", "b"=>NULL) parsed into a
// dict of str, NULL values as None. The parser takes what the extension's
// own input function takes: quoted or bare keys and values, backslash
// escapes, any whitespace between the tokens.
#include "typecast/valuetypes.hpp"

#include <iterator>

using tv::ref;

namespace {

struct hstore_scanner {
    const char* s;
    Py_ssize_t len;
    Py_ssize_t pos = 0;
    tv::scratch_buffer buf;

    PyObject* fail(const char* what)
    {
        PyErr_Format(tv::data_error(), "malformed hstore: %s at char %zd", what, pos);
        return nullptr;
    }

    bool at(char c) const noexcept { return pos < len && s[pos] == c; }

    // A bare token ends at whitespace, at "=>" or at a comma.
    bool ends_bare(Py_ssize_t i) const noexcept
    {
        const char c = s[i];
        return tv::is_space(c) || c == ',' || (c == '=' && i + 1 < len && s[i + 1] == '>');
    }

    // The next key or value: its bytes in `out`/`out_len` and whether it was
    // the bare word NULL. False with an exception set when there is none.
    bool token(const char*& out, Py_ssize_t& out_len, bool& null)
    {
        null = false;
        if (pos == len) {
            fail("unexpected end");
            return false;
        }
        const Py_ssize_t first = pos;
        bool escaped = false;
        Py_ssize_t i = pos;
        const bool quoted = s[i] == '"';
        if (quoted) {
            for (++i; i < len && s[i] != '"'; ++i) {
                if (s[i] == '\\') {
                    escaped = true;
                    ++i;
                }
            }
            if (i >= len) {
                fail("unterminated quoted string");
                return false;
            }
            pos = i + 1;
            out = s + first + 1;
            out_len = i - first - 1;
        }
        else {
            for (; i < len && !ends_bare(i); ++i) {
                if (s[i] == '\\') {
                    escaped = true;
                    if (++i == len) break;
                }
                else if (s[i] == '"' || s[i] == '=' || s[i] == '>') {
                    pos = i;
                    fail("unexpected character");
                    return false;
                }
            }
            if (i > len) i = len;
            pos = i;
            out = s + first;
            out_len = i - first;
            if (out_len == 0) {
                fail("empty token");
                return false;
            }
            null = !escaped && out_len == 4 && PyOS_strnicmp(out, "null", 4) == 0;
        }
        if (escaped) {
            char* w = buf.reserve(out_len);
            if (!w) return false;
            Py_ssize_t n = 0;
            for (Py_ssize_t k = 0; k < out_len; ++k) {
                if (out[k] == '\\' && ++k == out_len) break;
                w[n++] = out[k];
            }
            w[n] = '\0';
            out = w;
            out_len = n;
        }
        return true;
    }
};

// The dict of `s`, texts decoded with `conn` (null: UTF-8).
PyObject* parse_hstore(const char* s, Py_ssize_t len, connectionObject* conn)
{
    ref dict = ref::steal(PyDict_New());
    if (!dict) return nullptr;
    hstore_scanner sc{s, len};
    tv::skip_spaces(s, len, sc.pos);
    while (sc.pos < len) {
        const char* data = nullptr;
        Py_ssize_t n = 0;
        bool null = false;
        if (!sc.token(data, n, null)) return nullptr;
        // A key spelt NULL bare is the text NULL: keys are never null.
        ref key = ref::steal(conn_decode_text(conn, data, n));
        if (!key) return nullptr;
        tv::skip_spaces(s, len, sc.pos);
        if (!(sc.at('=') && sc.pos + 1 < len && s[sc.pos + 1] == '>')) return sc.fail("expected '=>'");
        sc.pos += 2;
        tv::skip_spaces(s, len, sc.pos);
        if (!sc.token(data, n, null)) return nullptr;
        ref value = null ? ref::borrow(Py_None) : ref::steal(conn_decode_text(conn, data, n));
        if (!value) return nullptr;
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        tv::skip_spaces(s, len, sc.pos);
        if (sc.pos == len) break;
        if (!sc.at(',')) return sc.fail("expected ','");
        ++sc.pos;
        tv::skip_spaces(s, len, sc.pos);
        if (sc.pos == len) return sc.fail("expected a key after ','");
    }
    return dict.release();
}

PyObject* cast_hstore(const char* s, Py_ssize_t len, PyObject* curs)
{
    if (!s) Py_RETURN_NONE;
    return parse_hstore(s, len, typecast_connection(curs));
}

PyObject* new_hstore_type(PyObject*, PyObject* args)
{
    PyObject* values = nullptr;
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!:_new_hstore_type", &PyTuple_Type, &values, &PyUnicode_Type,
                          &name))
        return nullptr;
    PyObject* t = typecast_create(name, values, nullptr, nullptr);
    if (!t) return nullptr;
    reinterpret_cast<typecastObject*>(t)->native_cast = cast_hstore;
    return t;
}

// The module function behind HstoreAdapter.parse: str or bytes (bytes are
// read in the cursor connection's encoding), cursor or None.
PyObject* parse_hstore_function(PyObject*, PyObject* args)
{
    PyObject* value = nullptr;
    PyObject* curs = Py_None;
    if (!PyArg_ParseTuple(args, "O|O:_parse_hstore", &value, &curs)) return nullptr;
    if (value == Py_None) Py_RETURN_NONE;
    ref text = tv::text_bytes(value, curs, "hstore");
    if (!text) return nullptr;
    return parse_hstore(PyBytes_AS_STRING(text.get()), PyBytes_GET_SIZE(text.get()),
                        typecast_connection(curs));
}

PyMethodDef hstore_functions[] = {
    {"_new_hstore_type", new_hstore_type, METH_VARARGS,
     "_new_hstore_type(values, name, /)\n--\n\n"
     "A typecaster turning the hstore values of the types `values` (OIDs)\n"
     "into dicts. Malformed text raises DataError."},
    {"_parse_hstore", parse_hstore_function, METH_VARARGS,
     "_parse_hstore(s, curs=None, /)\n--\n\n"
     "The dict of the hstore text `s` (None for None). Raises DataError when\n"
     "`s` is not hstore text."},
    {nullptr, nullptr, 0, nullptr},
};
static_assert(std::size(hstore_functions) == 2 + 1);

}  // namespace

int typecast_hstore_setup(PyObject* module)
{
    return PyModule_AddFunctions(module, hstore_functions);
}
