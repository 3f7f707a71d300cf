// ReplicationCursor: a cursor that starts a replication stream, reads it
// (a blocking consume loop or single non-blocking reads) and reports the
// positions the program has processed back to the server.
#include "base/pydatetime.hpp"
#include "pq/pqpath.hpp"
#include "replication/replication.hpp"

using tv::ref;

namespace {

// Ten seconds in microseconds. repl_cursor_init restores it on every (re)initialisation, and
// start_replication_expert and consume_stream replace it.
constexpr int64_t default_status_interval_us = 10 * repl_usecs_per_sec;

// A plain cast: the functions in this file's tables are only reached through
// replicationCursorType, or a subclass of it, so `o` is always a replicationCursorObject.
replicationCursorObject* as_repl(PyObject* o)
{
    return reinterpret_cast<replicationCursorObject*>(o);
}

// The checks every stream method begins with, in this order: a
// connection, open and initialised; for the stream readers, not on an
// asynchronous connection (consume_stream blocks) and no wait callback
// (the stream is read with the program's own waits, which a callback
// cannot take over); not in a prepared two-phase transaction.
enum class stream_check : unsigned { none = 0, not_async = 1, not_green = 2 };

// Lets one call request several checks: not_async | not_green gives 3.
constexpr stream_check operator|(stream_check a, stream_check b)
{
    return static_cast<stream_check>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// True when the bit of `one` is set in `set`. For example, 3 & not_green (2) gives 2, so the check
// runs.
constexpr bool has(stream_check set, stream_check one)
{
    return (static_cast<unsigned>(set) & static_cast<unsigned>(one)) != 0;
}

// Returns false with the failing check's exception set. A null `method` skips the
// prepared-transaction check; send_feedback relies on this, and with no flags the async and green
// checks are skipped too.
bool check_usable(replicationCursorObject* repl, const char* method,
                  stream_check checks = stream_check::none)
{
    cursorObject* curs = &repl->cur;
    // Checked first because every later check dereferences curs->connection.
    if (curs_check_connection(curs) < 0 || curs_check_closed(curs) < 0) return false;
    // A connection without a libpq handle is reported as uninitialised before any check that would
    // use the handle.
    if (!curs->connection->pgconn) {
        raise_uninitialised(reinterpret_cast<PyObject*>(curs->connection));
        return false;
    }
    if (has(checks, stream_check::not_async) && !conn_check_not_async(curs->connection, method))
        return false;
    if (has(checks, stream_check::not_green) && !conn_check_not_green(method)) return false;
    return method == nullptr || curs_check_prepared(curs, method) == 0;
}

// On an asynchronous connection the command starting the stream completes
// in poll(): until then there is no stream to read or answer.
bool check_not_starting(replicationCursorObject* repl, const char* method)
{
    // 96 bytes hold the fixed text together with the longest name passed here,
    // start_replication_expert.
    char msg[96];
    std::snprintf(msg, sizeof(msg), "%s cannot be used while an asynchronous query is underway",
                  method);
    return curs_check_busy(&repl->cur, msg) == 0;
}

// Validates first, claims the result, converts the command, then executes. The stream fields are
// written only after pq_execute succeeds, so a failed command leaves the previous interval and
// decode setting as they were.
PyObject* repl_start_replication_expert(PyObject* o, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"command", "decode", "status_interval", nullptr};
    PyObject* command = nullptr;
    long decode = 0;
    // Same default as default_status_interval_us.
    double status_interval = 10;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ld", const_cast<char**>(kwlist), &command,
                                     &decode, &status_interval))
        return nullptr;
    auto* repl = as_repl(o);
    cursorObject* curs = &repl->cur;
    // Async connections are allowed here because the command is only sent; poll() completes it
    // later.
    if (!check_usable(repl, "start_replication_expert", stream_check::not_green)) return nullptr;
    if (!check_not_starting(repl, "start_replication_expert")) return nullptr;
    // consuming is set only around pq_copy_both, so this refuses a start attempted from inside the
    // consumer callback.
    if (repl->consuming) {
        PyErr_SetString(ProgrammingError,
                        "start_replication_expert cannot be used when already in the consume loop");
        return nullptr;
    }
    // Taken before any cursor state changes and held until the method returns, on every path.
    result_claim claim(curs);
    if (!claim.ok()) return nullptr;

    ref query = ref::steal(query_to_bytes(curs, command));
    if (!query) return nullptr;
    // libpq takes the command as a C string: a NUL would cut it short.
    if (std::memchr(PyBytes_AS_STRING(query.get()), '\0',
                    static_cast<size_t>(PyBytes_GET_SIZE(query.get())))) {
        PyErr_SetString(PyExc_ValueError, "A query cannot contain NUL (0x00) characters.");
        return nullptr;
    }
    // repl_interval_us rejects values below 1 s (or NaN) with ProgrammingError and caps them at a
    // year. For example, 2.5 gives 2500000.
    const int64_t interval = repl_interval_us(curs, status_interval, "status_interval");
    if (interval < 0) return nullptr;

    // Stored before execution, so the cursor's query is set even when pq_execute then fails.
    tv::set_slot(curs->query, Py_NewRef(query.get()));
    debug_trace("start_replication_expert: %s\n", PyBytes_AS_STRING(query.get()));
    connectionObject* conn = curs->connection;
    // Passes the connection's async flag; on an asynchronous connection this only sends the
    // command, as the docstring states.
    if (pq_execute(curs, PyBytes_AS_STRING(query.get()), static_cast<int>(conn->async), 1, 1) < 0)
        return nullptr;

    repl->status_interval = interval;
    // A flag of one bit, as the argument has always been read: 2 is false.
    repl->decode = (decode & 1) != 0;
    // A new stream begins with no end of a previous stream still being collected.
    repl->stream_ending = 0;
    // Wall-clock microseconds; io_timestamp turns this into a datetime.
    repl->last_io = repl_wall_clock_us();
    // The server hears from us at once: the positions we stand at.
    repl->feedback_sent = 0;
    Py_RETURN_NONE;
}

