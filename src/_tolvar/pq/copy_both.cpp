// Ending a COPY BOTH exchange (a replication stream) from the client side.
// The replication protocol accepts no command while a stream runs, so a
// stream nobody reads any more is ended before the next command instead of
// leaving the connection unable to run anything.
#include "pq/pqpath.hpp"

#include <cerrno>
#include <poll.h>

namespace {

// Sends what libpq still buffers, waiting for the socket when the
// connection is non-blocking: 0, or -1 (PQerrorMessage says why).
int flush_all(PGconn* pgconn)
{
    for (;;) {
        const int rc = PQflush(pgconn);
        if (rc <= 0) return rc;
        pollfd pfd{PQsocket(pgconn), POLLOUT, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

int pq_end_copy_both(PGconn* pgconn, bool server_ended, tv::pgresult_ptr* final)
{
    if (PQputCopyEnd(pgconn, nullptr) != 1 || flush_all(pgconn) < 0) return -1;
    if (!server_ended) {
        // The server answers with its own end of the stream; what it sent
        // before that is of no use to anybody now.
        char* buffer = nullptr;
        int n;
        while ((n = PQgetCopyData(pgconn, &buffer, 0)) > 0) PQfreemem(buffer);
        if (n == -2) return -1;
    }
    // The results of the replication command itself.
    tv::pgresult_ptr last = pq_collect_blocking(pgconn);
    if (final) *final = std::move(last);
    return PQstatus(pgconn) == CONNECTION_OK ? 0 : -1;
}

int pq_end_stale_stream(connectionObject* conn)
{
    // Only a stream handed to a replication cursor can be left open. Without
    // one, a connection ACTIVE and not busy may hold another command's
    // results not collected yet (a COPY TO whose rows were all read): asking
    // PQgetResult would take them from their owner.
    if (!conn->stream_open) return 0;
    PGconn* pgconn = conn->pgconn;
    // In the stream's COPY state PQgetResult describes it without reading.
    if (PQstatus(pgconn) != CONNECTION_OK || PQtransactionStatus(pgconn) != PQTRANS_ACTIVE ||
        PQisBusy(pgconn))
        return 0;
    conn->stream_open = false;
    tv::pgresult_ptr state(PQgetResult(pgconn));
    if (!state || PQresultStatus(state.get()) != PGRES_COPY_BOTH) return 0;
    debug_trace("pq_end_stale_stream: ending the replication stream of %p\n",
                static_cast<void*>(pgconn));
    // An error among its results belongs to the stream, not to what runs next.
    return pq_end_copy_both(pgconn, false, nullptr);
}
