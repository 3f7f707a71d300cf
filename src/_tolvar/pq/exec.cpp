// The execution primitive: send a query, wait, collect its results. libpq's
// PQexec is built the same way (PQsendQuery, then PQgetResult until none is
// left); doing it here lets every way of waiting share one rule for which
// result the caller gets.
#include "pq/pqpath.hpp"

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

tv::pgresult_ptr pq_exec_locked(connectionObject* conn, const char* query, tv::without_gil& gil)
{
    if (green_mode_active()) {
        // The wait callback is Python code: it runs attached, lock held.
        const bool detached = gil.released();
        gil.reacquire();
        tv::pgresult_ptr res = green_execute(conn, query);
        if (detached) gil.release();
        return res;
    }
    debug_trace("pq_exec_locked: pgconn = %p, query = %s\n", static_cast<void*>(conn->pgconn),
                query);
    // A replication stream left open (its reader gave up on it) would make
    // libpq refuse the query: the stream ends here.
    if (pq_end_stale_stream(conn) < 0) return nullptr;
    if (pq_send(conn->pgconn, query) < 0) return nullptr;
    return pq_collect_blocking(conn->pgconn);
}
