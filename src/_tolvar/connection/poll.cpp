// Asynchronous connections: the state machine behind poll(), which drives
// the connection attempt and its set-up, and then every query sent without
// waiting (an asynchronous cursor's, or a green command's). Nothing here
// waits: the caller waits on fileno() as the result asks.
#include "connection/connection.hpp"
#include "pq/pqpath.hpp"

using tv::ref;

namespace {

// The step a COPY waits for through the wait callback: a row of a COPY TO
// (taken from libpq here, since only taking it tells whether a whole one
// arrived), or room in the socket for the data of a COPY FROM.
poll_state conn_poll_copy(connectionObject* conn)
{
    if (conn->copy_wait == copy_step::send) {
        const int flushed = PQflush(conn->pgconn);
        if (flushed == 1) return poll_state::write;
        if (flushed == 0) {
            conn->copy_wait = copy_step::none;
            return poll_state::ok;
        }
    } else if (PQconsumeInput(conn->pgconn)) {
        char* row = nullptr;
        const int n = PQgetCopyData(conn->pgconn, &row, 1);
        if (n == 0) return poll_state::read;
        // A row, the end of the data (-1) or libpq's failure (-2), which
        // the COPY reports itself.
        conn->copy_row = row;
        conn->copy_row_len = n;
        conn->copy_wait = copy_step::none;
        return poll_state::ok;
    }
    conn_broken_by_libpq(conn);
    PyErr_SetString(OperationalError, PQerrorMessage(conn->pgconn));
    return poll_state::error;
}

// One step of sending and receiving the query already sent.
poll_state conn_poll_query(connectionObject* conn)
{
    if (conn->copy_wait != copy_step::none) return conn_poll_copy(conn);
    switch (conn->async_status) {
    case async_state::write: {
        const int flushed = PQflush(conn->pgconn);
        if (flushed == 0) {
            conn_set_async_status(conn, async_state::read);
            return poll_state::read;
        }
        if (flushed == 1) return poll_state::write;
        conn_broken_by_libpq(conn);
        PyErr_SetString(OperationalError, PQerrorMessage(conn->pgconn));
        return poll_state::error;
    }
    case async_state::read:
    case async_state::done:
        if (conn->stream_open) {
            // A replication stream runs: its messages stay buffered for
            // read_message(), and no result is to be collected (libpq would
            // describe the stream again and again).
            if (!PQconsumeInput(conn->pgconn)) {
                conn_broken_by_libpq(conn);
                PyErr_SetString(OperationalError, PQerrorMessage(conn->pgconn));
                return poll_state::error;
            }
            return poll_state::ok;
        }
        // Idle, this reads what arrived meanwhile: notifications.
        switch (pq_get_result_async(conn)) {
        case 0:
            conn_set_async_status(conn, async_state::done);
            return poll_state::ok;
        case 1:
            return poll_state::read;
        default:
            return poll_state::error;
        }
    }
    return poll_state::error;
}

// The query of an asynchronous cursor is complete: its result goes to the
// cursor and is processed there, as a blocking execution's would be.
poll_state finish_async_cursor(connectionObject* conn)
{
    PyObject* target = weakref_target(conn->async_cursor);
    if (!target || target == Py_None) {
        if (!target) PyErr_SetString(PyExc_SystemError, "got null dereferencing cursor weakref");
        else PyErr_SetString(InterfaceError, "the asynchronous cursor has disappeared");
        conn_set_result(conn, nullptr);
        pq_clear_async(conn);
        return poll_state::error;
    }
    ref curs_ref = ref::borrow(target);
    auto* curs = reinterpret_cast<cursorObject*>(curs_ref.get());
    // A poll() made by Python code that runs while the result is processed
    // (the lock is recursive): the outer one finishes the job.
    if (!conn->pgres && curs->executing > 0) return poll_state::ok;
    // The cursor's rows may be being built by Python code that called us:
    // the result stays here for a later poll().
    result_claim claim(curs, result_claim::kind::handover);
    if (!claim.ok()) return poll_state::error;
    curs_set_result(curs, std::move(conn->pgres));
    const int rv = pq_fetch(curs, 0);
    // Only now: isexecuting() turns false once the result can be read.
    tv::clear_slot(conn->async_cursor);
    return rv < 0 ? poll_state::error : poll_state::ok;
}

// An asynchronous connection that cannot be set up is of no use: it is
// reported broken, like a synchronous one whose set-up failed.
poll_state setup_failed(connectionObject* conn)
{
    conn_mark_broken(conn);
    return poll_state::error;
}

poll_state conn_setup_async(connectionObject* conn)
{
    switch (conn->status) {
    case conn_status::connecting: {
        if (conn_read_server_info(conn) < 0) return setup_failed(conn);
        // Asynchronous connections always work in autocommit mode.
        conn->autocommit = 1;
        const char* ds = PQparameterStatus(conn->pgconn, "DateStyle");
        debug_trace("conn_setup_async: DateStyle %s\n", ds ? ds : "(null)");
        if (conn_is_replication_dsn(conn->dsn.get()) || (ds && std::strncmp(ds, "ISO", 3) == 0)) {
            conn_set_status(conn, conn_status::ready);
            return poll_state::ok;
        }
        conn_set_status(conn, conn_status::datestyle);
        conn_set_result(conn, nullptr);
        if (pq_send(conn->pgconn, "SET DATESTYLE TO 'ISO'") < 0) {
            PyErr_SetString(OperationalError, PQerrorMessage(conn->pgconn));
            return setup_failed(conn);
        }
        conn_set_async_status(conn, async_state::write);
        return poll_state::write;
    }
    case conn_status::datestyle: {
        const poll_state step = conn_poll_query(conn);
        if (step == poll_state::error) return setup_failed(conn);
        if (step != poll_state::ok) return step;
        const bool done = conn->pgres && PQresultStatus(conn->pgres.get()) == PGRES_COMMAND_OK;
        conn_set_result(conn, nullptr);
        if (!done) {
            PyErr_SetString(OperationalError, "can't set datestyle to ISO");
            return setup_failed(conn);
        }
        conn_set_status(conn, conn_status::ready);
        return poll_state::ok;
    }
    default:
        return poll_state::error;
    }
}

poll_state poll_connecting(connectionObject* conn)
{
    switch (PQconnectPoll(conn->pgconn)) {
    case PGRES_POLLING_READING:
        return poll_state::read;
    case PGRES_POLLING_WRITING:
        return poll_state::write;
    case PGRES_POLLING_OK:
        // A green connection does its set-up itself once the wait is over.
        return conn->async == 1 ? conn_setup_async(conn) : poll_state::ok;
    default: {
        const char* msg = PQerrorMessage(conn->pgconn);
        PyErr_SetString(OperationalError, msg && *msg ? msg : "asynchronous connection failed");
        // A failed attempt never succeeds later: say so from now on.
        conn_mark_broken(conn);
        return poll_state::error;
    }
    }
}

}  // namespace

