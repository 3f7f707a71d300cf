// Composite types: the server's record text ("(1,abc,)", quoted fields for
// texts with commas, quotes or parentheses, nested records and arrays as
// quoted fields) parsed field by field, each converted by the typecaster of
// its attribute type, into a tuple subclass (named tuples) or through a
// Python callable taking the list of values.
#include "typecast/valuetypes.hpp"

#include <iterator>

using tv::ref;

namespace {

// Parser state set once by parser_new, which leaves exactly one of tuple_class and make non-null
// and atttypes holding only ints; tp_clear can later null every field, so entry points that run
// outside cast_composite check atttypes first.
struct compositeParserObject {
    PyObject_HEAD
    PyObject* atttypes;    // tuple of int: the attribute type OIDs
    PyObject* tuple_class; // a tuple subclass filled directly, or null
    PyObject* make;        // a callable given the list of values, or null
};

compositeParserObject* as_parser(PyObject* o) noexcept
{
    return reinterpret_cast<compositeParserObject*>(o);
}

// Declared ahead so that cast_composite can name the type it expects the running parser to have
// before the full definition below.
extern PyTypeObject compositeParserType;

// The container the values go to: an instance of the tuple subclass (as
// tuple.__new__(cls, values) makes it, without the intermediate tuple) or
// the list for make(). Its items start null, which both allow on release.
PyObject* new_container(compositeParserObject* p, Py_ssize_t n)
{
    if (!p->tuple_class) return PyList_New(n);
    auto* type = reinterpret_cast<PyTypeObject*>(p->tuple_class);
    // The subclass's own __new__ and __init__ never run: tp_alloc returns an instance of `type`
    // with n empty slots, and parse_composite fills each slot by index.
    return type->tp_alloc(type, n);
}

// Reads one field per attribute type, left to right. Example: atttypes (23, 25, 23) and "(1,abc,)"
// give the int caster "1", the text caster "abc", and None for the empty last field. Returns a new
// reference, or null with an exception set; on an early return, `out` frees the partly filled
// container.
PyObject* parse_composite(compositeParserObject* p, const char* s, Py_ssize_t len, PyObject* curs)
{
    // Our own reference: a caster may run code that drops the parser.
    ref types = ref::borrow(p->atttypes);
    const Py_ssize_t n = PyTuple_GET_SIZE(types.get());
    Py_ssize_t pos = 0;
    tv::skip_spaces(s, len, pos);
    if (pos == len || s[pos] != '(') return tv::malformed("malformed record: missing '('", s, len);
    ++pos;

    ref out = ref::steal(new_container(p, n));
    if (!out) return nullptr;
    const bool is_tuple = p->tuple_class != nullptr;
    // Steals `v` into slot i. The SET_ITEM macros release nothing, which is sound here because
    // each slot is still empty and each index is written once.
    auto put = [&](Py_ssize_t i, PyObject* v) {
        if (is_tuple) PyTuple_SET_ITEM(out.get(), i, v);
        else PyList_SET_ITEM(out.get(), i, v);
    };
    tv::scratch_buffer buf;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Every field after the first needs a comma before it. With three types, "(1,2)" reaches
        // ')' here and is reported as too few fields.
        if (i > 0) {
            if (pos >= len || s[pos] != ',')
                return tv::malformed("malformed record: too few fields", s, len);
            ++pos;
        }
        // Only a bare empty field is NULL. A quoted "" does not match this test, so it reaches
        // scan_field and is passed to the caster as empty text.
        if (pos < len && (s[pos] == ',' || s[pos] == ')')) {
            put(i, Py_NewRef(Py_None));  // an empty field is a NULL
            continue;
        }
        const char* data = nullptr;
        Py_ssize_t m = 0;
        switch (tv::scan_field(s, len, pos, ',', ')', ')', buf, data, m)) {
        case tv::field_scan::ok:
            break;
        // Nothing more is set here; the error from the failed allocation is returned as it is.
        case tv::field_scan::no_memory:
            return nullptr;
        case tv::field_scan::unterminated:
            return tv::malformed("malformed record: unterminated field", s, len);
        }
        // Each field gets the caster that `curs` would pick for that attribute's OID, so the same
        // parser can convert differently under different cursors.
        ref caster = tv::typecaster_for_oid(curs, PyTuple_GET_ITEM(types.get(), i));
        PyObject* v = typecast_apply(caster.get(), data, m, curs);
        // Before returning, the conversion error is routed through value_error_as_data_error
        // together with the field's text.
        if (!v) {
            tv::value_error_as_data_error("malformed record field", data, m);
            return nullptr;
        }
        put(i, v);
    }
    // After the last field only ')' may follow; a comma means the text has more fields than
    // atttypes. When atttypes is empty, the loop is skipped and "()" is accepted as a record with
    // no fields.
    if (pos >= len || s[pos] != ')')
        return tv::malformed("malformed record: too many fields", s, len);
    ++pos;
    tv::skip_spaces(s, len, pos);
    if (pos != len) return tv::malformed("malformed record: junk after ')'", s, len);
    // The tuple is the finished value. In the other case, make receives the list and its result is
    // returned, or null if it raised. The list is released either way.
    if (is_tuple) return out.release();
    ref make = ref::borrow(p->make);
    return PyObject_CallOneArg(make.get(), out.get());
}

