// The COPY transfer loops: the data of a COPY statement between the server
// and a Python file object. pq_fetch hands every COPY_IN and COPY_OUT
// result here; the file comes from the cursor's copy_file, set by the
// cursor's COPY methods for the length of their call.
//
// Locking: the thread running a COPY keeps the connection's lock from the
// result that starts it to its end (pq_copy_hold), while the file's read()
// and write() run Python code: other threads sharing the connection wait
// for the COPY as they wait for a running statement (a close() too, so the
// handle is never freed under the transfer). The COPY's own thread finds
// the lock its own (it is recursive): a read() or write() that uses the
// same connection is refused by conn_check_not_copying instead of waiting
// forever. Every exchange with libpq still releases the interpreter.
//
// With a wait callback (green mode) the exchanges never block: libpq runs
// in non-blocking mode and each wait for the socket goes through the
// callback (green_copy_wait, green_wait_result), which lets other
// coroutines run meanwhile.
#include "pq/pqpath.hpp"

#include <climits>
#include <utility>

using tv::ref;

namespace {

constexpr char msg_use_copy_from[] = "can't execute COPY FROM: use the copy_from() method instead";
constexpr char msg_use_copy_to[] = "can't execute COPY TO: use the copy_to() method instead";
constexpr char msg_read_failed[] = "error in .read() call";
constexpr char msg_put_failed[] = "error in PQputCopyData() call";
constexpr char msg_interrupted[] = "COPY FROM stopped by the wait callback";

PyObject* name_read = nullptr;
PyObject* name_write = nullptr;

using tv::interned;

// The pending exception as one object (normalised, its traceback attached),
// and the way back.
ref take_exception()
{
#if PY_VERSION_HEX >= 0x030C0000
    return ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return ref::steal(value);
#endif
}

void restore_exception(ref exc)
{
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

// Makes `cause` the __cause__ of the pending exception.
void chain_cause(ref cause)
{
    if (!cause) return;
    ref raised = take_exception();
    if (raised) PyException_SetCause(raised.get(), cause.release());
    restore_exception(std::move(raised));
}

// KeyboardInterrupt, SystemExit and the like: the program is being stopped,
// and that must not turn into a database error.
bool is_stop_request(PyObject* exc)
{
    return exc && !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

// The exchanges of one COPY with libpq, each under the connection's lock
// with the interpreter released. This is the only place where a COPY waits
// for the server: blocking, libpq waits inside its calls; green, libpq
// never waits and the exchange waits through the wait callback instead.
// The loops are the same for both.
class copy_exchange {
public:
    // Returned when the connection was closed meanwhile: by the file's own
    // code, or for a wait callback that failed in the middle of a step.
    static constexpr int closed = -3;

    copy_exchange(connectionObject* conn, bool green) noexcept : conn_(conn), green_(green) {}
    ~copy_exchange() { drop_taken(); }
    copy_exchange(const copy_exchange&) = delete;
    copy_exchange& operator=(const copy_exchange&) = delete;

    // One row of a COPY TO: its length with *row set (libpq memory, the
    // caller's to free), -1 at the end of the data, -2 when libpq failed
    // (take_error() says why), or closed.
    int get_row(char** row)
    {
        if (next_ == taken_ && !end_) take_rows();
        if (next_ < taken_) {
            *row = rows_[next_].data;
            return rows_[next_++].len;
        }
        return end_;
    }

    // Sends one chunk of a COPY FROM: 1, -1 when libpq failed, or closed.
    int put(const char* data, Py_ssize_t len)
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn_->lock);
        if (!conn_->pgconn) return gone();
        // A chunk larger than libpq takes at once goes in pieces: COPY data
        // is a stream, its messages need not follow the rows.
        while (len > 0) {
            const int piece = len > INT_MAX ? INT_MAX : static_cast<int>(len);
            const int sent = PQputCopyData(conn_->pgconn, data, piece);
            if (sent == 0) {
                // Non-blocking only: libpq's buffer is full until the
                // socket takes some of it.
                if (wait_locked(gil, copy_step::send) == closed) return closed;
                continue;
            }
            if (sent != 1) return fail(-1);
            data += piece;
            len -= piece;
        }
        // Non-blocking libpq keeps what the socket cannot take at once:
        // it leaves before the next chunk is read, so that a COPY holds a
        // chunk at most.
        return green_ ? flush_locked(gil) : 1;
    }

    // Ends a COPY FROM, aborting it with `error` when given, and collects
    // the final result. Null when libpq failed; `ended` tells whether the
    // end reached libpq at all (if not, the connection is still in COPY).
    tv::pgresult_ptr end(const char* error, bool& ended)
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn_->lock);
        ended = false;
        if (!conn_->pgconn) { gone(); return nullptr; }
        int sent;
        while ((sent = PQputCopyEnd(conn_->pgconn, error)) == 0)
            if (wait_locked(gil, copy_step::send) == closed) return nullptr;
        if (sent != 1) { fail(-1); return nullptr; }
        ended = true;
        return collect_locked(gil);
    }

    // The final result once a COPY TO has given all of its data.
    tv::pgresult_ptr finish()
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn_->lock);
        if (!conn_->pgconn) { gone(); return nullptr; }
        return collect_locked(gil);
    }

    // Reads and drops the rest of a COPY TO, then its final result.
    tv::pgresult_ptr drain()
    {
        drop_taken();
        if (end_ == -1) return finish();
        if (end_ != 0) return nullptr;  // libpq failed or the connection went
        if (green_) {
            char* row = nullptr;
            int n;
            while ((n = get_row(&row)) > 0) tv::pqmem_ptr drop(row);
            return n == -1 ? finish() : nullptr;
        }
        tv::without_gil gil;
        tv::mutex_guard guard(conn_->lock);
        if (!conn_->pgconn) { gone(); return nullptr; }
        char* row = nullptr;
        int n;
        while ((n = PQgetCopyData(conn_->pgconn, &row, 0)) > 0) tv::pqmem_ptr drop(row);
        if (n == -2) { fail(n); return nullptr; }
        return collect_locked(gil);
    }

    // Readies the exchange for the rows of a new COPY TO (a statement text
    // may hold several).
    void start_rows() noexcept
    {
        drop_taken();
        next_ = taken_ = end_ = 0;
    }

    bool was_closed() const noexcept { return closed_; }
    // libpq's message for the last failure (a released text, or null).
    tv::released_text take_error() noexcept { return std::move(error_); }
    // The wait callback raised (the first of its exceptions is kept): the
    // file is not used any more and the COPY is ended, or the connection
    // was closed, the COPY being left in the middle of a step.
    bool interrupted() const noexcept { return static_cast<bool>(wait_error_); }
    // Interpreter attached.
    ref take_wait_error() noexcept { return std::move(wait_error_); }

