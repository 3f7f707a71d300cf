// Query formatting: the placeholder scanner, the pass that adapts the
// arguments, the pass that merges their literals, and cursor.mogrify().
#include "cursor/format.hpp"
#include "adapt/adapt.hpp"

#include <cstring>

using tv::ref;

const char curs_mogrify_doc[] =
    "mogrify($self, /, query, vars=None)\n--\n\n"
    "mogrify(query, vars=None) -> str -- Return query after vars binding.";

namespace {

// ---------------------------------------------------------------------------
// The placeholder scanner: the one reading of the syntax, shared by the pass
// that adapts the arguments and the pass that merges their literals.
//
//   %%         a literal percent sign
//   %s         the next positional argument
//   %(name)s   the named argument `name`: every byte up to the first ")",
//              which must come before any other "%"
//
// Anything else after "%" (or after "%(name)") is an error, found before
// any argument is looked up for it.

enum class token { end, percent, positional, named };

struct placeholder {
    token kind = token::end;
    Py_ssize_t start = 0;       // the "%" (the end of the text for token::end)
    Py_ssize_t next = 0;        // where scanning resumes
    Py_ssize_t name_start = 0;  // token::named: the name's bytes
    Py_ssize_t name_len = 0;
};

// Fills `ph` with the first placeholder at or after `from` (token::end when
// there is none): 0, or -1 with the syntax error raised.
int scan_placeholder(cursorObject* curs, const char* q, Py_ssize_t n, Py_ssize_t from,
                     placeholder& ph)
{
    const void* hit = from < n ? std::memchr(q + from, '%', static_cast<size_t>(n - from)) : nullptr;
    if (!hit) {
        ph.kind = token::end;
        ph.start = ph.next = n;
        return 0;
    }
    ph.start = static_cast<const char*>(hit) - q;
    Py_ssize_t i = ph.start + 1;
    if (i < n && q[i] == '%') {
        ph.kind = token::percent;
        ph.next = i + 1;
        return 0;
    }
    if (i < n && q[i] == '(') {
        Py_ssize_t j = i + 1;
        while (j < n && q[j] != ')' && q[j] != '%') ++j;
        if (j >= n || q[j] != ')') {
            raise_with_cursor(ProgrammingError, curs, "incomplete placeholder: '%(' without ')'");
            return -1;
        }
        ph.kind = token::named;
        ph.name_start = i + 1;
        ph.name_len = j - i - 1;
        i = j + 1;  // the conversion byte
    } else {
        ph.kind = token::positional;
    }
    if (i >= n) {
        PyErr_SetString(PyExc_ValueError, "incomplete format");
        return -1;
    }
    if (q[i] != 's') {
        const unsigned char c = static_cast<unsigned char>(q[i]);
        PyErr_Format(PyExc_ValueError, "unsupported format character '%c' (0x%x) at index %zd",
                     static_cast<int>(c), static_cast<unsigned>(c), i);
        return -1;
    }
    ph.next = i + 1;
    return 0;
}

// The name of a named placeholder as a str (strict UTF-8).
PyObject* placeholder_key(const char* q, const placeholder& ph)
{
    return PyUnicode_DecodeUTF8(q + ph.name_start, ph.name_len, nullptr);
}

// The merged output: one bytes object, grown in place when needed and cut
// to its length once at the end.
class output {
public:
    explicit output(Py_ssize_t size) : obj_(PyBytes_FromStringAndSize(nullptr, size)), size_(size) {}
    ~output() { Py_XDECREF(obj_); }
    output(const output&) = delete;
    output& operator=(const output&) = delete;

    bool ok() const noexcept { return obj_ != nullptr; }

