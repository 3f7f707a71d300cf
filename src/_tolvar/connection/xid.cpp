// The Xid type: a two-phase transaction identifier, formatted to and parsed
// from the transaction ids the server keeps in pg_prepared_xacts.
#include "connection/xid.hpp"
#include "cursor/cursor.hpp"

using tv::ref;

namespace {

xidObject* as_xid(PyObject* o) { return reinterpret_cast<xidObject*>(o); }

// The limit counts bytes; since only printable ASCII passes check_part, bytes and characters
// agree.
constexpr size_t xid_part_max = 64;

// gtrid and bqual: at most 64 bytes of printable ASCII.
bool check_part(const char* text, const char* what)
{
    // strlen is enough: the "s" format in xid_init has already refused strings with an embedded
    // NUL.
    const size_t n = std::strlen(text);
    if (n > xid_part_max) {
        PyErr_Format(PyExc_ValueError, "%s must be a string no longer than 64 characters", what);
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only 32 (space) through 126 pass: "a b" is accepted, while a tab, DEL or any non-ASCII
        // character (whose UTF-8 bytes are all above 126) is refused.
        if (c < 32 || c > 126) {
            PyErr_Format(PyExc_ValueError, "%s must contain only printable characters.", what);
            return false;
        }
    }
    return true;
}

bool check_initialised(xidObject* self)
{
    // Every successful init and xid_parse_string set gtrid, so a null one means the object came
    // from tp_new without init, as Xid.__new__(Xid) gives.
    if (self->gtrid) return true;
    PyErr_SetString(InterfaceError, "the Xid is not initialised");
    return false;
}

// base64.b64encode / b64decode of `data`, the result decoded as UTF-8.
PyObject* base64_call(const char* func, PyObject* data)
{
    // Imported on every call; after the first import Python finds the module in sys.modules.
    ref mod = ref::steal(PyImport_ImportModule("base64"));
    if (!mod) return nullptr;
    ref fn = ref::steal(PyObject_GetAttrString(mod.get(), func));
    if (!fn) return nullptr;
    ref out = ref::steal(PyObject_CallOneArg(fn.get(), data));
    if (!out) return nullptr;
    // b64encode gives ASCII; b64decode may give any bytes, and "replace" turns invalid UTF-8 into
    // U+FFFD instead of failing, a character Xid's init later refuses as unprintable.
    return PyUnicode_FromEncodedObject(out.get(), "utf-8", "replace");
}

PyObject* base64_of_text(PyObject* text)
{
    // as_utf8_bytes is given a reference of its own, as with release() elsewhere, so the caller's
    // text keeps its reference.
    ref bytes = ref::steal(as_utf8_bytes(Py_NewRef(text)));
    if (!bytes) return nullptr;
    return base64_call("b64encode", bytes.get());
}

// The compiled pattern of an XA transaction id, compiled once.
ref xa_pattern()
{
    // Holds the main interpreter's compiled pattern for the life of the process.
    static PyObject* cached = nullptr;
    // Sub-interpreters have their own re module: never share the object.
    const bool main = PyInterpreterState_Get() == PyInterpreterState_Main();
    if (main && cached) return ref::borrow(cached);
    ref mod = ref::steal(PyImport_ImportModule("re"));
    if (!mod) return nullptr;
    ref pattern = ref::steal(
        PyObject_CallMethod(mod.get(), "compile", "s", "^(\\d+)_([^_]*)_([^_]*)$"));
    // Cached only for the main interpreter; any other interpreter compiles the pattern on every
    // call.
    if (pattern && main && !cached) cached = pattern.new_ref();
    return pattern;
}

// The XA reading of `s`, or null (with or without an exception set) when
// `s` is not exactly the transaction id of a valid XA identifier.
ref parse_xa(PyObject* s)
{
    ref pattern = xa_pattern();
    if (!pattern) return nullptr;
    ref match = ref::steal(PyObject_CallMethod(pattern.get(), "match", "O", s));
    // A bytes s raises TypeError here, because the pattern is str, so only str ids are ever parsed
    // as XA; no match returns null with no exception.
    if (!match || match.get() == Py_None) return nullptr;
    ref groups = ref::steal(PyObject_CallMethod(match.get(), "groups", nullptr));
    if (!groups || !PyTuple_Check(groups.get()) || PyTuple_GET_SIZE(groups.get()) != 3)
        return nullptr;
    // The group is all digits, but its value can exceed a C int; the Xid call below then refuses
    // it through its "i" format.
    ref format_id = ref::steal(PyLong_FromUnicodeObject(PyTuple_GET_ITEM(groups.get(), 0), 10));
    if (!format_id) return nullptr;
    ref gtrid = ref::steal(base64_call("b64decode", PyTuple_GET_ITEM(groups.get(), 1)));
    if (!gtrid) return nullptr;
    ref bqual = ref::steal(base64_call("b64decode", PyTuple_GET_ITEM(groups.get(), 2)));
    if (!bqual) return nullptr;
    // Built through the type, so init validates the decoded parts: an out-of-range format_id, a
    // part over 64 bytes or an unprintable one fails here and the string is kept unparsed.
    ref xid = ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&xidType),
                                                      format_id.get(), gtrid.get(), bqual.get(),
                                                      nullptr));
    if (!xid) return nullptr;
    // Base64 and digits have more than one spelling (padding bits, leading
    // zeros, characters b64decode skips, a final newline the pattern lets
    // through): unless the identifier prints back as `s` exactly, committing
    // it would name another transaction than the one read.
    ref printed = ref::steal(xid_transaction_id(as_xid(xid.get())));
    if (!printed) return nullptr;
    // -1 (comparison error) and 0 (mismatch) both return null, sending the caller to the unparsed
    // form.
    const int same = PyObject_RichCompareBool(printed.get(), s, Py_EQ);
    if (same <= 0) return nullptr;
    return xid;
}