PyObject* cast_composite(const char* s, Py_ssize_t len, PyObject* curs)
{
    if (!s) Py_RETURN_NONE;
    // Looks up, through `curs`, the parser the running typecaster was built with, and expects it
    // to be a CompositeParser. `keep` holds that parser for the whole parse.
    PyObject* p = tv::running_parser(curs, &compositeParserType, "composite");
    if (!p) return nullptr;
    ref keep = ref::borrow(p);
    return parse_composite(as_parser(p), s, len, curs);
}

// ---------------------------------------------------------------------------
// The type

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"atttypes", "tuple_class", "make", nullptr};
    PyObject* atttypes = nullptr;
    PyObject* cls = Py_None;
    PyObject* make = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|OO:CompositeParser",
                                     const_cast<char**>(kwlist), &PyTuple_Type, &atttypes, &cls,
                                     &make))
        return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(atttypes);
    // Checked here so that parse_composite can pass every item straight to typecaster_for_oid.
    // Because the check is PyLong_Check, bool values also pass.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyLong_Check(PyTuple_GET_ITEM(atttypes, i))) {
            PyErr_SetString(PyExc_TypeError, "atttypes must be a tuple of OIDs");
            return nullptr;
        }
    }
    // Both None or both given are refused alike, since parse_composite needs exactly one way to
    // build the value.
    if ((cls == Py_None) == (make == Py_None)) {
        PyErr_SetString(PyExc_TypeError, "give either tuple_class or make");
        return nullptr;
    }
    if (cls != Py_None &&
        !(PyType_Check(cls) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type))) {
        PyErr_SetString(PyExc_TypeError, "tuple_class must be a subclass of tuple");
        return nullptr;
    }
    if (make != Py_None && !PyCallable_Check(make)) {
        PyErr_SetString(PyExc_TypeError, "make must be callable");
        return nullptr;
    }
    // Fields are stored only after every check has passed, so a failed call never leaves a partly
    // set parser.
    ref self = ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    compositeParserObject* p = as_parser(self.get());
    p->atttypes = Py_NewRef(atttypes);
    p->tuple_class = cls != Py_None ? Py_NewRef(cls) : nullptr;
    p->make = make != Py_None ? Py_NewRef(make) : nullptr;
    return self.release();
}

int parser_traverse(PyObject* o, visitproc visit, void* arg)
{
    compositeParserObject* p = as_parser(o);
    Py_VISIT(p->atttypes);
    Py_VISIT(p->tuple_class);
    Py_VISIT(p->make);
    return 0;
}

