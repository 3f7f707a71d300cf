// Connection internals used by the server-communication and error layers:
// the saved error text and the setters of the connection states.
#include "connection/connection.hpp"

void conn_set_error_text(connectionObject* conn, const char* msg)
{
    // Runs with the interpreter released: a released text.
    conn->error_text = tv::released_text_copy(msg);
}

void conn_set_result(connectionObject* conn, tv::pgresult_ptr res)
{
    conn->pgres = std::move(res);
}

void conn_set_closed(connectionObject* conn, conn_closed closed)
{
    if (closed == conn_closed::open || conn->closed == conn_closed::closed) return;
    debug_trace("conn_set_closed: %p closed = %d\n", static_cast<void*>(conn),
                static_cast<int>(closed));
    conn->closed = closed;
}

void conn_set_status(connectionObject* conn, conn_status status)
{
    conn->status = status;
}

void conn_set_async_status(connectionObject* conn, async_state status)
{
    conn->async_status = status;
}

void conn_mark_broken(connectionObject* conn)
{
    conn_set_closed(conn, conn_closed::broken);
}

bool conn_broken_by_libpq(connectionObject* conn)
{
    if (!conn->pgconn || PQstatus(conn->pgconn) != CONNECTION_BAD) return false;
    conn_mark_broken(conn);
    return true;
}
