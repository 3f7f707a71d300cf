// COPY on an asynchronous connection, one step at a time. The statement is
// sent and completed by poll() like any other; its COPY result leaves the
// cursor in `async_copy` instead of starting the blocking transfer loops.
// These private methods then move the data without ever waiting and say
// what to wait for, so an event loop (tolvar2.aio) can drive the transfer.
#include "pq/pqpath.hpp"

#include <string>

namespace {

enum copy_phase { copy_none = 0, copy_out = 1, copy_in = 2, copy_finishing = 3 };

inline cursorObject* as_cursor(PyObject* o) { return reinterpret_cast<cursorObject*>(o); }

PyObject* poll_result(poll_state s) { return PyLong_FromLong(static_cast<long>(s)); }

// The cursor must be in the COPY `want` (or finishing, when `finishing`).
bool check_phase(cursorObject* curs, int want, const char* method)
{
    if (curs_check_connection(curs) < 0) return false;
    if (!conn_check_open(curs->connection)) return false;
    if (curs->async_copy == want || curs->async_copy == copy_finishing) return true;
    PyErr_Format(ProgrammingError, "%s: no COPY %s runs on this cursor", method,
                 want == copy_out ? "TO STDOUT" : "FROM STDIN");
    return false;
}

// What one step found, taken out from under the lock.
struct step {
    poll_state wait = poll_state::ok;  // what to wait for, when not done
    bool done = false;                 // the final result is in `res`
    bool lost = false;                 // libpq failed: see `error`
    tv::pgresult_ptr res;
    tv::released_text error;
};

// Reads the answer that ends the COPY, without waiting. `lock` held, the
// interpreter released.
void finish_locked(connectionObject* conn, step& out)
{
    PGconn* pg = conn->pgconn;
    const int flushed = PQflush(pg);
    if (flushed == 1) {
        out.wait = poll_state::write;
        return;
    }
    const bool read = flushed == 0 && PQconsumeInput(pg);
    if (flushed == 0 && read && pq_collect_available(pg, conn->pgres) == 1) {
        out.wait = poll_state::read;
        return;
    }
    if (!read) {
        // The server may have said why before it went (a terminated
        // backend): that error is the one to report.
        pq_collect_available(pg, conn->pgres);
        const PGresult* r = conn->pgres.get();
        if (!r || !PQresultErrorField(r, PG_DIAG_SQLSTATE)) {
            out.lost = true;
            out.error = tv::released_text_copy(PQerrorMessage(pg));
            conn->pgres.reset();
            return;
        }
    }
    out.done = true;
    out.res = std::move(conn->pgres);
}

// Ends a step under the interpreter, lock released: the final result is
// processed as a blocking COPY's is (rowcount, statusmessage, or the error).
PyObject* conclude(cursorObject* curs, step& out)
{
    connectionObject* conn = curs->connection;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        gil.reacquire();
        conn_notifies_process(conn);
        conn_notice_process(conn);
        gil.release();
    }
    if (out.lost) {
        curs->async_copy = copy_none;
        conn_broken_by_libpq(conn);
        PyErr_SetString(OperationalError, out.error ? out.error.get() : "lost the connection during COPY");
        return nullptr;
    }
    if (!out.done) return poll_result(out.wait);
    curs->async_copy = copy_none;
    if (!out.res) {
        conn_broken_by_libpq(conn);
        PyErr_SetString(OperationalError, "the COPY ended without a result");
        return nullptr;
    }
    curs_set_result(curs, std::move(out.res));
    if (pq_fetch(curs, 0) < 0) return nullptr;
    return poll_result(poll_state::ok);
}

}  // namespace

// Rows are handed over in blocks of about this size: a call per row would
// cost more than the row.
constexpr size_t copy_block = 64 * 1024;

