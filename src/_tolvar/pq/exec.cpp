// The execution primitive: send a query, wait, collect its results. libpq's
// PQexec is built the same way (PQsendQuery, then PQgetResult until none is
// left); doing it here lets every way of waiting share one rule for which
// result the caller gets.
#include "pq/pqpath.hpp"

#include <new>

int pq_send(PGconn* pgconn, const char* query)
{
    if (!PQsendQuery(pgconn, query)) return -1;
    // A blocking connection has sent everything already: this returns 0.
    return PQflush(pgconn);
}

bool pq_collect_result(tv::pgresult_ptr& held, tv::pgresult_ptr res)
{
    if (!res) return false;
    // Read before `res` is kept or dropped.
    const ExecStatusType status = PQresultStatus(res.get());
    // The first error is the one to report: later results would hide it.
    if (!held || PQresultStatus(held.get()) != PGRES_FATAL_ERROR) held = std::move(res);
    // Nothing follows a COPY result until the transfer is done.
    return status != PGRES_COPY_IN && status != PGRES_COPY_OUT && status != PGRES_COPY_BOTH;
}

tv::pgresult_ptr pq_collect_blocking(PGconn* pgconn)
{
    tv::pgresult_ptr held;
    // A lost connection ends the query: PQgetResult has nothing more to give.
    while (pq_collect_result(held, tv::pgresult_ptr(PQgetResult(pgconn))) &&
           PQstatus(pgconn) != CONNECTION_BAD) {
    }
    return held;
}

int pq_collect_available(PGconn* pgconn, tv::pgresult_ptr& held)
{
    for (;;) {
        if (PQisBusy(pgconn)) return 1;
        if (!pq_collect_result(held, tv::pgresult_ptr(PQgetResult(pgconn))) ||
            PQstatus(pgconn) == CONNECTION_BAD)
            return 0;
    }
}

namespace {

// pq_collect_blocking for a query sent in single-row mode: the rows of each
// row result go to a store as they arrive, each libpq row result freed at
// once, and the store follows its final (row-less) result wherever
// pq_collect_result's rule takes it.
tv::pgresult_ptr collect_rows(PGconn* pgconn, pq_rows& rows)
{
    tv::pgresult_ptr held;
    std::unique_ptr<tv::rowstore> reading;
    bool short_of_memory = false;
    for (;;) {
        tv::pgresult_ptr res(PQgetResult(pgconn));
        if (!res) break;
        const ExecStatusType status = PQresultStatus(res.get());
        if (status == PGRES_SINGLE_TUPLE) {
            // Out of memory: the rest is still read, to leave the
            // connection ready, and dropped.
            if (short_of_memory) continue;
            if (!reading) reading.reset(new (std::nothrow) tv::rowstore(PQnfields(res.get())));
            if (!reading || !reading->append(res.get())) {
                short_of_memory = true;
                reading.reset();
            }
            continue;
        }
        // Rows end with a PGRES_TUPLES_OK result (or an error, which drops
        // them, as libpq does with a result it was building).
        std::unique_ptr<tv::rowstore> store;
        if (status == PGRES_TUPLES_OK) store = std::move(reading);
        reading.reset();
        const PGresult* before = held.get();
        const bool more = pq_collect_result(held, std::move(res));
        if (held.get() != before) {
            // Memory ran out for these rows: the result must not look
            // complete without them.
            rows.incomplete = status == PGRES_TUPLES_OK && short_of_memory;
            rows.store = std::move(store);
        }
        short_of_memory = false;
        if (!more || PQstatus(pgconn) == CONNECTION_BAD) break;
    }
    return held;
}

}  // namespace

tv::pgresult_ptr pq_exec_locked(connectionObject* conn, const char* query, tv::without_gil& gil,
                                pq_rows* rows)
{
    if (green_mode_active()) {
        // The wait callback is Python code: it runs attached, lock held.
        const bool detached = gil.released();
        gil.reacquire();
        tv::pgresult_ptr res = green_execute(conn, query);
        // poll() followed any change of client encoding; a command left
        // unfinished did not get that far.
        conn_follow_encoding(conn);
        if (detached) gil.release();
        return res;
    }
    debug_trace("pq_exec_locked: pgconn = %p, query = %s\n", static_cast<void*>(conn->pgconn),
                query);
    // A replication stream left open (its reader gave up on it) would make
    // libpq refuse the query: the stream ends here.
    if (pq_end_stale_stream(conn) < 0) return nullptr;
    if (pq_send(conn->pgconn, query) < 0) return nullptr;
    tv::pgresult_ptr res = rows && PQsetSingleRowMode(conn->pgconn)
        ? collect_rows(conn->pgconn, *rows)
        : pq_collect_blocking(conn->pgconn);
    // The server reports a new client_encoding when the query is over
    // (ReadyForQuery): texts of the next query, and the rows of this one
    // (a SET before a SELECT in the same string), go by it.
    conn_follow_encoding_locked(conn, gil);
    return res;
}
