// The replication stream inside COPY BOTH: reading XLogData and primary
// keepalive messages, answering with standby status updates, and the
// consume loop. libpq is only ever asked without blocking here, but always
// with the connection's lock held (interpreter released): another thread
// running a command on the same connection must not meet us inside libpq.
#include "pq/pqpath.hpp"
#include "replication/replication.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <poll.h>
#include <sys/time.h>

using tv::ref;

int64_t repl_wall_clock_us()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * repl_usecs_per_sec + now.tv_usec;
}

int64_t repl_monotonic_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * repl_usecs_per_sec + now.tv_nsec / 1000;
}

int64_t repl_interval_us(cursorObject* curs, double seconds, const char* what)
{
    if (!(seconds >= 1.0)) {  // NaN included
        char msg[64];
        std::snprintf(msg, sizeof(msg), "%s must be >= 1 (sec)", what);
        raise_with_cursor(ProgrammingError, curs, msg);
        return -1;
    }
    // Beyond a year an interval only means "seldom": keep the arithmetic in range.
    seconds = std::min(seconds, 365.0 * 86400.0);
    const double whole = std::floor(seconds);
    return static_cast<int64_t>(whole) * repl_usecs_per_sec +
           static_cast<int64_t>((seconds - whole) * 1000000.0);
}

namespace {

// One half of an "X/Y" LSN: 1 to 8 hexadecimal digits up to `end`.
bool parse_lsn_half(const char* text, const char* end, uint32_t& out)
{
    const Py_ssize_t len = end - text;
    if (len < 1 || len > 8) return false;
    uint32_t v = 0;
    for (const char* p = text; p < end; ++p) {
        const char c = *p;
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        v = (v << 4) | digit;
    }
    out = v;
    return true;
}

}  // namespace

int repl_lsn_converter(PyObject* obj, void* out)
{
    auto* lsn = static_cast<uint64_t*>(out);
    if (PyLong_Check(obj)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return 0;
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "an LSN must be between 0 and 2**64-1");
            return 0;
        }
        *lsn = v;
        return 1;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
        if (!text) return 0;
        const char* end = text + len;
        const char* slash = static_cast<const char*>(std::memchr(text, '/', static_cast<size_t>(len)));
        uint32_t hi = 0, lo = 0;
        if (!slash || !parse_lsn_half(text, slash, hi) || !parse_lsn_half(slash + 1, end, lo)) {
            PyErr_Format(PyExc_ValueError, "invalid LSN: %R (expected the form '16/B374D848')",
                         obj);
            return 0;
        }
        *lsn = (static_cast<uint64_t>(hi) << 32) | lo;
        return 1;
    }
    PyErr_Format(PyExc_TypeError, "an LSN must be an int or a str like '16/B374D848', not %s",
                 Py_TYPE(obj)->tp_name);
    return 0;
}