PyObject* curs_copy_read(PyObject* self, PyObject*)
{
    cursorObject* curs = as_cursor(self);
    if (!check_phase(curs, copy_out, "_copy_read")) return nullptr;
    connectionObject* conn = curs->connection;
    step out;
    std::string block;
    bool short_of_memory = false;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        if (curs->async_copy == copy_out) {
            bool consumed = false;
            for (;;) {
                char* buf = nullptr;
                const int n = PQgetCopyData(conn->pgconn, &buf, 1);
                if (n > 0) {
                    tv::pqmem_ptr row(buf);
                    try {
                        block.append(row.get(), static_cast<size_t>(n));
                    } catch (const std::bad_alloc&) {
                        short_of_memory = true;
                        break;
                    }
                    if (block.size() >= copy_block) break;
                    continue;
                }
                if (n == 0 && !consumed && block.empty()) {
                    // Only what libpq had buffered was looked at: read the
                    // socket, once.
                    consumed = true;
                    if (PQconsumeInput(conn->pgconn)) continue;
                    curs->async_copy = copy_finishing;  // the result says why
                    break;
                }
                // The end of the data (-1), or libpq's failure (-2), which the
                // final result explains.
                if (n < 0) curs->async_copy = copy_finishing;
                break;
            }
            if (block.empty() && curs->async_copy == copy_out) out.wait = poll_state::read;
        }
        if (block.empty() && curs->async_copy == copy_finishing) finish_locked(conn, out);
    }
    if (short_of_memory) return PyErr_NoMemory();
    if (!block.empty())
        return PyBytes_FromStringAndSize(block.data(), static_cast<Py_ssize_t>(block.size()));
    return conclude(curs, out);
}

PyObject* curs_copy_write(PyObject* self, PyObject* data)
{
    cursorObject* curs = as_cursor(self);
    if (!check_phase(curs, copy_in, "_copy_write")) return nullptr;
    if (curs->async_copy != copy_in) {
        PyErr_SetString(ProgrammingError, "_copy_write: the COPY is ending");
        return nullptr;
    }
    char* ptr = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(data, &ptr, &len) < 0) return nullptr;
    // Plain memory: the interpreter is released while libpq takes it.
    std::string chunk;
    try {
        chunk.assign(ptr, static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    connectionObject* conn = curs->connection;
    int put;
    int flushed = 0;
    tv::released_text error;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        put = PQputCopyData(conn->pgconn, chunk.data(), static_cast<int>(chunk.size()));
        if (put == 1) flushed = PQflush(conn->pgconn);
        if (put < 0 || flushed < 0) error = tv::released_text_copy(PQerrorMessage(conn->pgconn));
    }
    if (put < 0 || flushed < 0) {
        // The server's error, if it sent one, comes with the end of the COPY.
        curs->async_copy = copy_finishing;
        conn_broken_by_libpq(conn);
        PyErr_SetString(OperationalError, error ? error.get() : "COPY data could not be sent");
        return nullptr;
    }
    if (put == 0) Py_RETURN_NONE;  // not taken: wait until writable
    return poll_result(flushed == 1 ? poll_state::write : poll_state::ok);
}

PyObject* curs_copy_end(PyObject* self, PyObject* args)
{
    cursorObject* curs = as_cursor(self);
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "|z:_copy_end", &message)) return nullptr;
    if (!check_phase(curs, copy_in, "_copy_end")) return nullptr;
    connectionObject* conn = curs->connection;
    std::string failure(message ? message : "");
    step out;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        if (curs->async_copy == copy_in) {
            const int r = PQputCopyEnd(conn->pgconn, message ? failure.c_str() : nullptr);
            if (r == 1) {
                curs->async_copy = copy_finishing;
            } else if (r == 0) {
                out.wait = poll_state::write;
            } else {
                out.lost = true;
                out.error = tv::released_text_copy(PQerrorMessage(conn->pgconn));
            }
        }
        if (curs->async_copy == copy_finishing) finish_locked(conn, out);
    }
    return conclude(curs, out);
}

const char curs_copy_read_doc[] =
    "_copy_read($self, /)\n--\n\n"
    "Private: one step of the COPY TO STDOUT of an asynchronous connection.\n\n"
    "Returns the next rows (bytes: whole rows, about 64 KiB at most), POLL_READ\n"
    "when the socket must be readable first, or POLL_OK once the COPY is over (rowcount and statusmessage set).\n"
    "Raises the server's error, or OperationalError when the connection is lost.";

const char curs_copy_write_doc[] =
    "_copy_write($self, data, /)\n--\n\n"
    "Private: hand bytes to the COPY FROM STDIN of an asynchronous connection.\n\n"
    "Returns POLL_OK when taken and sent, POLL_WRITE when taken but the socket\n"
    "must be writable before more is sent, None when not taken (wait until\n"
    "writable and call again).";

const char curs_copy_end_doc[] =
    "_copy_end($self, error=None, /)\n--\n\n"
    "Private: end the COPY FROM STDIN of an asynchronous connection (failing\n"
    "it with `error` when given). Call until it returns POLL_OK, waiting on\n"
    "the socket as POLL_READ or POLL_WRITE ask; raises the server's error.";