private:
    // Takes the rows libpq holds already, up to a batch, under one hold of
    // the lock; waits for the server only when there is none.
    void take_rows()
    {
        next_ = taken_ = 0;
        // Without letting the interpreter go, which costs more than a row:
        // trying the lock never waits.
        if (tv::try_lock guard{conn_->lock}) {
            if (!conn_->pgconn) { end_ = gone(); return; }
            take_buffered_locked();
            if (taken_ > 0 || end_) return;
        }
        tv::without_gil gil;
        tv::mutex_guard guard(conn_->lock);
        if (!conn_->pgconn) { end_ = gone(); return; }
        char* row = nullptr;
        int n;
        if (green_) {
            // poll() takes the row from libpq: only that tells whether a
            // whole one has arrived.
            if (wait_locked(gil, copy_step::data) == closed) { end_ = closed; return; }
            row = std::exchange(conn_->copy_row, nullptr);
            n = std::exchange(conn_->copy_row_len, 0);
        } else {
            n = PQgetCopyData(conn_->pgconn, &row, 0);
        }
        if (n <= 0) {
            end_ = n == -2 ? fail(n) : -1;
            return;
        }
        rows_[taken_++] = {row, n};
        take_buffered_locked();
    }

    void take_buffered_locked()
    {
        while (taken_ < batch) {
            char* row = nullptr;
            const int n = PQgetCopyData(conn_->pgconn, &row, 1);
            if (n == 0) return;
            if (n < 0) {
                end_ = n == -2 ? fail(n) : -1;
                return;
            }
            rows_[taken_++] = {row, n};
        }
    }

    // Sends what libpq holds, waiting through the callback for the socket.
    int flush_locked(tv::without_gil& gil)
    {
        for (;;) {
            const int flushed = PQflush(conn_->pgconn);
            if (flushed == 0) return 1;
            if (flushed < 0) return fail(-1);
            if (wait_locked(gil, copy_step::send) == closed) return closed;
        }
    }

    // One step waited for through the callback: 0 once poll() has done it
    // (the callback may still have raised: interrupted()), or closed when
    // the connection was closed meanwhile.
    int wait_locked(tv::without_gil& gil, copy_step step)
    {
        gil.reacquire();
        if (green_copy_wait(conn_, step) < 0) keep_wait_error();
        gil.release();
        if (!conn_->pgconn) {
            // Closed with a row taken for it: nobody will read it now.
            tv::pqmem_ptr drop(std::exchange(conn_->copy_row, nullptr));
            conn_->copy_row_len = 0;
            return gone();
        }
        return 0;
    }

    tv::pgresult_ptr collect_locked(tv::without_gil& gil)
    {
        if (!green_) {
            tv::pgresult_ptr res = pq_collect_blocking(conn_->pgconn);
            if (!res) fail(-1);
            return res;
        }
        // All sent first: the answer may have been read already with the
        // last rows, and must not be waited for on the socket.
        const int flushed = flush_locked(gil);
        if (flushed == closed) return nullptr;
        if (flushed < 0) return nullptr;
        gil.reacquire();
        tv::pgresult_ptr res = green_wait_result(conn_, async_state::read);
        const bool raised = !res && PyErr_Occurred();
        if (raised) keep_wait_error();
        gil.release();
        if (!conn_->pgconn) gone();
        // Nothing came, and the callback did not fail: libpq lost it.
        else if (!res && !raised) fail(-1);
        return res;
    }

    // Interpreter attached, an exception set.
    void keep_wait_error()
    {
        ref exc = take_exception();
        if (!wait_error_) wait_error_ = std::move(exc);
    }

    int gone() noexcept
    {
        closed_ = true;
        return closed;
    }

    // Copies libpq's message (the first failure's) while the lock keeps
    // other threads off the connection, and notices a connection libpq lost.
    int fail(int n)
    {
        if (!error_) error_ = tv::released_text_copy(PQerrorMessage(conn_->pgconn));
        conn_broken_by_libpq(conn_);
        return n;
    }

    // Rows taken but never handed out (the transfer stopped early).
    void drop_taken() noexcept
    {
        while (next_ < taken_) PQfreemem(rows_[next_++].data);
    }

    static constexpr int batch = 64;
    struct taken_row {
        char* data;
        int len;
    };

    connectionObject* conn_;
    bool green_;
    tv::released_text error_;
    ref wait_error_;
    bool closed_ = false;
    // Rows of a COPY TO taken from libpq, handed out from next_ to taken_;
    // end_ is how the data ended once libpq said so (-1, -2 or closed).
    taken_row rows_[batch];
    int next_ = 0;
    int taken_ = 0;
    int end_ = 0;
};

