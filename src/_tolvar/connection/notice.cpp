// Notices and notifications: collected while libpq runs, delivered to the
// connection's `notices` and `notifies` with the interpreter held. Also the
// Notify type.
#include "connection/connection.hpp"

using tv::ref;

namespace {

// After each delivery a plain list of notices is cut down to its newest 50 entries. Example: with
// 53 entries, the slice [0:3] is deleted.
constexpr Py_ssize_t max_notices = 50;

// The instance layout of the Python Notify type. It holds three object references. The memory
// comes zeroed from tp_alloc, so each field is null until notify_init runs, and the methods below
// read a null field as None.
struct notifyObject {
    PyObject_HEAD
    PyObject* pid;
    PyObject* channel;
    PyObject* payload;
};

// The interned name "append" is created on the first call and kept in a function-local static for
// later calls. Every caller treats a null result as a failure with a pending Python error.
PyObject* append_name()
{
    static PyObject* name = nullptr;
    return tv::interned(name, "append");
}

}  // namespace

// Appends the notice to the tail of the connection's singly linked list. notice_pending is the
// head and last_notice is the tail, and both are null when the list is empty. If malloc or strdup
// fails, the notice is dropped without any report.
void conn_notice_callback(void* arg, const char* message)
{
    // Runs inside libpq calls, possibly without the interpreter: plain C only.
    auto* conn = static_cast<connectionObject*>(arg);
    auto* node = static_cast<conn_notice*>(std::malloc(sizeof(conn_notice)));
    if (!node) return;
    // The node owns its own copy of the text, and free_notices releases the copy with the node.
    node->message = strdup(message);
    if (!node->message) { std::free(node); return; }
    node->next = nullptr;
    if (conn->last_notice) conn->last_notice->next = node;
    else conn->notice_pending = node;
    conn->last_notice = node;
}

namespace {

// Frees every node from n to the end of the chain. A null n does nothing.
void free_notices(conn_notice* n)
{
    while (n) {
        conn_notice* next = n->next;
        std::free(n->message);
        std::free(n);
        n = next;
    }
}

}  // namespace

// Drops the collected notices without delivering them. Both ends are reset, so the callback starts
// a new list.
void conn_notice_discard(connectionObject* conn)
{
    free_notices(conn->notice_pending);
    conn->notice_pending = conn->last_notice = nullptr;
}

// Calls the Python API, so the interpreter must be held. Notices are delivered in arrival order as
// notices.append(str). The list is trimmed afterwards.
void conn_notice_process(connectionObject* conn)
{
    if (!conn->notice_pending) return;
    // Taken off the connection first: delivering a notice runs Python code,
    // which may use the connection again and collect and deliver notices
    // of its own meanwhile.
    std::unique_ptr<conn_notice, void (*)(conn_notice*)> chain(conn->notice_pending,
                                                               free_notices);
    // From here on, the unique_ptr frees the taken chain on every return. A notice that is not
    // delivered because of an early return is lost.
    conn->notice_pending = conn->last_notice = nullptr;
    PyObject* append = append_name();
    if (!append) { PyErr_Clear(); return; }

    for (conn_notice* n = chain.get(); n; n = n->next) {
        // Read each time: Python code may replace it, or delete it.
        if (!conn->notices) return;
        // If decoding fails, msg is null and rv stays empty, so the error is cleared and delivery
        // stops.
        ref msg = ref::steal(conn_decode_message(conn, n->message));
        ref rv = msg ? ref::steal(PyObject_CallMethodOneArg(conn->notices, append, msg.get()))
                     : ref();
        // A failing notices object must never fail the command itself;
        // the remaining notices are dropped.
        if (!rv) { PyErr_Clear(); return; }
    }
    // PyList_Check also accepts list subclasses. Any other object that has an append method is
    // never trimmed.
    if (conn->notices && PyList_Check(conn->notices)) {
        Py_ssize_t len = PyList_GET_SIZE(conn->notices);
        if (len > max_notices && PyList_SetSlice(conn->notices, 0, len - max_notices, nullptr) < 0)
            PyErr_Clear();
    }
}

// The caller may pass a PGnotify it has already fetched. After that one, the loop keeps taking
// entries from PQnotifies until it returns null. Each entry becomes Notify(pid, channel, payload)
// and is appended to conn->notifies. On any failure the Python error is cleared and the loop
// stops, and the deleter frees the notification in hand.
void conn_notifies_process(connectionObject* conn,
                           std::unique_ptr<PGnotify, tv::pqmem_deleter> first)
{
    PyObject* append = append_name();
    if (!append) { PyErr_Clear(); return; }
    // If the connection is closed, first is still owned here and its deleter frees it on return.
    if (!conn->pgconn) return;
    std::unique_ptr<PGnotify, tv::pqmem_deleter> pgn = std::move(first);
    if (!pgn) pgn.reset(PQnotifies(conn->pgconn));
    // Each reset frees the previous notification before holding the next one.
    for (; pgn; pgn.reset(PQnotifies(conn->pgconn))) {
        ref pid = ref::steal(PyLong_FromLong(pgn->be_pid));
        ref channel = ref::steal(conn_decode_message(conn, pgn->relname));
        ref payload = ref::steal(conn_decode_message(conn, pgn->extra));
        if (!pid || !channel || !payload) { PyErr_Clear(); return; }
        // Calling the type object builds the instance through notify_new and then notify_init.
        ref notify = ref::steal(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(&notifyType), pid.get(), channel.get(), payload.get(),
            nullptr));
        if (!notify) { PyErr_Clear(); return; }
        if (!conn->notifies) return;  // deleted by the program
        ref rv = ref::steal(PyObject_CallMethodOneArg(conn->notifies, append, notify.get()));
        if (!rv) { PyErr_Clear(); return; }
    }
}