// Checks run in this order: usability, keepalive parsing, re-entry, open stream, callable
// consumer. The interval is applied only once all of them pass.
PyObject* repl_consume_stream(PyObject* o, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"consume", "keepalive_interval", nullptr};
    PyObject* consume = nullptr;
    PyObject* keepalive = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &consume,
                                     &keepalive))
        return nullptr;
    auto* repl = as_repl(o);
    cursorObject* curs = &repl->cur;
    if (!check_usable(repl, "consume_stream", stream_check::not_async | stream_check::not_green))
        return nullptr;

    int64_t interval = 0;
    // None keeps the interval that start_replication_expert set.
    if (keepalive != Py_None) {
        double seconds;
        if (PyFloat_Check(keepalive)) {
            seconds = PyFloat_AsDouble(keepalive);
        } else if (PyLong_Check(keepalive)) {
            // bool is an int subclass: True gives 1.0 and passes, while False gives 0.0 and
            // repl_interval_us rejects it. An int too large for a double raises OverflowError
            // here.
            seconds = PyLong_AsDouble(keepalive);
            if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
        } else {
            raise_with_cursor(ProgrammingError, curs, "keepalive_interval must be int or float");
            return nullptr;
        }
        interval = repl_interval_us(curs, seconds, "keepalive_interval");
        if (interval < 0) return nullptr;
    }
    if (repl->consuming) {
        raise_with_cursor(ProgrammingError, curs,
                          "consume_stream cannot be used when already in the consume loop");
        return nullptr;
    }
    if (!curs->pgres || PQresultStatus(curs->pgres.get()) != PGRES_COPY_BOTH) {
        raise_with_cursor(ProgrammingError, curs,
                          "consume_stream: not replicating, call start_replication first");
        return nullptr;
    }
    // Refused before the stream is touched.
    if (!PyCallable_Check(consume)) {
        PyErr_SetString(PyExc_TypeError, "the consumer must be callable");
        return nullptr;
    }
    result_claim claim(curs);
    if (!claim.ok()) return nullptr;

    // From here on the stream's state lives in the connection and the replication fields, not in a
    // cursor result.
    curs_set_result(curs, nullptr);
    // The replacement persists: later read_message calls on this cursor use it too, not only this
    // loop.
    if (interval > 0) repl->status_interval = interval;
    repl->consuming = 1;
    const int rv = pq_copy_both(repl, consume);
    // Reset before rv is tested, so the flag clears on error returns as well as normal ones.
    repl->consuming = 0;
    if (rv < 0) return nullptr;
    Py_RETURN_NONE;
}

// Returns one message or None. Both "nothing buffered" and "server ended the stream cleanly" give
// None; a server error at the end raises instead.
PyObject* repl_read_message_method(PyObject* o, PyObject*)
{
    auto* repl = as_repl(o);
    if (!check_usable(repl, "read_message", stream_check::not_green)) return nullptr;
    if (!check_not_starting(repl, "read_message")) return nullptr;
    if (repl->consuming) {
        raise_with_cursor(ProgrammingError, &repl->cur,
                          "read_message cannot be used when already in the consume loop");
        return nullptr;
    }
    result_claim claim(&repl->cur);
    if (!claim.ok()) return nullptr;
    PyObject* msg = nullptr;
    // A result of 0 or 1 leaves msg null; only a negative result carries an exception.
    if (pq_read_replication_message(repl, &msg) < 0) return nullptr;
    if (!msg) Py_RETURN_NONE;
    return msg;
}

