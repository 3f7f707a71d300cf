// AsIs: the value's own text, neither quoted nor escaped.
#include "adapt/adapt.hpp"

using tv::ref;

namespace {

PyObject* asis_literal(PyObject* adapted)
{
    if (adapted == Py_None) return Py_NewRef(null_literal);
    ref text = ref::steal(PyObject_Str(adapted));
    if (!text) return nullptr;
    return PyUnicode_AsUTF8String(text.get());
}

}  // namespace

PyTypeObject asisType = scalar_adapter_type<asis_literal>(
    "tolvar2.extensions.AsIs",
    "AsIs(obj, /)\n--\n\n"
    "AsIs(str) -> new AsIs adapter object");
