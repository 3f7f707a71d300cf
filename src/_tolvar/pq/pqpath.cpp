// Internal commands, transaction statements, query execution and result
// processing. Everything libpq does here for a synchronous connection runs
// with the interpreter released and the connection's lock held, through the
// execution primitive of exec.cpp; exceptions are raised only once the lock
// is released again.
#include "pq/pqpath.hpp"

#include <iterator>

using tv::ref;

namespace {

constexpr const char* readonly_clauses[] = {" READ WRITE", " READ ONLY", ""};
static_assert(std::size(readonly_clauses) == STATE_DEFAULT + 1);

constexpr const char* deferrable_clauses[] = {" NOT DEFERRABLE", " DEFERRABLE", ""};
static_assert(std::size(deferrable_clauses) == STATE_DEFAULT + 1);

// Processes what libpq collected during the last exchange; needs the
// interpreter, so it re-attaches around the work while the lock stays held.
void process_notices_locked(connectionObject* conn, tv::without_gil& gil, bool notices_first)
{
    gil.reacquire();
    if (notices_first) {
        conn_notice_process(conn);
        conn_notifies_process(conn);
    } else {
        conn_notifies_process(conn);
        conn_notice_process(conn);
    }
    gil.release();
}

void raise_connection_error(connectionObject* conn)
{
    const char* msg = conn->pgconn ? PQerrorMessage(conn->pgconn) : nullptr;
    PyErr_SetString(OperationalError, msg && *msg ? msg : "connection lost");
}

}  // namespace

int pq_execute_command_locked(connectionObject* conn, const char* query, tv::without_gil& gil)
{
    tv::pgresult_ptr res = pq_exec_locked(conn, query, gil);
    if (!res) {
        // Touches only C memory: no need to re-attach.
        conn_set_result(conn, nullptr);
        conn_set_error_text(conn, PQerrorMessage(conn->pgconn));
        return -1;
    }
    if (PQresultStatus(res.get()) == PGRES_COMMAND_OK) {
        conn_set_result(conn, nullptr);
        return 0;
    }
    // Left for pq_complete_error once the lock is released.
    conn_set_result(conn, std::move(res));
    return -1;
}

int pq_begin_locked(connectionObject* conn, tv::without_gil& gil)
{
    if (conn->status != conn_status::ready) return 0;
    if (conn->autocommit && !conn->entered) return 0;

    char query[256];
    if (conn->isolevel == ISOLATION_LEVEL_DEFAULT && conn->readonly == STATE_DEFAULT &&
        conn->deferrable == STATE_DEFAULT) {
        std::snprintf(query, sizeof(query), "BEGIN");
    } else {
        const bool explicit_level = conn->isolevel >= 1 && conn->isolevel <= 4;
        std::snprintf(query, sizeof(query),
                      conn->server_version >= 80000 ? "BEGIN%s%s%s%s"
                                                    : "BEGIN;SET TRANSACTION%s%s%s%s",
                      explicit_level ? " ISOLATION LEVEL " : "",
                      explicit_level ? isolation_level_names[conn->isolevel] : "",
                      readonly_clauses[conn->readonly], deferrable_clauses[conn->deferrable]);
    }
    if (pq_execute_command_locked(conn, query, gil) < 0) return -1;
    conn_set_status(conn, conn_status::begin);
    return 0;
}

int pq_commit(connectionObject* conn)
{
    if (!conn_check_not_copying(conn)) return -1;
    int rv = 0;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        if (conn->status == conn_status::begin) {
            conn->transaction_mark++;
            rv = pq_execute_command_locked(conn, "COMMIT", gil);
        }
        process_notices_locked(conn, gil, false);
        // A failed COMMIT still ends the transaction on the server.
        conn_set_status(conn, conn_status::ready);
    }
    if (rv < 0) pq_complete_error(conn);
    return rv;
}

int pq_abort_locked(connectionObject* conn, tv::without_gil& gil)
{
    if (conn->status != conn_status::begin) return 0;
    conn->transaction_mark++;
    if (pq_execute_command_locked(conn, "ROLLBACK", gil) < 0) return -1;
    conn_set_status(conn, conn_status::ready);
    return 0;
}

