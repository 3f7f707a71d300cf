// The server-communication layer: every exchange with libpq on behalf of
// connections and cursors.
#pragma once

#include "errors/error.hpp"
// The record headers of the layers above: results are processed into a
// cursor and commands work on the connection's session.
#include "cursor/cursor.hpp"

// ---------------------------------------------------------------------------
// The execution primitive (exec.cpp): every query goes out through pq_send
// and its results come back through PQgetResult. Only the waiting between
// results differs by strategy; which result the caller gets is decided by
// pq_collect_result for all of them.
//
//   blocking      pq_exec_locked: libpq waits on the socket inside
//                 PQgetResult (lock held, interpreter released);
//   non-blocking  pq_collect_available: the caller waits for the socket
//                 itself, calls PQconsumeInput and then this again (the
//                 asynchronous poll() and a green wait callback).

// Sends `query` without waiting for its results: 0 once all of it is sent,
// 1 while part of it waits in libpq's buffer (a non-blocking connection:
// PQflush again once the socket is writable), -1 when libpq refused it
// (PQerrorMessage says why).
int pq_send(PGconn* pgconn, const char* query);
// Folds one result of a query into `held`, the result the caller will get:
// the last one, except that the first error is kept. Returns false when no
// more results are to be read (none left, or a COPY is starting).
bool pq_collect_result(tv::pgresult_ptr& held, tv::pgresult_ptr res);
// Reads the results of the query sent, letting libpq block between them:
// the final result, or null when libpq gave none.
tv::pgresult_ptr pq_collect_blocking(PGconn* pgconn);
// Reads the results already received without blocking: 1 while the server
// is still busy, 0 once all of them are folded into `held`.
int pq_collect_available(PGconn* pgconn, tv::pgresult_ptr& held);
// Sends `query` and waits for its final result (lock held, interpreter
// released): the one entry for blocking execution. Null when nothing came
// back: PQerrorMessage says why. A strategy that waits through Python code
// (the wait callback) re-attaches with `gil` around the wait.
tv::pgresult_ptr pq_exec_locked(connectionObject* conn, const char* query, tv::without_gil& gil);

// Replication streams (copy_both.cpp); both block, so they run with the
// lock held and the interpreter released. pq_end_copy_both ends the stream
// the connection is in (`server_ended`: the server has ended its half
// already) and reads the rest of the exchange, the final result going to
// `final` when given; pq_end_stale_stream does that only when a stream is
// open. 0, or -1 when the connection failed meanwhile (PQerrorMessage says
// why).
int pq_end_copy_both(PGconn* pgconn, bool server_ended, tv::pgresult_ptr* final);
int pq_end_stale_stream(connectionObject* conn);

// ---------------------------------------------------------------------------
// Commands and transaction statements (pqpath.cpp).

// The `_locked` routines expect `lock` held and the interpreter released;
// they re-attach through the guard when they must touch Python objects and
// never raise: failures are left in conn->pgres or conn->error_text for
// pq_complete_error once the lock is released.
int pq_execute_command_locked(connectionObject* conn, const char* query, tv::without_gil& gil);
int pq_begin_locked(connectionObject* conn, tv::without_gil& gil);
int pq_abort_locked(connectionObject* conn, tv::without_gil& gil);
int pq_reset_locked(connectionObject* conn, tv::without_gil& gil);
int pq_set_guc_locked(connectionObject* conn, const char* name, const char* value,
                      tv::without_gil& gil);
int pq_tpc_command_locked(connectionObject* conn, const char* cmd, const char* tid,
                          tv::without_gil& gil);

int pq_commit(connectionObject* conn);
int pq_abort(connectionObject* conn);
int pq_reset(connectionObject* conn);
int pq_set_non_blocking(connectionObject* conn, int flag);
int pq_get_result_async(connectionObject* conn);
void pq_clear_async(connectionObject* conn);

// Queries.
int pq_execute(cursorObject* curs, const char* query, int async, int no_result, int no_begin);
TV_EXPORT int _pq_execute_sync(cursorObject* curs, const char* query, int no_result,
                               int no_begin);
TV_EXPORT int _pq_execute_async(cursorObject* curs, const char* query);
TV_EXPORT int64_t _read_rowcount(cursorObject* curs);
int pq_fetch(cursorObject* curs, int no_result);

// COPY (copy.cpp): runs the transfer of the COPY_IN or COPY_OUT result on
// the cursor with its copy_file, up to the server's final answer, which sets
// rowcount and statusmessage. 0, or -1 with an exception set; either way the
// connection has left the COPY, or it is marked broken.
int pq_copy(cursorObject* curs);
