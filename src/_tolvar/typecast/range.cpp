// Ranges: the server's text form ("[1,10)", "(,5]", "empty", quoted bounds
// for texts with commas or quotes) parsed into objects of a Python range
// class, each bound converted by the typecaster of the range's subtype.
//
// A RangeParser holds what one range type needs: the class to build, the
// subtype OID, and, when the class only stores its arguments in the slots
// _lower, _upper and _bounds, those slots, so that objects are built by
// filling them rather than by calling the class.
#include "typecast/valuetypes.hpp"

#include <array>
#include <iterator>

using tv::ref;

namespace {

// Per-range-type state. parser_new sets the three slot fields together: all three descriptors with
// fill_slots, all null without it. make_range tests only bounds_slot to choose how objects are
// built.
struct rangeParserObject {
    PyObject_HEAD
    PyObject* range_class;
    PyObject* subtype_oid;   // int
    PyObject* lower_slot;    // data descriptors, all null when calling the class
    PyObject* upper_slot;
    PyObject* bounds_slot;
};

rangeParserObject* as_parser(PyObject* o) noexcept { return reinterpret_cast<rangeParserObject*>(o); }

// The four bounds texts, made once: index lower_inc * 2 + upper_inc.
constexpr std::array<const char*, 4> bounds_texts = {"()", "(]", "[)", "[]"};
// Interned strings for the four bounds texts, shared by every parser and never released here. For
// "[1,10)" lower_inc is 1 and upper_inc is 0, so the index is 2 and the bounds object is "[)".
PyObject* bounds_objects[bounds_texts.size()] = {};

// Entries already made are kept. A repeated setup after an earlier failure makes only the missing
// ones and never replaces an interned string.
int make_bounds_objects()
{
    for (std::size_t i = 0; i < bounds_texts.size(); ++i) {
        if (bounds_objects[i]) continue;
        bounds_objects[i] = PyUnicode_InternFromString(bounds_texts[i]);
        if (!bounds_objects[i]) return -1;
    }
    return 0;
}

// The empty positional tuple for the range_class(empty=True) call, made once by
// typecast_range_setup, because PyObject_Call takes a tuple even when there are no positional
// arguments.
PyObject* empty_args = nullptr;

extern PyTypeObject rangeParserType;

// An object of the parser's class: range_class(lower, upper, bounds), or
// range_class(empty=True) when `bounds` is null.
PyObject* make_range(rangeParserObject* p, PyObject* lower, PyObject* upper, PyObject* bounds)
{
    // With slots the object comes from tp_alloc, so neither __new__ nor __init__ runs. Null
    // arguments are stored as None, so an empty range has lower, upper and bounds all None.
    if (p->bounds_slot) {
        auto* type = reinterpret_cast<PyTypeObject*>(p->range_class);
        ref obj = ref::steal(type->tp_alloc(type, 0));
        if (!obj) return nullptr;
        // The first failed store stops the later ones and returns null; obj's reference then frees
        // the half-filled object.
        if (tv::set_through_descriptor(p->lower_slot, obj.get(), lower ? lower : Py_None) < 0 ||
            tv::set_through_descriptor(p->upper_slot, obj.get(), upper ? upper : Py_None) < 0 ||
            tv::set_through_descriptor(p->bounds_slot, obj.get(), bounds ? bounds : Py_None) < 0)
            return nullptr;
        return obj.release();
    }
    // Only parse_range's "empty" case passes a null bounds; lower and upper are null too and are
    // not passed to the class.
    if (!bounds) {
        ref kwargs = ref::steal(Py_BuildValue("{s:O}", "empty", Py_True));
        if (!kwargs) return nullptr;
        return PyObject_Call(p->range_class, empty_args, kwargs.get());
    }
    PyObject* argv[] = {lower, upper, bounds};
    return PyObject_Vectorcall(p->range_class, argv, 3, nullptr);
}

// One bound, from `pos` up to `a` or `b`: None when empty (infinite),
// else the subtype's conversion of its text.
ref read_bound(const char* s, Py_ssize_t len, Py_ssize_t& pos, char close, PyObject* caster,
               PyObject* curs, tv::scratch_buffer& buf, bool& failed)
{
    // failed starts true so that every error return reports failure; only an empty bound and a
    // successful conversion clear it.
    failed = true;
    // An empty bound means infinity. In "(,5]" the lower bound starts at the comma, and in "[1,)"
    // the upper one starts at the closing bracket. pos stays on that character for the caller's
    // checks.
    if (pos < len && (s[pos] == ',' || s[pos] == close)) {
        failed = false;
        return ref::borrow(Py_None);
    }
    const char* data = nullptr;
    Py_ssize_t n = 0;
    // As the server reads them: a bound ends at a comma or at the closing
    // bracket; whatever follows is checked by the caller.
    switch (tv::scan_field(s, len, pos, ',', close, close, buf, data, n)) {
    case tv::field_scan::ok:
        break;
    case tv::field_scan::no_memory:
        return nullptr;
    case tv::field_scan::unterminated:
        tv::malformed("malformed range", s, len);
        return nullptr;
    }
    // For "[1,10)" the lower call converts the text "1" and the upper one "10", each through the
    // subtype's typecaster with the same cursor.
    ref v = ref::steal(typecast_apply(caster, data, n, curs));
    failed = !v;
    // A failed conversion is reported against the text of the bound alone, not the whole range.
    if (failed) tv::value_error_as_data_error("malformed range bound", data, n);
    return v;
}

PyObject* parse_range(rangeParserObject* p, const char* s, Py_ssize_t len, PyObject* curs)
{
    Py_ssize_t pos = 0;
    // Spaces at both ends are ignored: end is moved back over trailing ones, and later scans are
    // bounded by end instead of len.
    tv::skip_spaces(s, len, pos);
    Py_ssize_t end = len;
    while (end > pos && tv::is_space(s[end - 1])) --end;
    // "empty" is matched without regard to case on the trimmed text, so " EMPTY " gives an empty
    // range.
    if (end - pos == 5 && PyOS_strnicmp(s + pos, "empty", 5) == 0)
        return make_range(p, nullptr, nullptr, nullptr);
    // The shortest range text is three characters, "(,)", with both bounds infinite. The two
    // brackets are checked independently, so mixed forms such as "[1,5)" pass.
    if (end - pos < 3 || (s[pos] != '[' && s[pos] != '(') || (s[end - 1] != ']' && s[end - 1] != ')'))
        return tv::malformed("malformed range", s, len);
    const bool lower_inc = s[pos] == '[';
    const bool upper_inc = s[end - 1] == ']';
    // pos now points to the first character of the lower bound.
    ++pos;

    // The caster is looked up once per value, so that what is registered on
    // the cursor or its connection applies to the bounds too.
    ref caster = tv::typecaster_for_oid(curs, p->subtype_oid);
    tv::scratch_buffer buf;
    bool failed = false;
    // The actual closing character ends both bounds, so in "[1,5)" a bound stops at ')' but not at
    // ']'.
    const char close = s[end - 1];
    // end is passed as the length, so the trailing spaces removed above are never scanned.
    ref lower = read_bound(s, end, pos, close, caster.get(), curs, buf, failed);
    if (failed) return nullptr;
    // The lower bound must be followed by a comma; "[1)" fails here.
    if (s[pos] != ',') return tv::malformed("malformed range", s, len);
    ++pos;
    ref upper = read_bound(s, end, pos, close, caster.get(), curs, buf, failed);
    if (failed) return nullptr;
    // The upper bound must stop exactly on the closing bracket. In "[1,2,3]" it stops at the
    // second comma, position 4, while end - 1 is 6, so the text is malformed.
    if (pos != end - 1) return tv::malformed("malformed range", s, len);
    // For "(,5]" lower_inc is 0 and upper_inc is 1, giving index 1, "(]", with lower None.
    return make_range(p, lower.get(), upper.get(), bounds_objects[lower_inc * 2 + upper_inc]);
}

// The native cast installed by new_type. A null text (SQL NULL) gives None before any parser is
// looked up. tv::running_parser is called while typecast_apply has stored the running typecaster
// on the cursor; for typecasters made by new_type, that typecaster's baseobj is this parser.
PyObject* cast_range(const char* s, Py_ssize_t len, PyObject* curs)
{
    if (!s) Py_RETURN_NONE;
    PyObject* p = tv::running_parser(curs, &rangeParserType, "range");
    if (!p) return nullptr;
    // An extra reference keeps the parser alive through parse_range, whose bound conversions can
    // run Python code.
    ref keep = ref::borrow(p);
    return parse_range(as_parser(p), s, len, curs);
}

// ---------------------------------------------------------------------------
// The type

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"range_class", "subtype_oid", "fill_slots", nullptr};
    PyObject* cls = nullptr;
    PyObject* oid = nullptr;
    int fill = 0;
    // "O!" requires subtype_oid to be an int; fill_slots, read with "p", takes any object by its
    // truth value.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO!|p:RangeParser", const_cast<char**>(kwlist),
                                     &cls, &PyLong_Type, &oid, &fill))
        return nullptr;
    if (!PyCallable_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "range_class must be callable");
        return nullptr;
    }
    // Filling slots allocates instances through the class's tp_alloc, so a callable that is not a
    // class is refused.
    if (fill && !PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "fill_slots needs a class");
        return nullptr;
    }
    ref lower, upper, bounds;
    if (fill) {
        // All three slot descriptors must exist; a missing one ends construction with the error
        // set by tv::slot_descriptor.
        if (!(lower = tv::slot_descriptor(cls, "_lower"))) return nullptr;
        if (!(upper = tv::slot_descriptor(cls, "_upper"))) return nullptr;
        if (!(bounds = tv::slot_descriptor(cls, "_bounds"))) return nullptr;
    }
    ref self = ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    rangeParserObject* p = as_parser(self.get());
    // Releasing the refs moves ownership into the object. Without fill_slots the refs are empty,
    // so the slot fields stay null.
    p->range_class = Py_NewRef(cls);
    p->subtype_oid = Py_NewRef(oid);
    p->lower_slot = lower.release();
    p->upper_slot = upper.release();
    p->bounds_slot = bounds.release();
    return self.release();
}