int pq_abort(connectionObject* conn)
{
    if (!conn_check_not_copying(conn)) return -1;
    int rv;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        rv = pq_abort_locked(conn, gil);
        process_notices_locked(conn, gil, false);
    }
    if (rv < 0) pq_complete_error(conn);
    return rv;
}

int pq_reset_locked(connectionObject* conn, tv::without_gil& gil)
{
    conn->transaction_mark++;
    if (conn->status == conn_status::begin && pq_execute_command_locked(conn, "ABORT", gil) < 0)
        return -1;
    if (conn->server_version < 80300) {
        if (pq_execute_command_locked(conn, "RESET ALL", gil) < 0) return -1;
        if (pq_execute_command_locked(conn, "SET SESSION AUTHORIZATION DEFAULT", gil) < 0)
            return -1;
    } else if (pq_execute_command_locked(conn, "DISCARD ALL", gil) < 0) {
        return -1;
    }
    conn_set_status(conn, conn_status::ready);
    return 0;
}

int pq_reset(connectionObject* conn)
{
    if (!conn_check_not_copying(conn)) return -1;
    int rv;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        rv = pq_reset_locked(conn, gil);
        process_notices_locked(conn, gil, true);
    }
    if (rv < 0) {
        pq_complete_error(conn);
        return -1;
    }
    tv::clear_slot(conn->tpc_xid);
    return 0;
}

int pq_set_guc_locked(connectionObject* conn, const char* name, const char* value,
                      tv::without_gil& gil)
{
    char query[256];
    int n = std::strcmp(value, "default") == 0
        ? std::snprintf(query, sizeof(query), "SET %s TO DEFAULT", name)
        : std::snprintf(query, sizeof(query), "SET %s TO '%s'", name, value);
    if (n < 0 || n >= static_cast<int>(sizeof(query))) {
        conn_set_error_text(conn, "SET: query too large");
        return -1;
    }
    return pq_execute_command_locked(conn, query, gil);
}

int pq_tpc_command_locked(connectionObject* conn, const char* cmd, const char* tid,
                          tv::without_gil& gil)
{
    conn->transaction_mark++;
    // Both texts are plain memory: they are freed on the way out, with the
    // interpreter released.
    gil.reacquire();
    tv::plain_buffer literal(escape_string_literal(conn, tid, -1, nullptr, nullptr));
    // Reported through the error text, once the lock is released.
    if (!literal) PyErr_Clear();
    gil.release();
    if (!literal) {
        conn_set_error_text(conn, "out of memory");
        return -1;
    }
    const size_t size = std::strlen(cmd) + std::strlen(literal.get()) + 2;
    tv::plain_buffer query(static_cast<char*>(std::malloc(size)));
    if (!query) {
        conn_set_error_text(conn, "out of memory");
        return -1;
    }
    std::snprintf(query.get(), size, "%s %s", cmd, literal.get());
    return pq_execute_command_locked(conn, query.get(), gil);
}

int pq_set_non_blocking(connectionObject* conn, int flag)
{
    if (PQsetnonblocking(conn->pgconn, flag) != 0) {
        PyErr_SetString(OperationalError, "PQsetnonblocking() failed");
        return -1;
    }
    return 0;
}

int pq_get_result_async(connectionObject* conn)
{
    if (PQconsumeInput(conn->pgconn) == 0) {
        // The server may have said why before it closed the connection (an
        // administrator's termination, a shutdown): that error is already
        // read, and is the one to report, as the blocking path does.
        pq_collect_available(conn->pgconn, conn->pgres);
        const PGresult* res = conn->pgres.get();
        const bool server_error = res && PQresultStatus(res) == PGRES_FATAL_ERROR &&
                                  PQresultErrorField(res, PG_DIAG_SQLSTATE);
        conn_broken_by_libpq(conn);
        conn_notifies_process(conn);
        conn_notice_process(conn);
        if (server_error && conn->async_cursor) {
            // The command's result: its cursor (or the green command)
            // raises it.
            conn_set_async_status(conn, async_state::done);
            return 0;
        }
        if (server_error) {
            tv::pgresult_ptr error = std::move(conn->pgres);
            pq_raise(conn, nullptr, &error);
        } else {
            conn_set_result(conn, nullptr);
            PyErr_SetString(OperationalError, PQerrorMessage(conn->pgconn));
        }
        return -1;
    }
    conn_notifies_process(conn);
    conn_notice_process(conn);
    const int rv = pq_collect_available(conn->pgconn, conn->pgres);
    // Complete: the result is processed by the client encoding of its end.
    if (rv == 0) conn_follow_encoding(conn);
    return rv;
}

