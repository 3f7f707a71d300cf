// The connection's lobject() method: large objects through a factory.
#include "lobject/lobject.hpp"

using tv::ref;

// Validates the connection and the arguments, calls the factory with the connection and the
// converted values, and accepts the result only if it is an lobject.
PyObject* conn_lobject(PyObject* o, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"oid", "mode", "new_oid", "new_file", "lobject_factory",
                                   nullptr};
    // Zero means "no oid" for both numbers. The "I" format converts to unsigned int without
    // overflow checking.
    unsigned int oid = 0, new_oid = 0;
    // The "z" format maps None to null, and null is turned back into None before the factory call.
    const char* mode = nullptr;
    const char* new_file = nullptr;
    PyObject* factory = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|IzIzO:lobject", const_cast<char**>(kwlist),
                                     &oid, &mode, &new_oid, &new_file, &factory))
        return nullptr;
    auto* self = reinterpret_cast<connectionObject*>(o);
    // Both the closed state and a null handle count as closed.
    if (self->closed != conn_closed::open || !self->pgconn) {
        PyErr_SetString(InterfaceError, "connection already closed");
        return nullptr;
    }
    if (!conn_check_not_async(self, "lobject") || !conn_check_not_green("lobject") ||
        !conn_check_not_prepared(self, "lobject"))
        return nullptr;
    // An omitted factory and None both select the base lobject type.
    if (!factory || factory == Py_None) factory = reinterpret_cast<PyObject*>(&lobjectType);

    ref py_oid = ref::steal(PyLong_FromUnsignedLong(oid));
    ref py_new_oid = ref::steal(PyLong_FromUnsignedLong(new_oid));
    ref py_mode = mode ? ref::steal(PyUnicode_FromString(mode)) : ref::borrow(Py_None);
    ref py_file = new_file ? ref::steal(PyUnicode_FromString(new_file)) : ref::borrow(Py_None);
    if (!py_oid || !py_new_oid || !py_mode || !py_file) return nullptr;
    // new_file goes in as a fifth positional argument only when it was given, so a factory taking
    // four arguments still works when no file is named.
    ref obj = ref::steal(new_file
        ? PyObject_CallFunctionObjArgs(factory, o, py_oid.get(), py_mode.get(),
                                       py_new_oid.get(), py_file.get(), nullptr)
        : PyObject_CallFunctionObjArgs(factory, o, py_oid.get(), py_mode.get(),
                                       py_new_oid.get(), nullptr));
    if (!obj) return nullptr;
    // The check runs after the call, so a wrong factory has already run. Subclasses of lobject
    // pass.
    if (!PyObject_TypeCheck(obj.get(), &lobjectType)) {
        PyErr_SetString(PyExc_TypeError,
                        "lobject factory must be subclass of tolvar2.extensions.lobject");
        return nullptr;
    }
    return obj.release();
}

const char conn_lobject_doc[] =
    "lobject($self, /, oid=0, mode=None, new_oid=0, new_file=None, lobject_factory=None)\n"
    "--\n\n"
    "lobject(oid=0, mode=0, new_oid=0, new_file=None,\n"
    "       lobject_factory=extensions.lobject) -- new lobject\n\n"
    "Opens the large object `oid`, or creates one when oid is 0 (with OID\n"
    "new_oid if given, or imported from the client file new_file). mode is\n"
    "\"r\", \"w\", \"rw\" or \"n\", then \"b\" for bytes or \"t\" for str (default\n"
    "\"rt\"). Needs a transaction: ProgrammingError in autocommit mode, on an\n"
    "asynchronous connection, with a wait callback registered (libpq's\n"
    "large-object calls always block) or with a prepared two-phase transaction;\n"
    "TypeError when the factory does not make an lobject.";