// How one transfer ended.
struct copy_outcome {
    tv::pgresult_ptr res;  // the server's final result; null when libpq failed
    ref exc;               // the Python exception that stopped the transfer
    bool exc_first = false;  // raise `exc` rather than the server's answer
    bool stuck = false;      // libpq could not leave the COPY: unusable
};

// "message: Type text" (at most 1023 bytes) for the server, describing the
// exception that stopped a COPY FROM.
void describe_failure(char (&buf)[1024], const char* message, PyObject* exc)
{
    std::snprintf(buf, sizeof(buf), "%s", message);
    if (!exc) return;
    ref text = ref::steal(PyObject_Str(exc));
    ref bytes = ref::steal(text ? as_utf8_bytes(text.release()) : nullptr);
    if (!bytes) {
        PyErr_Clear();
        return;
    }
    int n = std::snprintf(buf, sizeof(buf), "%s: %s %s", message, Py_TYPE(exc)->tp_name,
                          PyBytes_AS_STRING(bytes.get()));
    // Cut short: never in the middle of a UTF-8 sequence, which the server
    // would refuse as an invalid message instead of reporting it.
    if (n >= static_cast<int>(sizeof(buf))) {
        const size_t len = sizeof(buf) - 1;
        size_t lead = len;
        while (lead > 0 && (static_cast<unsigned char>(buf[lead - 1]) & 0xC0) == 0x80) --lead;
        if (lead > 0) {
            const unsigned char c = static_cast<unsigned char>(buf[lead - 1]);
            const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (lead - 1 + need > len) buf[lead - 1] = '\0';
        }
    }
}