// Records positions, then sends only if reply or force is set. Otherwise the positions go out with
// the next update a read sends when it is due.
PyObject* repl_send_feedback(PyObject* o, PyObject* args, PyObject* kwargs)
{
    auto* repl = as_repl(o);
    // No stream or prepared-transaction check applies, so positions can be recorded before a
    // stream starts or while a consumer runs on another thread.
    if (!check_usable(repl, nullptr)) return nullptr;
    static const char* kwlist[] = {"write_lsn", "flush_lsn", "apply_lsn", "reply", "force",
                                   nullptr};
    uint64_t write_lsn = 0, flush_lsn = 0, apply_lsn = 0;
    int reply = 0, force = 0;
    // repl_lsn_converter accepts an int in 0..2**64-1 or 'X/Y' hexadecimal text. For example,
    // '16/B374D848' becomes (0x16 << 32) | 0xB374D848.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&O&O&ii", const_cast<char**>(kwlist),
                                     repl_lsn_converter, &write_lsn, repl_lsn_converter,
                                     &flush_lsn, repl_lsn_converter, &apply_lsn, &reply, &force))
        return nullptr;

    {
        // Under the lock: a consume loop in another thread reads them there.
        tv::without_gil gil;
        tv::mutex_guard guard(repl->cur.connection->lock);
        // Positions only move forward: a smaller one is a report of the past.
        repl->write_lsn = std::max(repl->write_lsn, write_lsn);
        // Kept apart from flush_lsn because read_locked may also move flush_lsn to a keepalive's
        // WAL end. It does so only once reported_flush_lsn covers the last data message received.
        repl->reported_flush_lsn = std::max(repl->reported_flush_lsn, flush_lsn);
        repl->flush_lsn = std::max(repl->flush_lsn, flush_lsn);
        repl->apply_lsn = std::max(repl->apply_lsn, apply_lsn);
    }
    // force only decides whether to send now. The update itself carries `reply` as its flag, and
    // force is not transmitted.
    if (!(reply || force)) Py_RETURN_NONE;
    // Checked after storing, so during asynchronous startup a forced call raises but the positions
    // are still recorded.
    if (!check_not_starting(repl, "send_feedback")) return nullptr;
    if (pq_send_replication_feedback(repl, reply) < 0) return nullptr;
    Py_RETURN_NONE;
}

// A wall-clock time in microseconds as the naive local datetime.
PyObject* local_datetime(int64_t usecs)
{
    // Microseconds become float seconds; for example, 1500000 gives 1.5. fromtimestamp without
    // tzinfo yields local, naive time.
    ref args = ref::steal(Py_BuildValue("(d)", static_cast<double>(usecs) / 1000000.0));
    if (!args) return nullptr;
    return PyDateTime_FromTimestamp(args.get());
}

PyObject* repl_get_io_timestamp(PyObject* o, void*)
{
    auto* repl = as_repl(o);
    if (curs_check_connection(&repl->cur) < 0 || curs_check_closed(&repl->cur) < 0)
        return nullptr;
    return local_datetime(repl->last_io);
}

PyObject* repl_get_feedback_timestamp(PyObject* o, void*)
{
    auto* repl = as_repl(o);
    if (curs_check_connection(&repl->cur) < 0 || curs_check_closed(&repl->cur) < 0)
        return nullptr;
    // last_feedback moves only when send_feedback_locked flushed an update, not when one was
    // merely queued.
    return local_datetime(repl->last_feedback);
}

// The replication fields are reset even if the base init then fails. reads_streams is set only
// after the base init succeeds.
int repl_cursor_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    auto* repl = as_repl(o);
    // Re-initialising here would zero positions and the interval while pq_copy_both is still using
    // them.
    if (repl->consuming) {
        PyErr_SetString(ProgrammingError, "a replication cursor cannot be re-initialised while "
                                          "it is in the consume loop");
        return -1;
    }
    repl->decode = 0;
    repl->stream_ending = 0;
    repl->write_lsn = repl->flush_lsn = repl->apply_lsn = repl->wal_end = 0;
    repl->reported_flush_lsn = repl->last_data_start = 0;
    repl->status_interval = default_status_interval_us;
    repl->feedback_sent = 0;
    if (cursorType.tp_init(o, args, kwargs) < 0) return -1;
    repl->cur.reads_streams = true;
    return 0;
}

PyObject* repl_cursor_repr(PyObject* o)
{
    // closed is normalised to 0 or 1 for %d.
    return PyUnicode_FromFormat("<ReplicationCursor object at %p; closed: %d>",
                                static_cast<void*>(o), as_repl(o)->cur.closed ? 1 : 0);
}

