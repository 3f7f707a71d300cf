// The Error type: base of every exception the driver raises.
#include "errors/error.hpp"

using tv::ref;

namespace {

int error_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // Delegates to Exception's init so that `args` is stored the way Python exceptions expect.
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init(self, args, kwargs);
}

int error_traverse(PyObject* o, visitproc visit, void* arg)
{
    // Visits the four Python object slots, then lets Exception visit its own. `pgres` is a libpq
    // result, not a Python object, so it is not visited.
    auto* self = reinterpret_cast<errorObject*>(o);
    Py_VISIT(self->pgerror);
    Py_VISIT(self->pgcode);
    Py_VISIT(self->cursor);
    Py_VISIT(self->codec_decoder);
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_traverse(o, visit, arg);
}

int error_clear(PyObject* o)
{
    auto* self = reinterpret_cast<errorObject*>(o);
    Py_CLEAR(self->pgerror);
    Py_CLEAR(self->pgcode);
    Py_CLEAR(self->cursor);
    Py_CLEAR(self->codec_decoder);
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(o);
}

PyObject* error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // Exception's `tp_new` allocates the memory. `pgres` is then constructed in it and paired with
    // `destroy_field` in `error_dealloc`; if allocation fails, there is nothing to construct.
    PyObject* o = reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_new(type, args, kwargs);
    if (o) tv::construct_field(reinterpret_cast<errorObject*>(o)->pgres);
    return o;
}

void error_dealloc(PyObject* o)
{
    auto* self = reinterpret_cast<errorObject*>(o);
    // Untracked before clearing, so the collector never visits a half-cleared object.
    PyObject_GC_UnTrack(o);
    error_clear(o);
    // Releases any result that `pq_raise` moved in. This must come after `error_clear` and before
    // `tp_free` gives back the memory.
    tv::destroy_field(self->pgres);
    Py_TYPE(o)->tp_free(o);
}

PyObject* error_get_diag(PyObject* self, void*)
{
    // Each access builds a new Diagnostics around this Error. The result stays owned by the Error.
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&diagnosticsType), self);
}

PyObject* error_reduce(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<errorObject*>(o);
    // Exception's own `__reduce__` supplies the class and `args`. The state dict below is appended
    // to it.
    ref meth = ref::steal(PyObject_GetAttrString(PyExc_Exception, "__reduce__"));
    if (!meth) return nullptr;
    ref rv = ref::steal(PyObject_CallOneArg(meth.get(), o));
    if (!rv) return nullptr;
    // Only a plain (class, args) pair is extended. Any other shape is returned as Exception made
    // it.
    if (!PyTuple_Check(rv.get()) || PyTuple_GET_SIZE(rv.get()) != 2) return rv.release();

    ref state = ref::steal(PyDict_New());
    if (!state) return nullptr;
    // Missing slots are left out of the dict, so `__setstate__` leaves them null. The cursor and
    // the result are never pickled.
    if (self->pgerror && PyDict_SetItemString(state.get(), "pgerror", self->pgerror) < 0)
        return nullptr;
    if (self->pgcode && PyDict_SetItemString(state.get(), "pgcode", self->pgcode) < 0)
        return nullptr;
    // `PyTuple_Pack` takes its own references to the three items, so `rv` and `state` can be
    // released at return.
    return PyTuple_Pack(3, PyTuple_GET_ITEM(rv.get(), 0), PyTuple_GET_ITEM(rv.get(), 1),
                        state.get());
}

// `T_OBJECT` members read as None while their slot is null.
PyMemberDef error_members[] = {
    {"pgerror", T_OBJECT, offsetof(errorObject, pgerror), READONLY,
     "The error message returned by the backend, if available, else None"},
    {"pgcode", T_OBJECT, offsetof(errorObject, pgcode), READONLY,
     "The error code returned by the backend, if available, else None"},
    {"cursor", T_OBJECT, offsetof(errorObject, cursor), READONLY,
     "The cursor that raised the exception, if available, else None"},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef error_methods[] = {
    // Pickling: the state carries pgerror and pgcode only.
    {"__reduce__", error_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {"__setstate__", error_setstate, METH_O, "__setstate__($self, state, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef error_getsets[] = {
    {"diag", error_get_diag, nullptr,
     "A Diagnostics object to get further information about the error", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

TV_EXPORT PyObject* error_setstate(PyObject* o, PyObject* state)
{
    auto* self = reinterpret_cast<errorObject*>(o);
    // A None state, as pickle may pass, changes nothing.
    if (state == Py_None) Py_RETURN_NONE;
    if (!PyDict_Check(state)) {
        PyErr_SetString(PyExc_TypeError, "state is not a dictionary");
        return nullptr;
    }
    // `PyDict_GetItemString` returns null for a missing key without raising, so an absent
    // "pgerror" leaves the slot null.
    tv::set_slot(self->pgerror, Py_XNewRef(PyDict_GetItemString(state, "pgerror")));
    tv::set_slot(self->pgcode, Py_XNewRef(PyDict_GetItemString(state, "pgcode")));
    // An unpickled error has no live cursor.
    Py_CLEAR(self->cursor);
    Py_RETURN_NONE;
}

PyTypeObject errorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.Error",
    .tp_basicsize = sizeof(errorObject),
    .tp_dealloc = error_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Error(*args)\n--\n\n"
              "Base class for error exceptions.",
    .tp_traverse = error_traverse,
    .tp_clear = error_clear,
    .tp_methods = error_methods,
    .tp_members = error_members,
    .tp_getset = error_getsets,
    .tp_init = error_init,
    .tp_new = error_new,
};

// The base is set at run time because `PyExc_Exception` is not a constant. This must run before
// `basic_exceptions_init` derives classes from `errorType`.
int error_type_setup()
{
    errorType.tp_base = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
    return PyType_Ready(&errorType);
}