    // Makes room for `n` more bytes; `rest` (the query still to be read)
    // is added to a growth so that the rest of the text seldom grows it again.
    int reserve(Py_ssize_t n, Py_ssize_t rest)
    {
        if (n <= size_ - pos_) return 0;
        Py_ssize_t size = pos_;
        for (Py_ssize_t add : {n, rest, Py_ssize_t{100}}) {
            if (add > PY_SSIZE_T_MAX - size) { PyErr_NoMemory(); return -1; }
            size += add;
        }
        if (_PyBytes_Resize(&obj_, size) < 0) return -1;
        size_ = size;
        return 0;
    }
    int write(const char* s, Py_ssize_t n, Py_ssize_t rest)
    {
        if (reserve(n, rest) < 0) return -1;
        std::memcpy(PyBytes_AS_STRING(obj_) + pos_, s, static_cast<size_t>(n));
        pos_ += n;
        return 0;
    }
    PyObject* finish()
    {
        if (_PyBytes_Resize(&obj_, pos_) < 0) return nullptr;
        PyObject* res = obj_;
        obj_ = nullptr;
        return res;
    }

private:
    PyObject* obj_;
    Py_ssize_t size_;
    Py_ssize_t pos_ = 0;
};

// The literal of one argument: NULL for None, else its adapter's output.
PyObject* literal_for(PyObject* value, connectionObject* conn)
{
    if (value == Py_None) return Py_NewRef(null_literal);
    return microprotocol_getquoted(value, conn);
}

int raise_programming(cursorObject* curs, const char* msg)
{
    raise_with_cursor(ProgrammingError, curs, msg);
    return -1;
}

}  // namespace

int _mogrify(PyObject* vars, PyObject* query, cursorObject* curs, PyObject** cvt)
{
    *cvt = nullptr;
    connectionObject* conn = curs ? curs->connection : nullptr;
    const char* q = PyBytes_AS_STRING(query);
    const Py_ssize_t n = PyBytes_GET_SIZE(query);

    // The whole text is read before any argument is touched, so that a
    // malformed query is reported as such, whatever the arguments are.
    bool percent = false, positional = false, named = false;
    placeholder ph;
    for (Py_ssize_t i = 0;; i = ph.next) {
        if (scan_placeholder(curs, q, n, i, ph) < 0) return -1;
        if (ph.kind == token::end) break;
        if (ph.kind == token::percent) {
            percent = true;
            continue;
        }
        (ph.kind == token::named ? named : positional) = true;
        if (named && positional) return raise_programming(curs, "argument formats can't be mixed");
    }
    if (!positional && !named) {
        // Only %% (which still needs formatting), or nothing to do at all.
        if (percent && !(*cvt = PyTuple_New(0))) return -1;
        return 0;
    }

    ref container;
    if (named) {
        if (!(container = ref::steal(PyDict_New()))) return -1;
    } else {
        const Py_ssize_t len = PyObject_Length(vars);
        if (len < 0) return -1;
        if (!(container = ref::steal(PyTuple_New(len)))) return -1;
    }
    Py_ssize_t index = 0;
    for (Py_ssize_t i = 0;; i = ph.next) {
        if (scan_placeholder(curs, q, n, i, ph) < 0) return -1;
        if (ph.kind == token::end) break;
        if (ph.kind == token::named) {
            ref key = ref::steal(placeholder_key(q, ph));
            if (!key) return -1;
            // Looked up every time, but adapted only the first time.
            ref value = ref::steal(PyObject_GetItem(vars, key.get()));
            if (!value) return -1;
            const int seen = PyDict_Contains(container.get(), key.get());
            if (seen < 0) return -1;
            if (!seen) {
                ref lit = ref::steal(literal_for(value.get(), conn));
                if (!lit || PyDict_SetItem(container.get(), key.get(), lit.get()) < 0) return -1;
            }
        } else if (ph.kind == token::positional) {
            ref value = ref::steal(PySequence_GetItem(vars, index));
            if (!value) return -1;
            // A sequence may answer items past the length it reported.
            if (index >= PyTuple_GET_SIZE(container.get())) {
                PyErr_SetString(PyExc_IndexError,
                                "the arguments sequence is shorter than its items");
                return -1;
            }
            PyObject* lit = literal_for(value.get(), conn);
            if (!lit) return -1;
            PyTuple_SET_ITEM(container.get(), index, lit);
            ++index;
        }
    }

    if (positional) {
        // Unused arguments only count; no slot is left empty.
        const Py_ssize_t len = PyTuple_GET_SIZE(container.get());
        for (Py_ssize_t k = index; k < len; ++k)
            PyTuple_SET_ITEM(container.get(), k, Py_NewRef(Py_None));
    }
    *cvt = container.release();
    return 0;
}

