// uuid: the server's text form (8-4-4-4-12 hexadecimal digits) turned into
// uuid.UUID objects without going through UUID.__init__'s string parsing.
#include "typecast/valuetypes.hpp"

#include <array>
#include <iterator>

using tv::ref;

namespace {

// Filled by the first _new_uuid_type() call, kept for the process: the
// class, its "int" and "is_safe" slots, and SafeUUID.unknown.
PyObject* uuid_class = nullptr;
PyObject* int_slot = nullptr;
PyObject* safe_slot = nullptr;
PyObject* safe_unknown = nullptr;

int load_uuid_module()
{
    if (uuid_class) return 0;
    ref mod = ref::steal(PyImport_ImportModule("uuid"));
    if (!mod) return -1;
    ref cls = ref::steal(PyObject_GetAttrString(mod.get(), "UUID"));
    if (!cls) return -1;
    if (!PyType_Check(cls.get())) {
        PyErr_SetString(PyExc_TypeError, "uuid.UUID is not a class");
        return -1;
    }
    ref int_d = tv::slot_descriptor(cls.get(), "int");
    if (!int_d) return -1;
    ref safe_d = tv::slot_descriptor(cls.get(), "is_safe");
    if (!safe_d) return -1;
    ref safe = ref::steal(PyObject_GetAttrString(mod.get(), "SafeUUID"));
    if (!safe) return -1;
    ref unknown = ref::steal(PyObject_GetAttrString(safe.get(), "unknown"));
    if (!unknown) return -1;
    int_slot = int_d.release();
    safe_slot = safe_d.release();
    safe_unknown = unknown.release();
    uuid_class = cls.release();
    return 0;
}

// Digit values by byte, 0xff for bytes that are no hexadecimal digit. The
// digits are looked up rather than tested: their mix of letters and numbers
// is random, which branches would mispredict half the time.
constexpr std::array<unsigned char, 256> hex_digits = [] {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = 0xff;
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<unsigned char>(10 + c);
        t['A' + c] = static_cast<unsigned char>(10 + c);
    }
    return t;
}();

// Where the 32 digits are in the 36-character form 8-4-4-4-12.
constexpr std::array<unsigned char, 32> hyphenated_digits = [] {
    std::array<unsigned char, 32> t{};
    int k = 0;
    for (int i = 0; i < 36; ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23) t[k++] = static_cast<unsigned char>(i);
    return t;
}();

// The 16 bytes of a uuid written with or without its four hyphens: true
// when the whole text is one.
bool parse_uuid(const char* s, Py_ssize_t len, unsigned char out[16]) noexcept
{
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    unsigned char bad = 0;
    if (len == 36) {
        if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
        for (int k = 0; k < 16; ++k) {
            const unsigned char hi = hex_digits[u[hyphenated_digits[2 * k]]];
            const unsigned char lo = hex_digits[u[hyphenated_digits[2 * k + 1]]];
            bad |= hi | lo;
            out[k] = static_cast<unsigned char>(hi << 4 | (lo & 0x0f));
        }
    }
    else if (len == 32) {
        for (int k = 0; k < 16; ++k) {
            const unsigned char hi = hex_digits[u[2 * k]];
            const unsigned char lo = hex_digits[u[2 * k + 1]];
            bad |= hi | lo;
            out[k] = static_cast<unsigned char>(hi << 4 | (lo & 0x0f));
        }
    }
    else {
        return false;
    }
    return bad < 16;
}

PyObject* uuid_from_bytes(const unsigned char bytes[16])
{
#if PY_VERSION_HEX >= 0x030D0000
    ref number = ref::steal(PyLong_FromUnsignedNativeBytes(
        bytes, 16, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER));
#else
    ref number = ref::steal(_PyLong_FromByteArray(bytes, 16, 0, 0));
#endif
    if (!number) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(uuid_class);
    ref obj = ref::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    // UUID objects refuse attribute assignment; their slots are set as
    // UUID.__init__ itself does, through object.__setattr__.
    if (tv::set_through_descriptor(int_slot, obj.get(), number.get()) < 0) return nullptr;
    if (tv::set_through_descriptor(safe_slot, obj.get(), safe_unknown) < 0) return nullptr;
    return obj.release();
}

PyObject* cast_uuid(const char* s, Py_ssize_t len, PyObject*)
{
    if (!s) Py_RETURN_NONE;
    unsigned char bytes[16];
    if (!parse_uuid(s, len, bytes)) return tv::malformed("malformed uuid", s, len);
    return uuid_from_bytes(bytes);
}

PyObject* new_uuid_type(PyObject*, PyObject* args)
{
    PyObject* values = nullptr;
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!:_new_uuid_type", &PyTuple_Type, &values, &PyUnicode_Type,
                          &name))
        return nullptr;
    if (load_uuid_module() < 0) return nullptr;
    PyObject* t = typecast_create(name, values, nullptr, nullptr);
    if (!t) return nullptr;
    reinterpret_cast<typecastObject*>(t)->native_cast = cast_uuid;
    return t;
}

PyMethodDef uuid_functions[] = {
    {"_new_uuid_type", new_uuid_type, METH_VARARGS,
     "_new_uuid_type(values, name, /)\n--\n\n"
     "A typecaster turning the uuid values of the types `values` (OIDs) into\n"
     "uuid.UUID objects. Malformed text raises DataError."},
    {nullptr, nullptr, 0, nullptr},
};
static_assert(std::size(uuid_functions) == 1 + 1);

}  // namespace

int typecast_uuid_setup(PyObject* module)
{
    return PyModule_AddFunctions(module, uuid_functions);
}
