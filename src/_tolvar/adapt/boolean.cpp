// Boolean: the SQL keywords true and false.
#include "adapt/adapt.hpp"

namespace {

PyObject* pboolean_literal(PyObject* adapted)
{
    // A failing truth test is reported rather than taken for true.
    const int truth = PyObject_IsTrue(adapted);
    if (truth < 0) return nullptr;
    return truth ? PyBytes_FromStringAndSize("true", 4) : PyBytes_FromStringAndSize("false", 5);
}

}  // namespace

PyTypeObject pbooleanType = scalar_adapter_type<pboolean_literal>(
    "tolvar2.extensions.Boolean",
    "Boolean(obj, /)\n--\n\n"
    "Boolean(str) -> new Boolean adapter object");