// Each docstring opens with "name($self, ...)\n--\n\n", the form CPython reads as
// __text_signature__. read_message needs no TV_METH cast because METH_NOARGS matches PyCFunction.
PyMethodDef repl_cursor_methods[] = {
    {"start_replication_expert", TV_METH(repl_start_replication_expert),
     METH_VARARGS | METH_KEYWORDS,
     "start_replication_expert($self, /, command, decode=False, status_interval=10)\n--\n\n"
     "start_replication_expert(command, decode=False, status_interval=10) -- Start "
     "replication with a given command.\n\n"
     "`command` (str, bytes or sql.Composable) must start a replication stream;\n"
     "`decode` (read as its lowest bit) makes payloads str in the connection's\n"
     "encoding, else they are bytes; feedback goes to the server at least every\n"
     "`status_interval` seconds (>= 1, else ProgrammingError). On an asynchronous connection the command is only\n"
     "sent: poll() the connection until POLL_OK, then read_message(). Raises\n"
     "ProgrammingError while a wait callback is registered."},
    {"consume_stream", TV_METH(repl_consume_stream), METH_VARARGS | METH_KEYWORDS,
     "consume_stream($self, /, consume, keepalive_interval=None)\n--\n\n"
     "consume_stream(consumer, keepalive_interval=None) -- Consume replication stream.\n\n"
     "Calls `consume(msg)` with every ReplicationMessage until it raises (the\n"
     "exception propagates) or the server ends the stream (returns None);\n"
     "`keepalive_interval` (>= 1 second) replaces the feedback interval.\n"
     "It blocks: ProgrammingError on an asynchronous connection or while a\n"
     "wait callback is registered."},
    {"read_message", repl_read_message_method, METH_NOARGS,
     "read_message($self, /)\n--\n\n"
     "read_message() -- Try reading a replication message from the server "
     "(non-blocking).\n\n"
     "Returns a ReplicationMessage, or None when none is available yet or the\n"
     "server has ended the stream; wait on the connection's fileno() between\n"
     "calls. It never blocks, also on asynchronous connections (there, once\n"
     "poll() has completed start_replication_expert). Raises\n"
     "ProgrammingError while a wait callback is registered, OperationalError\n"
     "when the stream or the connection fails."},
    {"send_feedback", TV_METH(repl_send_feedback), METH_VARARGS | METH_KEYWORDS,
     "send_feedback($self, /, write_lsn=0, flush_lsn=0, apply_lsn=0, reply=False, "
     "force=False)\n--\n\n"
     "send_feedback(write_lsn=0, flush_lsn=0, apply_lsn=0, reply=False, force=False) -- "
     "Update a replication feedback, optionally request a reply or force sending a "
     "feedback message regardless of the timeout.\n\n"
     "Positions are ints or 'X/Y' text and only ever move forward."},
    {nullptr, nullptr, 0, nullptr},
};

// Updated by every data and keepalive message a read processes; Python can read it but not set it.
PyMemberDef repl_cursor_members[] = {
    {"wal_end", T_ULONGLONG, offsetof(replicationCursorObject, wal_end), READONLY,
     "LSN position of the current end of WAL on the server."},
    {nullptr, 0, 0, 0, nullptr},
};

// No setters: both timestamps are read-only and raise if the cursor or connection is closed.
PyGetSetDef repl_cursor_getsets[] = {
    {"io_timestamp", repl_get_io_timestamp, nullptr,
     "io_timestamp -- the timestamp of latest IO with the server", nullptr},
    {"feedback_timestamp", repl_get_feedback_timestamp, nullptr,
     "feedback_timestamp -- the timestamp of the latest feedback message sent to the server",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// tp_new, dealloc, traverse and clear are inherited from cursorType when the type is readied.
PyTypeObject replicationCursorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.ReplicationCursor",
    .tp_basicsize = sizeof(replicationCursorObject),
    .tp_repr = repl_cursor_repr,
    .tp_str = repl_cursor_repr,
    // Readying the type adds the collector flag with the cursor's traverse
    // and clear, which cover every reference the record holds.
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ReplicationCursor(conn, name=None)\n--\n\nA database replication cursor.",
    .tp_methods = repl_cursor_methods,
    .tp_members = repl_cursor_members,
    .tp_getset = repl_cursor_getsets,
    .tp_base = &cursorType,
    .tp_init = repl_cursor_init,
};

// PyDateTimeAPI from datetime.h is a static per translation unit, so this file needs its own
// import before either timestamp getter runs.
int replication_cursor_datetime_setup()
{
    return tolvar_import_datetime(PyDateTimeAPI);
}