void pq_clear_async(connectionObject* conn)
{
    while (tv::pgresult_ptr res = tv::pgresult_ptr(PQgetResult(conn->pgconn))) {
    }
    conn_set_result(conn, nullptr);
    tv::clear_slot(conn->async_cursor);
}

// ---------------------------------------------------------------------------
// Queries

int pq_execute(cursorObject* curs, const char* query, int async, int no_result, int no_begin)
{
    connectionObject* conn = curs->connection;
    if (!conn_check_not_copying(conn)) return -1;
    if (!conn->pgconn || PQstatus(conn->pgconn) != CONNECTION_OK) {
        raise_connection_error(conn);
        return -1;
    }
    if (async) return _pq_execute_async(curs, query);
    return _pq_execute_sync(curs, query, no_result, no_begin);
}

TV_EXPORT int _pq_execute_sync(cursorObject* curs, const char* query, int no_result,
                               int no_begin)
{
    connectionObject* conn = curs->connection;
    curs_set_result(curs, nullptr);
    tv::pgresult_ptr res;
    pq_rows rows;
    // Destroyed last: a COPY keeps the lock until its processing is over.
    pq_copy_hold copy_hold(conn);
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        if (!no_begin && pq_begin_locked(conn, gil) < 0) {
            guard.unlock();
            gil.reacquire();
            pq_complete_error(conn);
            return -1;
        }
        // Rows are read one at a time into a compact store: the complete
        // libpq result of a large query is never in memory, let alone next
        // to the Python rows fetchall() builds from it.
        res = pq_exec_locked(conn, query, gil, no_result ? nullptr : &rows);
        if (!res) {
            conn_broken_by_libpq(conn);
            // Copied while the lock keeps other threads off the connection,
            // and kept here: a thread failing at the same time (refused
            // during another thread's COPY, say) would take or replace a
            // text left on the connection.
            tv::released_text msg = tv::released_text_copy(PQerrorMessage(conn->pgconn));
            guard.unlock();
            gil.reacquire();
            // A wait callback's exception (green mode) is the one to report:
            // what libpq says afterwards is only its consequence.
            if (!PyErr_Occurred())
                PyErr_SetString(OperationalError, msg ? msg.get() : "unknown error");
            return -1;
        }
        copy_hold.take_locked(res.get());
        // Most statements bring neither notices nor notifications: asked
        // here, so that the interpreter is then attached only once, after
        // the lock is released.
        std::unique_ptr<PGnotify, tv::pqmem_deleter> notify(PQnotifies(conn->pgconn));
        if (notify || conn->notice_pending) {
            gil.reacquire();
            curs_set_result(curs, std::move(res), std::move(rows.store));
            conn_notifies_process(conn, std::move(notify));
            conn_notice_process(conn);
            gil.release();
        }
    }
    copy_hold.announce();
    if (rows.incomplete) {
        curs_set_result(curs, nullptr);
        PyErr_SetString(PyExc_MemoryError, "out of memory reading the rows of the result");
        return -1;
    }
    if (res) curs_set_result(curs, std::move(res), std::move(rows.store));
    return pq_fetch(curs, no_result) < 0 ? -1 : 1;
}