// COPY FROM: the file's chunks go to the server, then the COPY is ended.
// With `stop`, nothing is read and the COPY is aborted with that message.
copy_outcome _pq_copy_in_v3(cursorObject* curs, copy_exchange& io, PyObject* file,
                            const char* stop)
{
    connectionObject* conn = curs->connection;
    copy_outcome out;
    char message[1024];
    const char* abort_with = stop;

    ref read, size;
    if (!abort_with) {
        if (!file) {
            PyErr_SetString(ProgrammingError, msg_use_copy_from);
        } else if (interned(name_read, "read")) {
            read = ref::steal(PyObject_GetAttr(file, name_read));
            if (read) size = ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(curs->copysize)));
        }
        if (!size) {
            // Nothing was read: the failure is the program's, not the data's.
            out.exc = take_exception();
            out.exc_first = true;
            describe_failure(message, "COPY FROM not started", out.exc.get());
            abort_with = message;
        }
    }

    while (!abort_with) {
        ref data = ref::steal(PyObject_CallOneArg(read.get(), size.get()));
        if (data && PyUnicode_Check(data.get()))
            data = ref::steal(conn_encode_text(conn, data.get()));
        if (data && !PyBytes_Check(data.get())) {
            // Neither bytes nor text: nothing to raise, the server says it.
            std::snprintf(message, sizeof(message), "%s", msg_read_failed);
            abort_with = message;
            break;
        }
        if (!data || PyErr_CheckSignals() < 0) {
            out.exc = take_exception();
            describe_failure(message, msg_read_failed, out.exc.get());
            abort_with = message;
            break;
        }
        const Py_ssize_t len = PyBytes_GET_SIZE(data.get());
        if (len == 0) break;  // end of file
        const int sent = io.put(PyBytes_AS_STRING(data.get()), len);
        if (sent == copy_exchange::closed) return out;
        if (sent < 0) abort_with = msg_put_failed;
        else if (io.interrupted()) abort_with = msg_interrupted;
    }

    bool ended = false;
    out.res = io.end(abort_with, ended);
    out.stuck = !ended && !io.was_closed();
    return out;
}

// COPY TO: every row the server sends goes to the file's write(), one call
// a row. With `stop`, the rows are read and dropped.
copy_outcome _pq_copy_out_v3(cursorObject* curs, copy_exchange& io, PyObject* file, bool stop)
{
    connectionObject* conn = curs->connection;
    copy_outcome out;
    // Every failure here is raised as it is: the server's answer to a COPY
    // TO that stopped reading is only its completion.
    out.exc_first = true;

    io.start_rows();
    ref write;
    int text = 0;
    if (!stop) {
        if (!file) PyErr_SetString(ProgrammingError, msg_use_copy_to);
        else if (interned(name_write, "write")) write = ref::steal(PyObject_GetAttr(file, name_write));
        if (write && (text = tolvar_is_text_file(file)) < 0) write = nullptr;
        if (!write) {
            out.exc = take_exception();
            stop = true;
        }
    }

    while (!stop) {
        char* buffer = nullptr;
        const int n = io.get_row(&buffer);
        if (n > 0) {
            tv::pqmem_ptr owned(buffer);
            // The wait callback raised: what is left is dropped.
            if (io.interrupted()) {
                stop = true;
                continue;
            }
            ref row = ref::steal(text ? conn_decode_text(conn, buffer, n)
                                      : PyBytes_FromStringAndSize(buffer, n));
            owned.reset();
            ref rv = ref::steal(row ? PyObject_CallOneArg(write.get(), row.get()) : nullptr);
            if (!rv || PyErr_CheckSignals() < 0) {
                out.exc = take_exception();
                stop = true;
            }
            continue;
        }
        if (n == -1) out.res = io.finish();
        // -2 (libpq failed) or closed: no final result to read.
        else if (n == -2) out.stuck = true;
        return out;
    }
    out.res = io.drain();
    if (!out.res && !io.was_closed()) out.stuck = true;
    return out;
}

bool is_copy(const PGresult* res)
{
    const ExecStatusType st = PQresultStatus(res);
    return st == PGRES_COPY_IN || st == PGRES_COPY_OUT;
}

}  // namespace

pq_copy_hold::~pq_copy_hold() { release(); }

void pq_copy_hold::release() noexcept
{
    if (!held_) return;
    held_ = false;
    conn_->copy_thread = 0;
    conn_->copy_hold = nullptr;
    pthread_mutex_unlock(&conn_->lock);
}

void pq_copy_hold::take_locked(const PGresult* res) noexcept
{
    if (held_ || !res || !is_copy(res)) return;
    // The lock is recursive and this thread holds it: this never waits.
    pthread_mutex_lock(&conn_->lock);
    held_ = true;
    conn_->copy_hold = this;
}

void pq_copy_hold::announce() noexcept
{
    if (held_) conn_->copy_thread = PyThread_get_thread_ident();
}