poll_state conn_poll(connectionObject* conn)
{
    debug_trace("conn_poll: status = %d\n", static_cast<int>(conn->status));
    switch (conn->status) {
    case conn_status::setup:
        conn_set_status(conn, conn_status::connecting);
        return poll_state::write;
    case conn_status::connecting:
        return poll_connecting(conn);
    case conn_status::datestyle:
        return conn_setup_async(conn);
    case conn_status::ready:
    case conn_status::begin:
    case conn_status::prepared: {
        const poll_state res = conn_poll_query(conn);
        if (res == poll_state::ok && conn->async == 1 && conn->async_cursor)
            return finish_async_cursor(conn);
        return res;
    }
    }
    return poll_state::error;
}

PyObject* conn_poll_method(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<connectionObject*>(o);
    if (!conn_check_open(self)) return nullptr;
    poll_state res;
    {
        // The lock keeps other threads' libpq calls on this connection off
        // ours; the wait callback's poll() takes it again on the thread
        // that holds it for the command.
        tv::without_gil gil;
        tv::mutex_guard guard(self->lock);
        gil.reacquire();
        // Closed by another thread while we waited for the lock.
        if (!conn_check_open(self)) {
            gil.release();
            return nullptr;
        }
        res = conn_poll(self);
        gil.release();
    }
    if (res == poll_state::error && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(static_cast<long>(res));
}

const char conn_poll_doc[] =
    "poll($self, /)\n--\n\n"
    "poll() -> int -- Advance the connection or query process without blocking.\n\n"
    "Returns POLL_OK when the operation is complete, POLL_READ or POLL_WRITE when\n"
    "the socket (fileno()) must become readable or writable before the next call.\n"
    "On an idle connection it reads what the server sent meanwhile, so pending\n"
    "notifications arrive in `notifies`. Raises the error of a failed operation.";