TV_EXPORT int _pq_execute_async(cursorObject* curs, const char* query)
{
    connectionObject* conn = curs->connection;
    if (conn->stream_open) {
        // Ending a stream means waiting for the server to end its half:
        // that cannot be done without blocking.
        PyErr_SetString(ProgrammingError,
                        "a replication stream is open on this asynchronous connection: "
                        "no other command can run on it until the server ends the stream; "
                        "close the connection and use a new one");
        return -1;
    }
    curs_set_result(curs, nullptr);
    // Made first: once the query is out, nothing may stop it being claimed.
    ref marker = ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(curs), nullptr));
    if (!marker) return -1;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        const int flushed = pq_send(conn->pgconn, query);
        if (flushed < 0) {
            conn_broken_by_libpq(conn);
            conn_set_error_text(conn, PQerrorMessage(conn->pgconn));
            guard.unlock();
            gil.reacquire();
            pq_complete_error(conn);
            return -1;
        }
        // Set before the lock goes: a poll() from another thread must find
        // the query already there.
        gil.reacquire();
        conn_set_async_status(conn, flushed == 1 ? async_state::write : async_state::read);
        tv::set_slot(conn->async_cursor, marker.release());
        gil.release();
    }
    return 0;
}

TV_EXPORT int64_t _read_rowcount(cursorObject* curs)
{
    const char* tuples = PQcmdTuples(curs->pgres.get());
    curs->rowcount = (tuples && *tuples) ? std::atol(tuples) : -1;
    return curs->rowcount;
}

int pq_fetch(cursorObject* curs, int no_result)
{
    reset_result_state(curs);
    if (!curs->pgres) return 0;
    connectionObject* conn = curs->connection;

    PyObject* status =
        conn_decode_message_again(conn, PQcmdStatus(curs->pgres.get()), curs->statusmessage);
    if (!status) return -1;
    tv::set_slot(curs->statusmessage, status);

    const ExecStatusType st = PQresultStatus(curs->pgres.get());
    debug_trace("pq_fetch: pgstatus = %s\n", PQresStatus(st));
    switch (st) {
    case PGRES_EMPTY_QUERY:
        PyErr_SetString(ProgrammingError, "can't execute an empty query");
        curs_set_result(curs, nullptr);
        return -1;
    case PGRES_COMMAND_OK:
        _read_rowcount(curs);
        curs->lastrowid = PQoidValue(curs->pgres.get());
        curs_set_result(curs, nullptr);
        return 1;
    case PGRES_TUPLES_OK:
        if (no_result) {
            _read_rowcount(curs);
            curs_set_result(curs, nullptr);
            return 0;
        }
        curs->rowcount = curs_result_rows(curs);
        return curs_describe_result(curs) < 0 ? -1 : 0;
    case PGRES_COPY_OUT:
    case PGRES_COPY_IN: {
        curs->rowcount = -1;
        if (conn->async == 1 && !curs->copy_file) {
            // Nothing here may wait: the COPY stays open on the cursor, for
            // its step-by-step methods (cursor/copy_async.cpp).
            curs->async_copy = st == PGRES_COPY_OUT ? 1 : 2;
            curs_set_result(curs, nullptr);
            return 1;
        }
        const int rv = pq_copy(curs);
        // A SET before the COPY in the same string is reported only now.
        {
            tv::without_gil gil;
            tv::mutex_guard guard(conn->lock);
            conn_follow_encoding_locked(conn, gil);
        }
        return rv < 0 ? -1 : 1;
    }
    case PGRES_COPY_BOTH: {
        curs->rowcount = -1;
        // A replication cursor reads the stream from here.
        if (curs->reads_streams) {
            tv::without_gil gil;
            tv::mutex_guard guard(conn->lock);
            conn->stream_open = true;
            return 0;
        }
        // Nobody else can: end it at once so the connection stays usable.
        curs_set_result(curs, nullptr);
        bool ended;
        {
            tv::without_gil gil;
            tv::mutex_guard guard(conn->lock);
            ended = pq_end_copy_both(conn->pgconn, false, nullptr) == 0;
            if (!ended) conn_mark_broken(conn);
        }
        if (ended)
            PyErr_SetString(ProgrammingError,
                            "a replication stream can only be read by a replication cursor: "
                            "use start_replication() on a cursor of a replication connection");
        else
            PyErr_SetString(OperationalError,
                            "a replication stream was started outside a replication cursor "
                            "and could not be ended: the connection is closed");
        return -1;
    }
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR:
        pq_raise(conn, curs, nullptr);
        return -1;
    default:
        PyErr_Format(NotSupportedError, "got server response with unsupported status %s",
                     PQresStatus(st));
        curs_set_result(curs, nullptr);
        return -1;
    }
}