PyObject* format_query_with_args(cursorObject* curs, PyObject* query, PyObject* cvt)
{
    const char* q = PyBytes_AS_STRING(query);
    const Py_ssize_t n = PyBytes_GET_SIZE(query);
    const bool positional = PyTuple_Check(cvt);
    const Py_ssize_t argc = positional ? PyTuple_GET_SIZE(cvt) : 0;

    // The literals bound the output, so positional queries never grow it.
    Py_ssize_t size = n + 100;
    for (Py_ssize_t k = 0; k < argc; ++k) {
        PyObject* v = PyTuple_GET_ITEM(cvt, k);
        if (PyBytes_CheckExact(v)) {
            if (PyBytes_GET_SIZE(v) > PY_SSIZE_T_MAX - size) return PyErr_NoMemory();
            size += PyBytes_GET_SIZE(v);
        }
    }
    output out(size);
    if (!out.ok()) return nullptr;

    Py_ssize_t argi = 0;
    placeholder ph;
    for (Py_ssize_t i = 0;; i = ph.next) {
        if (scan_placeholder(curs, q, n, i, ph) < 0) return nullptr;
        if (out.write(q + i, ph.start - i, n - ph.start) < 0) return nullptr;
        if (ph.kind == token::end) break;
        if (ph.kind == token::percent) {
            if (out.write("%", 1, n - ph.next) < 0) return nullptr;
            continue;
        }

        ref value;
        if (ph.kind == token::positional) {
            if (!positional) {
                raise_programming(curs, "argument formats can't be mixed");
                return nullptr;
            }
            if (argi >= argc) {
                raise_programming(curs, "not enough arguments for format string");
                return nullptr;
            }
            value = ref::borrow(PyTuple_GET_ITEM(cvt, argi++));
        } else {
            if (positional) {
                raise_programming(curs, "argument formats can't be mixed");
                return nullptr;
            }
            ref key = ref::steal(placeholder_key(q, ph));
            if (!key) return nullptr;
            value = ref::steal(PyObject_GetItem(cvt, key.get()));
            if (!value) return nullptr;
        }
        // An adapter may hand back anything; only plain bytes are spliced.
        if (!PyBytes_CheckExact(value.get())) {
            PyErr_Format(PyExc_ValueError, "only bytes values expected, got %s",
                         Py_TYPE(value.get())->tp_name);
            return nullptr;
        }
        if (out.write(PyBytes_AS_STRING(value.get()), PyBytes_GET_SIZE(value.get()),
                      n - ph.next) < 0)
            return nullptr;
    }
    if (argi < argc) {
        raise_programming(curs, "not all arguments converted during string formatting");
        return nullptr;
    }
    return out.finish();
}

PyObject* curs_bind_vars(cursorObject* curs, PyObject* q, PyObject* vars)
{
    if (!vars || vars == Py_None) return Py_NewRef(q);
    PyObject* cvt = nullptr;
    if (_mogrify(vars, q, curs, &cvt) < 0) return nullptr;
    if (!cvt) return Py_NewRef(q);
    ref owned = ref::steal(cvt);
    return format_query_with_args(curs, q, cvt);
}

PyObject* curs_mogrify(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"query", "vars", nullptr};
    PyObject* query = nullptr;
    PyObject* vars = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &query,
                                     &vars))
        return nullptr;
    auto* curs = reinterpret_cast<cursorObject*>(self);
    ref q = ref::steal(query_to_bytes(curs, query));
    if (!q) return nullptr;
    return curs_bind_vars(curs, q.get(), vars);
}