int xid_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"format_id", "gtrid", "bqual", nullptr};
    int format_id = 0;
    const char* gtrid = nullptr;
    const char* bqual = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iss", const_cast<char**>(kwlist), &format_id,
                                     &gtrid, &bqual))
        return -1;
    if (format_id < 0) {
        PyErr_SetString(PyExc_ValueError, "format_id must be a non-negative 32-bit integer");
        return -1;
    }
    if (!check_part(gtrid, "gtrid") || !check_part(bqual, "bqual")) return -1;
    // All three values are built before any slot is set, so a failing re-init leaves an existing
    // Xid unchanged.
    ref fid = ref::steal(PyLong_FromLong(format_id));
    ref g = ref::steal(PyUnicode_FromString(gtrid));
    ref b = ref::steal(PyUnicode_FromString(bqual));
    if (!fid || !g || !b) return -1;
    xidObject* self = as_xid(o);
    tv::set_slot(self->format_id, fid.release());
    tv::set_slot(self->gtrid, g.release());
    tv::set_slot(self->bqual, b.release());
    // Re-running init resets any prepared, owner and database values that xid_recover_list filled
    // in.
    tv::set_slot(self->prepared, Py_NewRef(Py_None));
    tv::set_slot(self->owner, Py_NewRef(Py_None));
    tv::set_slot(self->database, Py_NewRef(Py_None));
    return 0;
}

void xid_dealloc(PyObject* o)
{
    xidObject* self = as_xid(o);
    // Py_CLEAR accepts null slots, as left by an object whose init never ran.
    Py_CLEAR(self->format_id);
    Py_CLEAR(self->gtrid);
    Py_CLEAR(self->bqual);
    Py_CLEAR(self->prepared);
    Py_CLEAR(self->owner);
    Py_CLEAR(self->database);
    // The object's own type frees it, so a Python subclass (Py_TPFLAGS_BASETYPE is set) uses its
    // own deallocator.
    Py_TYPE(o)->tp_free(o);
}

// Slots can be null before init; repr and item access show that as None.
PyObject* or_none(PyObject* v) { return v ? v : Py_None; }

PyObject* xid_repr(PyObject* o)
{
    xidObject* self = as_xid(o);
    if (!self->gtrid) return PyUnicode_FromString("<Xid: not initialised>");
    // A None format_id marks an unparsed id whose whole text is in gtrid, giving for example <Xid:
    // 'foo' (unparsed)>.
    if (!self->format_id || self->format_id == Py_None)
        return PyUnicode_FromFormat("<Xid: %R (unparsed)>", self->gtrid);
    // For example <Xid: (42, 'abc', 'q')>.
    return PyUnicode_FromFormat("<Xid: (%R, %R, %R)>", self->format_id, self->gtrid,
                                or_none(self->bqual));
}