int parser_traverse(PyObject* o, visitproc visit, void* arg)
{
    rangeParserObject* p = as_parser(o);
    Py_VISIT(p->range_class);
    Py_VISIT(p->subtype_oid);
    Py_VISIT(p->lower_slot);
    Py_VISIT(p->upper_slot);
    Py_VISIT(p->bounds_slot);
    return 0;
}

int parser_clear(PyObject* o)
{
    rangeParserObject* p = as_parser(o);
    Py_CLEAR(p->range_class);
    Py_CLEAR(p->subtype_oid);
    Py_CLEAR(p->lower_slot);
    Py_CLEAR(p->upper_slot);
    Py_CLEAR(p->bounds_slot);
    return 0;
}

void parser_dealloc(PyObject* o)
{
    // Untracking first keeps the collector from visiting the object while its fields are cleared.
    PyObject_GC_UnTrack(o);
    parser_clear(o);
    Py_TYPE(o)->tp_free(o);
}

PyObject* parser_parse(PyObject* self, PyObject* args)
{
    PyObject* value = nullptr;
    PyObject* curs = Py_None;
    if (!PyArg_ParseTuple(args, "O|O:parse", &value, &curs)) return nullptr;
    // None gives None before the parser's state is checked.
    if (value == Py_None) Py_RETURN_NONE;
    // range_class is null once parser_clear has run, for instance after the collector broke a
    // cycle.
    if (!as_parser(self)->range_class) {
        PyErr_SetString(PyExc_TypeError, "RangeParser not initialised");
        return nullptr;
    }
    // The bytes from tv::text_bytes are parsed in place while text holds them.
    ref text = tv::text_bytes(value, curs, "range");
    if (!text) return nullptr;
    return parse_range(as_parser(self), PyBytes_AS_STRING(text.get()), PyBytes_GET_SIZE(text.get()),
                       curs);
}