namespace {

// pid and channel accept any object. payload is optional, and when it is missing a new empty
// string is used.
int notify_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"pid", "channel", "payload", nullptr};
    PyObject *pid = nullptr, *channel = nullptr, *payload = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char**>(kwlist), &pid,
                                     &channel, &payload))
        return -1;
    // In both branches pl holds its own reference, and release() hands that reference to the slot.
    ref pl = payload ? ref::borrow(payload) : ref::steal(PyUnicode_FromString(""));
    if (!pl) return -1;
    auto* self = reinterpret_cast<notifyObject*>(o);
    tv::set_slot(self->pid, Py_NewRef(pid));
    tv::set_slot(self->channel, Py_NewRef(channel));
    tv::set_slot(self->payload, pl.release());
    return 0;
}

void notify_dealloc(PyObject* o)
{
    auto* self = reinterpret_cast<notifyObject*>(o);
    Py_CLEAR(self->pid);
    Py_CLEAR(self->channel);
    Py_CLEAR(self->payload);
    Py_TYPE(o)->tp_free(o);
}

// tp_alloc returns zeroed memory, so all three fields start as null.
PyObject* notify_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

// Builds the tuple used for comparing and hashing. A null field becomes None, so an object that
// was never initialised can still be compared. with_payload chooses between (pid, channel,
// payload) and (pid, channel).
PyObject* notify_as_tuple(notifyObject* self, bool with_payload)
{
    PyObject* pid = self->pid ? self->pid : Py_None;
    PyObject* ch = self->channel ? self->channel : Py_None;
    PyObject* pl = self->payload ? self->payload : Py_None;
    return with_payload ? PyTuple_Pack(3, pid, ch, pl) : PyTuple_Pack(2, pid, ch);
}

// Two Notify objects compare on all three fields. A Notify and a tuple compare on (pid, channel)
// only, so Notify(1, 'c', 'x') == (1, 'c') is true. Any other object compares as False.
PyObject* notify_richcompare(PyObject* o, PyObject* other, int op)
{
    auto* self = reinterpret_cast<notifyObject*>(o);
    if (Py_TYPE(other) == &notifyType) {
        ref a = ref::steal(notify_as_tuple(self, true));
        ref b = ref::steal(notify_as_tuple(reinterpret_cast<notifyObject*>(other), true));
        if (!a || !b) return nullptr;
        return PyObject_RichCompare(a.get(), b.get(), op);
    }
    if (PyTuple_Check(other)) {
        ref a = ref::steal(notify_as_tuple(self, false));
        if (!a) return nullptr;
        return PyObject_RichCompare(a.get(), other, op);
    }
    Py_RETURN_FALSE;
}

// A null or false payload hashes as (pid, channel). This gives Notify(1, 'c') the same hash as the
// tuple (1, 'c'), which it compares equal to. If the truth test fails, the payload counts as true
// and is included in the hash.
Py_hash_t notify_hash(PyObject* o)
{
    auto* self = reinterpret_cast<notifyObject*>(o);
    int truth = self->payload ? PyObject_IsTrue(self->payload) : 0;
    if (truth < 0) { PyErr_Clear(); truth = 1; }
    ref t = ref::steal(notify_as_tuple(self, truth != 0));
    if (!t) return -1;
    return PyObject_Hash(t.get());
}

PyObject* notify_repr(PyObject* o)
{
    auto* self = reinterpret_cast<notifyObject*>(o);
    return PyUnicode_FromFormat("Notify(%R, %R, %R)", self->pid ? self->pid : Py_None,
                                self->channel ? self->channel : Py_None,
                                self->payload ? self->payload : Py_None);
}

// A fixed length of 2 lets "pid, channel = n" unpack the object as a 2-item tuple.
Py_ssize_t notify_len(PyObject*) { return 2; }

PyObject* notify_item(PyObject* o, Py_ssize_t i)
{
    auto* self = reinterpret_cast<notifyObject*>(o);
    // The interpreter has already added the length to a negative index:
    // adding it again would make n[-3] read as n[1].
    PyObject* v = i == 0 ? self->pid : i == 1 ? self->channel : nullptr;
    // Any index other than 0 or 1 raises IndexError, including a negative index that is still out
    // of range after the interpreter's adjustment.
    if (i != 0 && i != 1) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return nullptr;
    }
    return Py_NewRef(v ? v : Py_None);
}

// All three attributes are read-only. A null field reads as None.
PyMemberDef notify_members[] = {
    {"pid", T_OBJECT, offsetof(notifyObject, pid), READONLY,
     "The ID of the backend process that sent the notification."},
    {"channel", T_OBJECT, offsetof(notifyObject, channel), READONLY,
     "The name of the channel to which the notification was sent."},
    {"payload", T_OBJECT, offsetof(notifyObject, payload), READONLY,
     "The payload message of the notification."},
    {nullptr, 0, 0, 0, nullptr},
};

PySequenceMethods notify_sequence = {
    .sq_length = notify_len,
    .sq_item = notify_item,
};

}  // namespace

// Py_TPFLAGS_BASETYPE allows Python code to subclass Notify.
PyTypeObject notifyType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.Notify",
    .tp_basicsize = sizeof(notifyObject),
    .tp_dealloc = notify_dealloc,
    .tp_repr = notify_repr,
    .tp_as_sequence = &notify_sequence,
    .tp_hash = notify_hash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Notify(pid, channel, payload='')\n--\n\n"
              "A notification received from the backend.\n\n"
              "For backward compatibility the object can also be used as the 2-items\n"
              "tuple (pid, channel).",
    .tp_richcompare = notify_richcompare,
    .tp_members = notify_members,
    .tp_init = notify_init,
    .tp_new = notify_new,
};