PyObject* xid_str(PyObject* o)
{
    ref tid = ref::steal(xid_transaction_id(as_xid(o)));
    if (!tid) return nullptr;
    // An unparsed id read from bytes prints as text all the same.
    if (PyBytes_Check(tid.get())) return decode_utf8_replace(tid.release());
    return tid.release();
}

// Fixed at 3, for unparsed ids too, whose format_id and bqual read as None.
Py_ssize_t xid_len(PyObject*) { return 3; }

PyObject* xid_item(PyObject* o, Py_ssize_t i)
{
    xidObject* self = as_xid(o);
    // The interpreter has already added the length to a negative index:
    // adding it again would make x[-4] read as x[2].
    switch (i) {
    case 0: return Py_NewRef(or_none(self->format_id));
    case 1: return Py_NewRef(or_none(self->gtrid));
    case 2: return Py_NewRef(or_none(self->bqual));
    default:
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return nullptr;
    }
}

// Exposed as Xid.from_string; METH_STATIC passes no instance, so the first parameter is unused.
PyObject* xid_from_string(PyObject*, PyObject* s) { return xid_parse_string(s); }

PyMethodDef xid_methods[] = {
    {"from_string", xid_from_string, METH_O | METH_STATIC,
     "from_string(s, /)\n--\n\n"
     "Create a `!Xid` object from a string representation. Static method.\n\n"
     "If *s* is the transaction id of an XA identifier the result has its\n"
     "format_id, gtrid and bqual; any other str or bytes gives an unparsed\n"
     "identifier (format_id and bqual None) that prints as *s*.\n"
     "Raises TypeError if *s* is not a str or bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// READONLY makes the fields unassignable from Python; T_OBJECT reads a null slot as None.
PyMemberDef xid_members[] = {
    {"format_id", T_OBJECT, offsetof(xidObject, format_id), READONLY,
     "Format ID in a XA transaction.\n\nNone for an unparsed identifier."},
    {"gtrid", T_OBJECT, offsetof(xidObject, gtrid), READONLY,
     "Global transaction ID in a XA transaction.\n\n"
     "For an unparsed identifier, the whole transaction id."},
    {"bqual", T_OBJECT, offsetof(xidObject, bqual), READONLY,
     "Branch qualifier of the transaction.\n\nNone for an unparsed identifier."},
    {"prepared", T_OBJECT, offsetof(xidObject, prepared), READONLY,
     "Timestamp (with timezone) in which a recovered transaction was prepared."},
    {"owner", T_OBJECT, offsetof(xidObject, owner), READONLY,
     "Name of the user who prepared a recovered transaction."},
    {"database", T_OBJECT, offsetof(xidObject, database), READONLY,
     "Database the recovered transaction belongs to."},
    {nullptr, 0, 0, 0, nullptr},
};

PySequenceMethods xid_sequence = {
    .sq_length = xid_len,
    .sq_item = xid_item,
};

}  // namespace

PyObject* xid_coerce(PyObject* obj)
{
    // Anything that is not an Xid or a subclass goes through the string parser, which raises
    // TypeError unless it is str or bytes.
    if (!PyObject_TypeCheck(obj, &xidType)) return xid_parse_string(obj);
    // An Xid made without init has no gtrid and is refused here rather than sent to the server.
    if (!check_initialised(as_xid(obj))) return nullptr;
    return Py_NewRef(obj);
}

PyObject* xid_parse_string(PyObject* s)
{
    if (!PyUnicode_Check(s) && !PyBytes_Check(s)) {
        PyErr_SetString(PyExc_TypeError, "not a valid transaction id");
        return nullptr;
    }
    // Any non-XA string fails here, with or without an exception; the exception is dropped because
    // the fallback below accepts every str and bytes.
    if (ref xid = parse_xa(s)) return xid.release();
    PyErr_Clear();

    // Any other id the server may hold: kept as it is, printed as it is.
    ref xid = ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&xidType), "iss", 0,
                                               "", ""));
    if (!xid) return nullptr;
    xidObject* self = as_xid(xid.get());
    tv::set_slot(self->gtrid, Py_NewRef(s));
    tv::set_slot(self->format_id, Py_NewRef(Py_None));
    tv::set_slot(self->bqual, Py_NewRef(Py_None));
    return xid.release();
}