PyObject* parser_new_type(PyObject* self, PyObject* args)
{
    PyObject* values = nullptr;
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!:new_type", &PyTuple_Type, &values, &PyUnicode_Type, &name))
        return nullptr;
    // The parser becomes the typecaster's baseobj, with no castobj.
    PyObject* t = typecast_create(name, values, nullptr, self);
    if (!t) return nullptr;
    // Setting native_cast makes typecast_apply take its native branch, which calls cast_range.
    reinterpret_cast<typecastObject*>(t)->native_cast = cast_range;
    return t;
}

PyMethodDef parser_methods[] = {
    {"parse", parser_parse, METH_VARARGS,
     "parse($self, s, curs=None, /)\n--\n\n"
     "The range object of the range text `s` (None for None). The bounds are\n"
     "converted by the subtype's typecaster as `curs` would choose it.\n"
     "Raises DataError when `s` is not range text."},
    {"new_type", parser_new_type, METH_VARARGS,
     "new_type($self, values, name, /)\n--\n\n"
     "A typecaster converting the types `values` (OIDs) with this parser."},
    {nullptr, nullptr, 0, nullptr},
};
// The count includes the null sentinel, so adding a method means updating this assertion.
static_assert(std::size(parser_methods) == 2 + 1);

PyMemberDef parser_members[] = {
    {"range_class", T_OBJECT, offsetof(rangeParserObject, range_class), READONLY, nullptr},
    {"subtype_oid", T_OBJECT, offsetof(rangeParserObject, subtype_oid), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
static_assert(std::size(parser_members) == 2 + 1);

PyTypeObject rangeParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2._tolvar.RangeParser",
    .tp_basicsize = sizeof(rangeParserObject),
    .tp_dealloc = parser_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "RangeParser(range_class, subtype_oid, fill_slots=False)\n--\n\n"
              "Parses the text of one range type into `range_class` objects.\n\n"
              "With `fill_slots` the objects are made without calling the class, by\n"
              "setting its slots _lower, _upper and _bounds (the class must only\n"
              "store its arguments there); otherwise the class is called as\n"
              "range_class(lower, upper, bounds) or range_class(empty=True).",
    .tp_traverse = parser_traverse,
    .tp_clear = parser_clear,
    .tp_methods = parser_methods,
    .tp_members = parser_members,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = parser_new,
    .tp_free = PyObject_GC_Del,
};

}  // namespace

int typecast_range_setup(PyObject* module)
{
    if (make_bounds_objects() < 0) return -1;
    // The empty tuple is made only on the first setup and kept afterwards.
    if (!empty_args && !(empty_args = PyTuple_New(0))) return -1;
    // The static initialiser leaves the metatype null, so it is set before PyType_Ready.
    Py_SET_TYPE(&rangeParserType, &PyType_Type);
    if (PyType_Ready(&rangeParserType) < 0) return -1;
    // PyModule_AddObjectRef adds its own reference to the static type.
    return PyModule_AddObjectRef(module, "RangeParser", reinterpret_cast<PyObject*>(&rangeParserType));
}