int pq_copy(cursorObject* curs)
{
    // Our own references: the file's methods run arbitrary code.
    ref conn_ref = ref::borrow(reinterpret_cast<PyObject*>(curs->connection));
    connectionObject* conn = curs->connection;
    ref file = ref::borrow(curs->copy_file);

    // With a wait callback the transfer never blocks: libpq in non-blocking
    // mode, every wait through the callback. (An asynchronous connection
    // never gets here with a file: its COPY methods are refused.)
    bool green = green_mode_active() && conn->async != 1;
    if (green) {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        green = conn->pgconn && PQsetnonblocking(conn->pgconn, 1) == 0;
    }
    copy_exchange io(conn, green);

    tv::pgresult_ptr res = std::move(curs->pgres);
    copy_outcome last;
    ref failure;            // the first Python failure, ended or drained since
    bool failure_first = false;
    // One statement text may hold several COPY statements: each runs in
    // turn, on the same file, until the server's final answer.
    while (res && is_copy(res.get())) {
        const bool in = PQresultStatus(res.get()) == PGRES_COPY_IN;
        res.reset();
        last = in ? _pq_copy_in_v3(curs, io, file.get(), failure ? "COPY FROM not started" : nullptr)
                  : _pq_copy_out_v3(curs, io, file.get(), static_cast<bool>(failure));
        if (last.exc && !failure) {
            failure = std::move(last.exc);
            failure_first = last.exc_first;
        }
        if (io.was_closed() || last.stuck) break;
        res = std::move(last.res);
    }

    {
        // What libpq collected meanwhile, taken under the lock like any
        // other use of the handle.
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        // Blocking again, as every other path expects the connection.
        if (green && conn->pgconn) PQsetnonblocking(conn->pgconn, 0);
        gil.reacquire();
        conn_notifies_process(conn);
        conn_notice_process(conn);
        gil.release();
    }
    // The COPY is over: other threads may have the connection while its
    // outcome is raised.
    if (conn->copy_hold) conn->copy_hold->release();

    // The wait callback's exception, when it raised, is the one to report:
    // the rest only follows from it.
    ref interrupted = io.take_wait_error();
    if (io.was_closed()) {
        if (interrupted) restore_exception(std::move(interrupted));
        else PyErr_SetString(InterfaceError, "connection already closed");
        return -1;
    }
    if (last.stuck || !res) {
        // A callback that raised once the COPY was over (its final result
        // taken) leaves the connection idle: it stays usable.
        const bool idle = interrupted && !last.stuck && conn->pgconn &&
                          PQstatus(conn->pgconn) == CONNECTION_OK &&
                          PQtransactionStatus(conn->pgconn) != PQTRANS_ACTIVE;
        if (interrupted) {
            if (!idle) conn_mark_broken(conn);
            restore_exception(std::move(interrupted));
            return -1;
        }
        // Still inside the COPY as far as libpq knows, or the connection is
        // gone: nothing can be sent on it any more.
        conn_mark_broken(conn);
        if (failure && (failure_first || is_stop_request(failure.get()))) {
            restore_exception(std::move(failure));
            return -1;
        }
        tv::released_text error = io.take_error();
        PyErr_SetString(OperationalError, error ? error.get() : "lost the connection during COPY");
        chain_cause(std::move(failure));
        return -1;
    }

    if (interrupted) {
        restore_exception(std::move(interrupted));
        return -1;
    }
    const ExecStatusType st = PQresultStatus(res.get());
    const bool server_failed = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE ||
                               st == PGRES_NONFATAL_ERROR;
    if (failure && (failure_first || !server_failed || is_stop_request(failure.get()))) {
        restore_exception(std::move(failure));
        return -1;
    }
    if (server_failed) {
        pq_raise(conn, curs, &res);
        // The server's error says what the file did; the Python exception
        // stays reachable as its cause.
        chain_cause(std::move(failure));
        return -1;
    }
    if (st == PGRES_COPY_BOTH) {
        conn_mark_broken(conn);
        PyErr_Format(NotSupportedError, "got server response with unsupported status %s",
                     PQresStatus(st));
        return -1;
    }
    curs_set_result(curs, std::move(res));
    _read_rowcount(curs);
    PyObject* status = conn_decode_message(conn, PQcmdStatus(curs->pgres.get()));
    curs_set_result(curs, nullptr);
    if (!status) return -1;
    tv::set_slot(curs->statusmessage, status);
    return 0;
}
