// JSON: the callable the json and jsonb typecasters are built on. The
// typecaster decodes the text with the connection, then calls this object
// with (text, cursor); it calls loads(text) straight away, so that a value
// costs json.loads and no interpreted frame of ours around it.
#include "typecast/valuetypes.hpp"

#include <iterator>

using tv::ref;

namespace {

// Each instance holds a strong reference to `loads`, set in loader_new and dropped by
// loader_clear, and a per-instance entry point that every call goes through.
struct jsonLoaderObject {
    PyObject_HEAD
    PyObject* loads;
    // tp_vectorcall_offset points at this field, so a call on an instance runs whatever function
    // pointer loader_new stored here.
    vectorcallfunc vectorcall;
};

jsonLoaderObject* as_loader(PyObject* o) noexcept { return reinterpret_cast<jsonLoaderObject*>(o); }

PyObject* loader_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    // One or two positional arguments only: the cursor is accepted for the typecaster's calling
    // convention but never read, and any keyword is refused.
    if ((kwnames && PyTuple_GET_SIZE(kwnames)) || n < 1 || n > 2) {
        PyErr_SetString(PyExc_TypeError, "JsonLoader takes the text and, optionally, a cursor");
        return nullptr;
    }
    PyObject* value = args[0];
    if (value == Py_None) Py_RETURN_NONE;
    // A reference of our own keeps `loads` alive while it runs; the field is null once
    // loader_clear has run, as when the collector breaks a cycle.
    ref loads = ref::borrow(as_loader(self)->loads);
    if (!loads) {
        PyErr_SetString(PyExc_TypeError, "JsonLoader not initialised");
        return nullptr;
    }
    PyObject* res = PyObject_CallOneArg(loads.get(), value);
    if (!res && PyErr_ExceptionMatches(PyExc_ValueError)) {
        // json.JSONDecodeError among others: the server sent what `loads`
        // cannot read.
        Py_ssize_t len = 0;
        // Only a str value can supply its text for the message; for any other value the DataError
        // shows an empty text.
        const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &len) : nullptr;
        if (!text) {
            // Keep the ValueError itself rather than a failure to show it.
            if (PyUnicode_Check(value)) PyErr_Clear();
            text = "";
            len = 0;
        }
        // res stays null, so the caller sees the DataError made from the pending ValueError.
        tv::value_error_as_data_error("malformed JSON value", text, len);
    }
    return res;
}

PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // `loads` may be passed by position or by keyword.
    static const char* kwlist[] = {"loads", nullptr};
    PyObject* loads = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:JsonLoader", const_cast<char**>(kwlist),
                                     &loads))
        return nullptr;
    if (!PyCallable_Check(loads)) {
        PyErr_SetString(PyExc_TypeError, "loads must be callable");
        return nullptr;
    }
    // PyType_GenericAlloc zero-fills the object and starts GC tracking, so `loads` is null until
    // the next line sets it.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_loader(self)->loads = Py_NewRef(loads);
    // Without this pointer the vectorcall slot would be empty for this instance.
    as_loader(self)->vectorcall = loader_vectorcall;
    return self;
}

int loader_traverse(PyObject* o, visitproc visit, void* arg)
{
    Py_VISIT(as_loader(o)->loads);
    return 0;
}

int loader_clear(PyObject* o)
{
    Py_CLEAR(as_loader(o)->loads);
    return 0;
}

void loader_dealloc(PyObject* o)
{
    // Untracking comes first, so the collector never visits an object whose `loads` is being
    // released.
    PyObject_GC_UnTrack(o);
    loader_clear(o);
    Py_TYPE(o)->tp_free(o);
}

// The call again as a method, for its text signature (calls take the
// vectorcall path).
PyObject* loader_call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames)
{
    // The plain count is passed without the arguments-offset flag, so loader_vectorcall never
    // writes before args.
    return loader_vectorcall(self, args, static_cast<size_t>(nargs), kwnames);
}

PyMethodDef loader_methods[] = {
    {"__call__", TV_METH(loader_call_method), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, value, cursor=None, /)\n--\n\n"
     "None for None, else loads(value); a ValueError of loads becomes DataError."},
    {nullptr, nullptr, 0, nullptr},
};
static_assert(std::size(loader_methods) == 1 + 1);

PyMemberDef loader_members[] = {
    {"loads", T_OBJECT, offsetof(jsonLoaderObject, loads), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
static_assert(std::size(loader_members) == 1 + 1);

// tp_call is PyVectorcall_Call, so calls made with a tuple and a dict also reach
// loader_vectorcall; METH_COEXIST keeps the `__call__` method next to the slot wrapper.
PyTypeObject jsonLoaderType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2._tolvar.JsonLoader",
    .tp_basicsize = sizeof(jsonLoaderObject),
    .tp_dealloc = loader_dealloc,
    .tp_vectorcall_offset = offsetof(jsonLoaderObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "JsonLoader(loads)\n--\n\n"
              "A typecaster callable: JsonLoader(loads)(text, cursor=None) is None for\n"
              "None, else loads(text). A ValueError of `loads` (malformed JSON)\n"
              "becomes DataError.",
    .tp_traverse = loader_traverse,
    .tp_clear = loader_clear,
    .tp_methods = loader_methods,
    .tp_members = loader_members,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = loader_new,
    .tp_free = PyObject_GC_Del,
};

}  // namespace

int typecast_json_setup(PyObject* module)
{
    // The static initialiser leaves the metatype null, so it has to be set before PyType_Ready
    // runs.
    Py_SET_TYPE(&jsonLoaderType, &PyType_Type);
    if (PyType_Ready(&jsonLoaderType) < 0) return -1;
    // PyModule_AddObjectRef takes a new reference and leaves the static type's own count
    // untouched.
    return PyModule_AddObjectRef(module, "JsonLoader", reinterpret_cast<PyObject*>(&jsonLoaderType));
}