PyObject* xid_transaction_id(xidObject* xid)
{
    if (!check_initialised(xid)) return nullptr;
    // Unparsed: the transaction id is gtrid as stored, possibly bytes, which xid_str decodes.
    if (!xid->format_id || xid->format_id == Py_None) return Py_NewRef(xid->gtrid);
    ref gtrid = ref::steal(base64_of_text(xid->gtrid));
    if (!gtrid) return nullptr;
    ref bqual = ref::steal(base64_of_text(or_none(xid->bqual)));
    if (!bqual) return nullptr;
    // %S applies str() to format_id: 42, "abc" and "q" give "42_YWJj_cQ==", which parse_xa reads
    // back to the same three values.
    return PyUnicode_FromFormat("%S_%U_%U", xid->format_id, gtrid.get(), bqual.get());
}

PyObject* xid_recover_list(connectionObject* conn)
{
    // A new cursor on this connection; all rows are fetched before it is closed, so they outlive
    // it.
    ref curs = ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&cursorType),
                                              reinterpret_cast<PyObject*>(conn)));
    if (!curs) return nullptr;
    ref rv = ref::steal(PyObject_CallMethod(
        curs.get(), "execute", "s", "SELECT gid, prepared, owner, database FROM pg_prepared_xacts"));
    if (!rv) return nullptr;
    ref rows = ref::steal(PyObject_CallMethod(curs.get(), "fetchall", nullptr));
    if (!rows) return nullptr;
    rv = ref::steal(PyObject_CallMethod(curs.get(), "close", nullptr));
    if (!rv) return nullptr;

    ref seq = ref::steal(PySequence_Fast(rows.get(), "fetchall() must return a sequence"));
    if (!seq) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    ref list = ref::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Row layout follows the SELECT: column 0 is gid, and columns 1 to 3 fill prepared, owner
        // and database in that order.
        PyObject* row = PySequence_Fast_GET_ITEM(seq.get(), i);
        ref gid = ref::steal(PySequence_GetItem(row, 0));
        if (!gid) return nullptr;
        // Every gid becomes an Xid: ids in XA form are parsed, any other stays unparsed and prints
        // as it was read.
        ref xid = ref::steal(xid_parse_string(gid.get()));
        if (!xid) return nullptr;
        xidObject* x = as_xid(xid.get());
        PyObject** fields[] = {&x->prepared, &x->owner, &x->database};
        for (Py_ssize_t k = 0; k < 3; ++k) {
            PyObject* item = PySequence_GetItem(row, k + 1);
            if (!item) return nullptr;
            // The reference from PySequence_GetItem goes straight into the slot, as release() does
            // elsewhere.
            tv::set_slot(*fields[k], item);
        }
        // PyList_SET_ITEM steals the reference; an early return leaves later items null, which
        // freeing the list accepts.
        PyList_SET_ITEM(list.get(), i, xid.release());
    }
    return list.release();
}

PyTypeObject xidType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.Xid",
    .tp_basicsize = sizeof(xidObject),
    .tp_dealloc = xid_dealloc,
    .tp_repr = xid_repr,
    .tp_as_sequence = &xid_sequence,
    .tp_str = xid_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Xid(format_id, gtrid, bqual)\n--\n\n"
              "A transaction identifier used for two-phase commit.\n\n"
              "Usually returned by the connection methods xid() and tpc_recover().\n"
              "format_id is a non-negative 32-bit integer; gtrid and bqual are\n"
              "strings of at most 64 printable ASCII characters (ValueError\n"
              "otherwise). The object is a sequence of (format_id, gtrid, bqual);\n"
              "str() gives the transaction id sent to the server.",
    .tp_methods = xid_methods,
    .tp_members = xid_members,
    .tp_init = xid_init,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = PyType_GenericNew,
};