namespace {

// ---------------------------------------------------------------------------
// Wire format: big-endian integers.

uint64_t get_u64(const char* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void put_u64(char* p, uint64_t v)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

constexpr int xlogdata_header = 25;   // 'w', data start, WAL end, send time
constexpr int keepalive_size = 18;    // 'k', WAL end, send time, reply flag
constexpr int status_update_size = 34;

// What the part of a read done under the lock found.
enum class read_status {
    none,           // no complete message buffered
    data,           // an XLogData message, in `buffer`
    ended,          // the server ended the stream; its final result in `result`
    libpq_failed,   // libpq's message in `error`
    not_streaming,  // no stream is open on the connection
    closed,         // the connection was closed meanwhile
    short_data,
    short_keepalive,
    unknown_type,
};

struct raw_read {
    read_status status = read_status::none;
    tv::pqmem_ptr buffer;
    int len = 0;
    tv::pgresult_ptr result;
    tv::released_text error;
};

bool streaming(PGconn* pgconn)
{
    // A bad connection fails in the read itself, with libpq's own message.
    return PQstatus(pgconn) != CONNECTION_OK || PQtransactionStatus(pgconn) == PQTRANS_ACTIVE;
}

// Builds and sends one standby status update (lock held): false when libpq
// failed. On a non-blocking connection the update may only be queued: what
// the socket did not take yet goes out with the next read or update
// (flush_pending). One that libpq could not even queue leaves the feedback
// due, so the next read sends it.
bool send_feedback_locked(replicationCursorObject* repl, PGconn* pgconn, bool reply)
{
    char msg[status_update_size];
    const int64_t now = repl_wall_clock_us();
    msg[0] = 'r';
    put_u64(msg + 1, repl->write_lsn);
    put_u64(msg + 9, repl->flush_lsn);
    put_u64(msg + 17, repl->apply_lsn);
    put_u64(msg + 25, static_cast<uint64_t>(now - repl_pg_epoch_offset_us));
    msg[33] = reply ? 1 : 0;
    debug_trace("send_feedback_locked: write=%llx flush=%llx apply=%llx reply=%d\n",
                static_cast<unsigned long long>(repl->write_lsn),
                static_cast<unsigned long long>(repl->flush_lsn),
                static_cast<unsigned long long>(repl->apply_lsn), reply ? 1 : 0);
    const int queued = PQputCopyData(pgconn, msg, status_update_size);
    if (queued < 0) return false;
    if (queued == 0) {
        repl->feedback_sent = repl_monotonic_us() - repl->status_interval;
        return true;
    }
    if (PQflush(pgconn) < 0) return false;
    repl->last_feedback = now;
    repl->last_io = now;
    repl->feedback_sent = repl_monotonic_us();
    return true;
}

// Sends what a non-blocking connection still holds of earlier updates,
// as far as the socket takes it now: false when libpq failed.
bool flush_pending(PGconn* pgconn)
{
    return PQflush(pgconn) >= 0;
}

bool feedback_due(const replicationCursorObject* repl)
{
    return repl_monotonic_us() - repl->feedback_sent >= repl->status_interval;
}

// The server ended the stream: its results, up to the end of the exchange
// (lock held).
void read_stream_end(PGconn* pgconn, raw_read& out)
{
    tv::pgresult_ptr first(PQgetResult(pgconn));
    if (first && PQresultStatus(first.get()) == PGRES_COPY_IN) {
        // The server ended its half; the exchange ends when we end ours.
        if (pq_end_copy_both(pgconn, true, &out.result) < 0) {
            out.status = read_status::libpq_failed;
            return;
        }
    } else {
        out.result = std::move(first);
        pq_collect_result(out.result, pq_collect_blocking(pgconn));
    }
    out.status = read_status::ended;
}

// The server ended the stream of a non-blocking connection: its results
// are collected as they arrive, over as many reads as it takes, in the
// connection's `pgres` (free while a stream runs: no other command can).
void collect_stream_end(replicationCursorObject* repl, PGconn* pgconn, raw_read& out)
{
    connectionObject* conn = repl->cur.connection;
    for (;;) {
        if (PQstatus(pgconn) == CONNECTION_OK && PQisBusy(pgconn)) {
            if (!PQconsumeInput(pgconn) && PQstatus(pgconn) == CONNECTION_OK) {
                out.status = read_status::libpq_failed;
                return;
            }
            // A lost connection goes on below: PQgetResult then gives the
            // error at once, the server's own if it sent one.
            if (PQstatus(pgconn) == CONNECTION_OK && PQisBusy(pgconn)) return;  // none yet
        }
        tv::pgresult_ptr res(PQgetResult(pgconn));
        if (res && PQresultStatus(res.get()) == PGRES_COPY_IN) {
            // The server ended its half; the exchange ends when we end ours.
            const int queued = PQputCopyEnd(pgconn, nullptr);
            if (queued < 0 || !flush_pending(pgconn)) {
                out.status = read_status::libpq_failed;
                return;
            }
            if (queued == 0) return;  // not queued: the next read asks again
            continue;
        }
        if (pq_collect_result(conn->pgres, std::move(res)) && PQstatus(pgconn) == CONNECTION_OK)
            continue;
        out.result = std::move(conn->pgres);
        out.status = read_status::ended;
        repl->stream_ending = 0;
        conn->stream_open = false;
        return;
    }
}

void read_locked(replicationCursorObject* repl, PGconn* pgconn, raw_read& out)
{
    if (!streaming(pgconn)) {
        out.status = read_status::not_streaming;
        return;
    }
    if (!flush_pending(pgconn)) {
        out.status = read_status::libpq_failed;
        return;
    }
    if (repl->stream_ending) {
        collect_stream_end(repl, pgconn, out);
        return;
    }
    if (feedback_due(repl) && !send_feedback_locked(repl, pgconn, false)) {
        out.status = read_status::libpq_failed;
        return;
    }
    bool consumed = false;
    for (;;) {
        char* buffer = nullptr;
        const int n = PQgetCopyData(pgconn, &buffer, 1);
        tv::pqmem_ptr owned(buffer);
        if (n == 0) {
            if (consumed) return;  // none
            if (!PQconsumeInput(pgconn)) {
                out.status = read_status::libpq_failed;
                return;
            }
            consumed = true;
            continue;
        }
        if (n == -1) {
            if (PQisnonblocking(pgconn)) {
                repl->stream_ending = 1;
                collect_stream_end(repl, pgconn, out);
                return;
            }
            read_stream_end(pgconn, out);
            repl->cur.connection->stream_open = false;
            return;
        }
        if (n < 0) {
            out.status = read_status::libpq_failed;
            return;
        }
        repl->last_io = repl_wall_clock_us();
        const char* p = owned.get();
        if (p[0] == 'w') {
            if (n <= xlogdata_header) {
                out.status = read_status::short_data;
                return;
            }
            repl->last_data_start = get_u64(p + 1);
            repl->wal_end = get_u64(p + 9);
            out.status = read_status::data;
            out.buffer = std::move(owned);
            out.len = n;
            return;
        }
        if (p[0] != 'k') {
            out.status = read_status::unknown_type;
            return;
        }
        if (n < keepalive_size) {
            out.status = read_status::short_keepalive;
            return;
        }
        const uint64_t wal_end = get_u64(p + 1);
        repl->wal_end = wal_end;
        // Everything received so far is confirmed and the server says no
        // more data lies before its WAL end: the position can move there,
        // which lets the server recycle WAL that carries nothing for us.
        if (repl->reported_flush_lsn >= repl->last_data_start &&
            wal_end > repl->reported_flush_lsn && wal_end > repl->flush_lsn)
            repl->flush_lsn = wal_end;
        if (p[17] && !send_feedback_locked(repl, pgconn, false)) {
            out.status = read_status::libpq_failed;
            return;
        }
        // What is buffered already may hold a data message; the socket is
        // not read again before the caller waits on it.
        consumed = true;
    }
}

// libpq's message, or a fixed one when it has none.
tv::released_text libpq_error(PGconn* pgconn)
{
    const char* msg = pgconn ? PQerrorMessage(pgconn) : nullptr;
    return tv::released_text_copy(msg && *msg ? msg : "the replication stream failed");
}

PyObject* repl_as_object(replicationCursorObject* repl)
{
    return reinterpret_cast<PyObject*>(repl);
}

int raise_not_replicating(replicationCursorObject* repl, const char* who)
{
    char msg[96];
    std::snprintf(msg, sizeof(msg), "%s: not replicating, call start_replication first", who);
    raise_with_cursor(ProgrammingError, &repl->cur, msg);
    return -1;
}

int make_message(replicationCursorObject* repl, const raw_read& r, PyObject** msg)
{
    const char* p = r.buffer.get();
    const Py_ssize_t size = r.len - xlogdata_header;
    ref payload = ref::steal(repl->decode
                                 ? conn_decode_text(repl->cur.connection, p + xlogdata_header, size)
                                 : PyBytes_FromStringAndSize(p + xlogdata_header, size));
    if (!payload) return -1;
    ref m = ref::steal(repl_message_new(repl_as_object(repl), payload.get()));
    if (!m) return -1;
    auto* rec = reinterpret_cast<replicationMessageObject*>(m.get());
    rec->data_size = static_cast<int>(size);
    rec->data_start = get_u64(p + 1);
    rec->wal_end = get_u64(p + 9);
    rec->send_time = static_cast<int64_t>(get_u64(p + 17));
    *msg = m.release();
    return 0;
}

int repl_read_message(replicationCursorObject* repl, PyObject** msg, const char* who)
{
    *msg = nullptr;
    connectionObject* conn = repl->cur.connection;
    raw_read r;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        if (!conn->pgconn) {
            r.status = read_status::closed;
        } else {
            read_locked(repl, conn->pgconn, r);
            if (r.status == read_status::libpq_failed) {
                r.error = libpq_error(conn->pgconn);
                conn_broken_by_libpq(conn);
            } else if (r.status == read_status::ended) {
                conn_broken_by_libpq(conn);
            }
        }
    }
    cursorObject* curs = &repl->cur;
    switch (r.status) {
    case read_status::none:
        return 0;
    case read_status::data:
        return make_message(repl, r, msg);
    case read_status::ended:
        debug_trace("pq_read_replication_message: the server ended the stream\n");
        curs_set_result(curs, nullptr);
        if (r.result && PQresultStatus(r.result.get()) == PGRES_FATAL_ERROR) {
            pq_raise(conn, curs, &r.result);
            return -1;
        }
        return 1;
    case read_status::libpq_failed:
        raise_with_cursor(OperationalError, curs, r.error.get());
        return -1;
    case read_status::not_streaming:
        return raise_not_replicating(repl, who);
    case read_status::closed:
        PyErr_SetString(InterfaceError, "connection already closed");
        return -1;
    case read_status::short_data:
        raise_with_cursor(OperationalError, curs, "data message header too small");
        return -1;
    case read_status::short_keepalive:
        raise_with_cursor(OperationalError, curs, "keepalive message header too small");
        return -1;
    case read_status::unknown_type:
        raise_with_cursor(OperationalError, curs, "unrecognized replication message type");
        return -1;
    }
    PyErr_SetString(InternalError, "unexpected replication read status");
    return -1;
}

}  // namespace

