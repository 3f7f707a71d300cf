// The replication connection: a connection opened in replication mode,
// always autocommitting, whose cursors are replication cursors.
#include "replication/replication.hpp"

using tv::ref;

namespace {

replicationConnectionObject* as_repl_conn(PyObject* o)
{
    return reinterpret_cast<replicationConnectionObject*>(o);
}

int set_text(PyObject* dict, const char* key, const char* value)
{
    ref text = ref::steal(PyUnicode_FromString(value));
    return text ? PyDict_SetItemString(dict, key, text.get()) : -1;
}

// The connection parameters a replication type adds, or TypeError.
int replication_parameters(long type, PyObject* extra)
{
    switch (static_cast<replication_kind>(type)) {
    case replication_kind::logical:
        return set_text(extra, "replication", "database");
    case replication_kind::physical:
        if (set_text(extra, "replication", "true") < 0) return -1;
        return set_text(extra, "dbname", "replication");
    }
    PyErr_SetString(PyExc_TypeError,
                    "replication_type must be either REPLICATION_PHYSICAL or REPLICATION_LOGICAL");
    return -1;
}

int repl_conn_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    // "async" is a keyword in Python: "async_" is its spelling in signatures.
    static const char* kwlist[] = {"dsn", "async", "replication_type", "async_", nullptr};
    PyObject* dsn = nullptr;
    PyObject* async = Py_False;
    PyObject* async_ = nullptr;
    // No default: a connection of no stated kind is refused below.
    long replication_type = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OlO", const_cast<char**>(kwlist), &dsn,
                                     &async, &replication_type, &async_))
        return -1;
    if (async_) async = async_;

    ref extra = ref::steal(PyDict_New());
    if (!extra) return -1;
    ref extras = ref::steal(PyImport_ImportModule("tolvar2.extras"));
    if (!extras) return -1;
    ref factory = ref::steal(PyObject_GetAttrString(extras.get(), "ReplicationCursor"));
    if (!factory) return -1;
    if (replication_parameters(replication_type, extra.get()) < 0) return -1;

    ref new_dsn = ref::steal(call_make_dsn(dsn, extra.get()));
    if (!new_dsn) return -1;
    ref base_args = ref::steal(PyTuple_Pack(2, new_dsn.get(), async));
    if (!base_args) return -1;
    if (connectionType.tp_init(o, base_args.get(), nullptr) < 0) return -1;

    auto* self = as_repl_conn(o);
    self->replication_type = replication_type;
    self->conn.autocommit = 1;
    tv::set_slot(self->conn.cursor_factory, factory.release());
    return 0;
}

PyObject* repl_conn_repr(PyObject* o)
{
    auto* self = as_repl_conn(o);
    return PyUnicode_FromFormat("<ReplicationConnection object at %p; dsn: '%s', closed: %ld>",
                                static_cast<void*>(self),
                                self->conn.dsn ? self->conn.dsn.get() : "<unintialized>",
                                static_cast<long>(self->conn.closed));
}

PyObject* repl_conn_get_type(PyObject* o, void*)
{
    return PyLong_FromLong(as_repl_conn(o)->replication_type);
}

// The session characteristics make no sense on a replication connection:
// these attributes hide the connection's own with neither getter nor
// setter, so any use raises AttributeError.
#define HIDDEN(name) {name, nullptr, nullptr, nullptr, nullptr}

PyGetSetDef repl_conn_getsets[] = {
    {"replication_type", repl_conn_get_type, nullptr,
     "replication_type -- the replication connection type", nullptr},
    HIDDEN("autocommit"),
    HIDDEN("isolation_level"),
    HIDDEN("set_session"),
    HIDDEN("set_isolation_level"),
    HIDDEN("reset"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef HIDDEN

}  // namespace

PyTypeObject replicationConnectionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.ReplicationConnection",
    .tp_basicsize = sizeof(replicationConnectionObject),
    .tp_repr = repl_conn_repr,
    .tp_str = repl_conn_repr,
    // Readying the type adds the collector flag with the connection's
    // traverse and clear, which cover every reference the record holds.
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ReplicationConnection(dsn, async_=False, replication_type=0)\n--\n\n"
              "A replication connection.\n\n"
              "ReplicationConnection(dsn, async=False, replication_type) opens `dsn` in\n"
              "physical (REPLICATION_PHYSICAL) or logical (REPLICATION_LOGICAL)\n"
              "replication mode; raises TypeError for any other replication_type.",
    .tp_getset = repl_conn_getsets,
    .tp_base = &connectionType,
    .tp_init = repl_conn_init,
};
