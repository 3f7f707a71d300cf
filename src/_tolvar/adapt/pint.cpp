// Int: integers as their decimal text.
#include "adapt/adapt.hpp"

using tv::ref;

namespace {

PyObject* pint_literal(PyObject* adapted)
{
    // Anything but an exact int (bool, int subclasses with their own
    // __str__, floats) goes through int() so that the text is a number.
    ref number;
    if (PyLong_CheckExact(adapted)) {
        number = ref::borrow(adapted);
    } else {
        number = ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), adapted));
        if (!number) return nullptr;
    }
    ref text = ref::steal(PyObject_Str(number.get()));
    if (!text) return nullptr;
    return number_literal(text.get());
}

}  // namespace

PyTypeObject pintType = scalar_adapter_type<pint_literal>(
    "tolvar2.extensions.Int",
    "Int(obj, /)\n--\n\n"
    "Int(str) -> new Int adapter object");