int parser_clear(PyObject* o)
{
    compositeParserObject* p = as_parser(o);
    Py_CLEAR(p->atttypes);
    Py_CLEAR(p->tuple_class);
    Py_CLEAR(p->make);
    return 0;
}

void parser_dealloc(PyObject* o)
{
    // Untracked first, so the collector cannot visit the object while its references are being
    // dropped.
    PyObject_GC_UnTrack(o);
    parser_clear(o);
    Py_TYPE(o)->tp_free(o);
}

PyObject* parser_parse(PyObject* self, PyObject* args)
{
    PyObject* value = nullptr;
    PyObject* curs = Py_None;
    if (!PyArg_ParseTuple(args, "O|O:parse", &value, &curs)) return nullptr;
    if (value == Py_None) Py_RETURN_NONE;
    // Null once tp_clear has run. parse_composite reads the tuple's size without a check, so the
    // check has to happen here.
    if (!as_parser(self)->atttypes) {
        PyErr_SetString(PyExc_TypeError, "CompositeParser not initialised");
        return nullptr;
    }
    ref text = tv::text_bytes(value, curs, "record");
    if (!text) return nullptr;
    return parse_composite(as_parser(self), PyBytes_AS_STRING(text.get()),
                           PyBytes_GET_SIZE(text.get()), curs);
}

PyObject* parser_new_type(PyObject* self, PyObject* args)
{
    PyObject* values = nullptr;
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!:new_type", &PyTuple_Type, &values, &PyUnicode_Type, &name))
        return nullptr;
    // This parser becomes the typecaster's base object, and installing cast_composite lets the
    // cursor path find the parser again.
    PyObject* t = typecast_create(name, values, nullptr, self);
    if (!t) return nullptr;
    reinterpret_cast<typecastObject*>(t)->native_cast = cast_composite;
    return t;
}

PyMethodDef parser_methods[] = {
    {"parse", parser_parse, METH_VARARGS,
     "parse($self, s, curs=None, /)\n--\n\n"
     "The value of the record text `s` (None for None), each field converted\n"
     "by its attribute type's typecaster as `curs` would choose it. Raises\n"
     "DataError when `s` is not a record of as many fields as attributes."},
    {"new_type", parser_new_type, METH_VARARGS,
     "new_type($self, values, name, /)\n--\n\n"
     "A typecaster converting the types `values` (OIDs) with this parser."},
    {nullptr, nullptr, 0, nullptr},
};
// Two methods plus the null sentinel; adding a method without updating this count breaks the
// build.
static_assert(std::size(parser_methods) == 2 + 1);

PyMemberDef parser_members[] = {
    {"atttypes", T_OBJECT, offsetof(compositeParserObject, atttypes), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
static_assert(std::size(parser_members) == 1 + 1);

PyTypeObject compositeParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2._tolvar.CompositeParser",
    .tp_basicsize = sizeof(compositeParserObject),
    .tp_dealloc = parser_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "CompositeParser(atttypes, tuple_class=None, make=None)\n--\n\n"
              "Parses record text of a composite type whose attributes have the\n"
              "type OIDs `atttypes`. Values are built as instances of the tuple\n"
              "subclass `tuple_class` (filled directly, as tuple.__new__ does), or\n"
              "by calling make(list_of_values); exactly one of the two is given.",
    .tp_traverse = parser_traverse,
    .tp_clear = parser_clear,
    .tp_methods = parser_methods,
    .tp_members = parser_members,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = parser_new,
    .tp_free = PyObject_GC_Del,
};

}  // namespace

int typecast_composite_setup(PyObject* module)
{
    Py_SET_TYPE(&compositeParserType, &PyType_Type);
    // Readies the static type before it is exposed. PyModule_AddObjectRef takes its own reference,
    // so the static object is not consumed.
    if (PyType_Ready(&compositeParserType) < 0) return -1;
    return PyModule_AddObjectRef(module, "CompositeParser",
                                 reinterpret_cast<PyObject*>(&compositeParserType));
}
