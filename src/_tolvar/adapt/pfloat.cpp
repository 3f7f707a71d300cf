// Float: floating-point numbers by their repr, with the special values
// spelled as float literals the server understands.
#include "adapt/adapt.hpp"

#include <cmath>

using tv::ref;

namespace {

PyObject* pfloat_literal(PyObject* adapted)
{
    const double d = PyFloat_AsDouble(adapted);
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    if (std::isnan(d)) return PyBytes_FromString("'NaN'::float");
    if (std::isinf(d))
        return PyBytes_FromString(d > 0 ? "'Infinity'::float" : "'-Infinity'::float");
    // The repr of the value itself: the shortest text that reads back exactly.
    ref text = ref::steal(PyObject_Repr(adapted));
    if (!text) return nullptr;
    return number_literal(text.get());
}

}  // namespace

PyTypeObject pfloatType = scalar_adapter_type<pfloat_literal>(
    "tolvar2.extensions.Float",
    "Float(obj, /)\n--\n\n"
    "Float(str) -> new Float adapter object");
