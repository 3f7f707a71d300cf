// inet and cidr: the server's text form ("10.0.0.1/8", "2001:db8::/32")
// read with inet_pton and handed to the ipaddress classes as the pair
// (address as int, prefix length), which they take without parsing text.
#include "typecast/valuetypes.hpp"

#include <arpa/inet.h>

#include <iterator>

using tv::ref;

namespace {

// The classes to build: the typecaster's `baseobj`, a pair (IPv4 class,
// IPv6 class) such as (IPv4Interface, IPv6Interface).
PyObject* running_classes(PyObject* curs)
{
    PyObject* running = curs && PyObject_TypeCheck(curs, &cursorType)
                            ? reinterpret_cast<cursorObject*>(curs)->typecaster : nullptr;
    PyObject* base = running && PyObject_TypeCheck(running, &typecastType)
                         ? reinterpret_cast<typecastObject*>(running)->baseobj : nullptr;
    if (!base || !PyTuple_CheckExact(base) || PyTuple_GET_SIZE(base) != 2) {
        PyErr_SetString(PyExc_TypeError,
                        "network address typecasters convert through a cursor");
        return nullptr;
    }
    return base;
}

PyObject* cast_inet(const char* s, Py_ssize_t len, PyObject* curs)
{
    if (!s) Py_RETURN_NONE;
    PyObject* classes = running_classes(curs);
    if (!classes) return nullptr;

    // The address up to the slash, terminated for inet_pton; an IPv6
    // address with an IPv4 tail is the longest, at 45 characters.
    Py_ssize_t slash = 0;
    while (slash < len && s[slash] != '/') ++slash;
    char text[64];
    if (slash == 0 || slash >= static_cast<Py_ssize_t>(sizeof(text)))
        return tv::malformed("malformed network address", s, len);
    std::memcpy(text, s, static_cast<size_t>(slash));
    text[slash] = '\0';
    const bool v6 = std::memchr(text, ':', static_cast<size_t>(slash)) != nullptr;
    unsigned char bytes[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes) != 1)
        return tv::malformed("malformed network address", s, len);

    const int max_prefix = v6 ? 128 : 32;
    int prefix = max_prefix;
    if (slash < len) {
        prefix = 0;
        Py_ssize_t i = slash + 1;
        if (i == len || len - i > 3) return tv::malformed("malformed network address", s, len);
        for (; i < len; ++i) {
            if (s[i] < '0' || s[i] > '9') return tv::malformed("malformed network address", s, len);
            prefix = prefix * 10 + (s[i] - '0');
        }
        if (prefix > max_prefix) return tv::malformed("malformed network address", s, len);
    }

#if PY_VERSION_HEX >= 0x030D0000
    ref number = ref::steal(PyLong_FromUnsignedNativeBytes(
        bytes, v6 ? 16 : 4, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER));
#else
    ref number = ref::steal(_PyLong_FromByteArray(bytes, v6 ? 16 : 4, 0, 0));
#endif
    if (!number) return nullptr;
    ref bits = ref::steal(PyLong_FromLong(prefix));
    if (!bits) return nullptr;
    ref pair = ref::steal(PyTuple_Pack(2, number.get(), bits.get()));
    if (!pair) return nullptr;
    // Our own reference: the class may run any code.
    ref cls = ref::borrow(PyTuple_GET_ITEM(classes, v6 ? 1 : 0));
    PyObject* res = PyObject_CallOneArg(cls.get(), pair.get());
    // A cidr value with host bits set is refused by the network classes.
    if (!res) tv::value_error_as_data_error("malformed network address", s, len);
    return res;
}

PyObject* new_inet_type(PyObject*, PyObject* args)
{
    PyObject* values = nullptr;
    PyObject* name = nullptr;
    PyObject* cls4 = nullptr;
    PyObject* cls6 = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!OO:_new_inet_type", &PyTuple_Type, &values, &PyUnicode_Type,
                          &name, &cls4, &cls6))
        return nullptr;
    if (!PyCallable_Check(cls4) || !PyCallable_Check(cls6)) {
        PyErr_SetString(PyExc_TypeError, "the address classes must be callable");
        return nullptr;
    }
    ref classes = ref::steal(PyTuple_Pack(2, cls4, cls6));
    if (!classes) return nullptr;
    PyObject* t = typecast_create(name, values, nullptr, classes.get());
    if (!t) return nullptr;
    reinterpret_cast<typecastObject*>(t)->native_cast = cast_inet;
    return t;
}

PyMethodDef inet_functions[] = {
    {"_new_inet_type", new_inet_type, METH_VARARGS,
     "_new_inet_type(values, name, ipv4_class, ipv6_class, /)\n--\n\n"
     "A typecaster turning inet or cidr text of the types `values` (OIDs)\n"
     "into ipv4_class((address, prefixlen)) or ipv6_class((address,\n"
     "prefixlen)), the address as an int. Malformed text raises DataError."},
    {nullptr, nullptr, 0, nullptr},
};
static_assert(std::size(inet_functions) == 1 + 1);

}  // namespace

int typecast_inet_setup(PyObject* module)
{
    return PyModule_AddFunctions(module, inet_functions);
}
