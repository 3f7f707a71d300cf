// ReplicationMessage: one XLogData message of a replication stream.
#include "base/pydatetime.hpp"
#include "replication/replication.hpp"

using tv::ref;

namespace {

// Only replicationMessageType instances reach these functions, so the cast holds.
replicationMessageObject* as_message(PyObject* o)
{
    return reinterpret_cast<replicationMessageObject*>(o);
}

// For construction from Python: O! requires a cursor instance. The message fields are zeroed, so a
// message built this way shows size 0 and LSNs 0/0.
int message_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"cursor", "payload", nullptr};
    PyObject* cursor = nullptr;
    PyObject* payload = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O", const_cast<char**>(kwlist), &cursorType,
                                     &cursor, &payload))
        return -1;
    auto* self = as_message(o);
    tv::set_slot(self->cursor, Py_NewRef(cursor));
    tv::set_slot(self->payload, Py_NewRef(payload));
    self->data_size = 0;
    self->data_start = 0;
    self->wal_end = 0;
    self->send_time = 0;
    return 0;
}

PyObject* message_repr(PyObject* o)
{
    const auto* self = as_message(o);
    // LSNs print as two 32-bit hex halves, the 'X/Y' form repl_lsn_converter reads. For example,
    // 0x16B374D848 prints as 16/b374d848.
    return PyUnicode_FromFormat(
        "<ReplicationMessage object at %p; data_size: %d; data_start: %x/%x; wal_end: %x/%x; "
        "send_time: %ld>",
        static_cast<const void*>(self), self->data_size,
        static_cast<unsigned int>(self->data_start >> 32),
        static_cast<unsigned int>(self->data_start & 0xffffffffu),
        static_cast<unsigned int>(self->wal_end >> 32),
        static_cast<unsigned int>(self->wal_end & 0xffffffffu), static_cast<long>(self->send_time));
}

PyObject* message_get_send_time(PyObject* o, void*)
{
    // send_time counts microseconds from the PostgreSQL epoch. Adding repl_pg_epoch_offset_us
    // converted to seconds gives Unix seconds for fromtimestamp.
    const double seconds = static_cast<double>(as_message(o)->send_time) / 1000000.0 +
                           static_cast<double>(repl_pg_epoch_offset_us / repl_usecs_per_sec);
    ref args = ref::steal(Py_BuildValue("(d)", seconds));
    if (!args) return nullptr;
    return PyDateTime_FromTimestamp(args.get());
}

int message_traverse(PyObject* o, visitproc visit, void* arg)
{
    auto* self = as_message(o);
    Py_VISIT(self->cursor);
    Py_VISIT(self->payload);
    return 0;
}

int message_clear(PyObject* o)
{
    auto* self = as_message(o);
    tv::clear_slot(self->cursor);
    tv::clear_slot(self->payload);
    return 0;
}

void message_dealloc(PyObject* o)
{
    // Untracked before clearing, so the collector never visits a half-cleared message.
    PyObject_GC_UnTrack(o);
    message_clear(o);
    Py_TYPE(o)->tp_free(o);
}

PyMemberDef message_members[] = {
    {"cursor", T_OBJECT, offsetof(replicationMessageObject, cursor), READONLY,
     "Related ReplcationCursor object."},
    {"payload", T_OBJECT, offsetof(replicationMessageObject, payload), READONLY,
     "The actual message data."},
    {"data_size", T_INT, offsetof(replicationMessageObject, data_size), READONLY,
     "Raw size of the message data in bytes."},
    {"data_start", T_ULONGLONG, offsetof(replicationMessageObject, data_start), READONLY,
     "LSN position of the start of this message."},
    {"wal_end", T_ULONGLONG, offsetof(replicationMessageObject, wal_end), READONLY,
     "LSN position of the current end of WAL on the server."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef message_getsets[] = {
    {"send_time", message_get_send_time, nullptr,
     "send_time - Timestamp of the replication message departure from the server.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Bypasses tp_init. PyType_GenericAlloc zero-fills the record, and make_message sets the size,
// LSNs and send time afterwards.
PyObject* repl_message_new(PyObject* cursor, PyObject* payload)
{
    PyObject* o = replicationMessageType.tp_alloc(&replicationMessageType, 0);
    if (!o) return nullptr;
    auto* self = as_message(o);
    self->cursor = Py_NewRef(cursor);
    self->payload = Py_NewRef(payload);
    return o;
}

// Collected by the GC because a message holds its cursor, and messages kept by a consumer can
// close a cycle through it.
PyTypeObject replicationMessageType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.ReplicationMessage",
    .tp_basicsize = sizeof(replicationMessageObject),
    .tp_dealloc = message_dealloc,
    .tp_repr = message_repr,
    .tp_str = message_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ReplicationMessage(cursor, payload)\n--\n\nA replication protocol message.",
    .tp_traverse = message_traverse,
    .tp_clear = message_clear,
    .tp_members = message_members,
    .tp_getset = message_getsets,
    .tp_init = message_init,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = PyType_GenericNew,
};

// Needed separately from the cursor file's setup because PyDateTimeAPI is static to each
// translation unit.
int replication_message_datetime_setup()
{
    return tolvar_import_datetime(PyDateTimeAPI);
}