int pq_read_replication_message(replicationCursorObject* repl, PyObject** msg)
{
    return repl_read_message(repl, msg, "read_message");
}

int pq_send_replication_feedback(replicationCursorObject* repl, int reply)
{
    connectionObject* conn = repl->cur.connection;
    read_status status = read_status::none;
    tv::released_text error;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        if (!conn->pgconn) {
            status = read_status::closed;
        } else if (!streaming(conn->pgconn)) {
            status = read_status::not_streaming;
        } else if (!send_feedback_locked(repl, conn->pgconn, reply != 0)) {
            status = read_status::libpq_failed;
            error = libpq_error(conn->pgconn);
            conn_broken_by_libpq(conn);
        }
    }
    switch (status) {
    case read_status::none:
        return 0;
    case read_status::closed:
        PyErr_SetString(InterfaceError, "connection already closed");
        return -1;
    case read_status::not_streaming:
        return raise_not_replicating(repl, "send_feedback");
    default:
        raise_with_cursor(OperationalError, &repl->cur, error.get());
        return -1;
    }
}

namespace {

// Waits until the socket is readable or feedback is due: 0, or -1 with an
// exception set (OSError, or whatever a signal handler raised).
int wait_for_stream(replicationCursorObject* repl)
{
    connectionObject* conn = repl->cur.connection;
    const int64_t left = repl->feedback_sent + repl->status_interval - repl_monotonic_us();
    if (left <= 0) return 0;  // the next read sends the feedback
    // Rounded up: waking a little early would only spin until it is due.
    const int timeout_ms = static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT_MAX));
    int fd;
    int rc;
    int err = 0;
    {
        tv::without_gil gil;
        {
            tv::mutex_guard guard(conn->lock);
            fd = conn->pgconn ? PQsocket(conn->pgconn) : -1;
        }
        // poll, not select: a descriptor above FD_SETSIZE must not overrun
        // an fd_set.
        pollfd pfd{fd, POLLIN, 0};
        rc = fd < 0 ? 0 : poll(&pfd, 1, timeout_ms);
        if (rc < 0) err = errno;
    }
    if (fd < 0) {
        // The next read reports what became of the connection.
        return 0;
    }
    if (rc < 0) {
        if (err == EINTR) return PyErr_CheckSignals();
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    return 0;
}

}  // namespace

int pq_copy_both(replicationCursorObject* repl, PyObject* consumer)
{
    if (!PyCallable_Check(consumer)) {
        PyErr_SetString(PyExc_TypeError, "the consumer must be callable");
        return -1;
    }
    curs_set_result(&repl->cur, nullptr);
    for (;;) {
        PyObject* raw = nullptr;
        const int rc = repl_read_message(repl, &raw, "consume_stream");
        if (rc < 0) return -1;
        if (rc > 0) return 0;
        if (raw) {
            ref msg = ref::steal(raw);
            ref res = ref::steal(PyObject_CallOneArg(consumer, msg.get()));
            if (!res) return -1;
            continue;
        }
        if (wait_for_stream(repl) < 0) return -1;
    }
}
