// The server-communication layer: every exchange with libpq on behalf of
// connections and cursors.
#pragma once

#include "errors/error.hpp"
// The record headers of the layers above: results are processed into a
// cursor and commands work on the connection's session.
#include "cursor/cursor.hpp"

#include <deque>
#include <vector>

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
// Where a query's rows go when they are read one at a time: `store` holds
// the rows of the final result (which then has none itself), or stays null
// when they are in the result as usual; `incomplete` tells that memory ran
// out while they were read.
struct pq_rows {
    std::unique_ptr<tv::rowstore> store;
    bool incomplete = false;
};
// Sends `query` and waits for its final result (lock held, interpreter
// released): the one entry for blocking execution. Null when nothing came
// back: PQerrorMessage says why. A strategy that waits through Python code
// (the wait callback) re-attaches with `gil` around the wait. With `rows`
// the rows are read one at a time into a store (not with a wait callback,
// whose results come whole).
tv::pgresult_ptr pq_exec_locked(connectionObject* conn, const char* query, tv::without_gil& gil,
                                pq_rows* rows = nullptr);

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
// Pipelined batches (pipeline.cpp): the statements of executemany and of the
// batch helpers go out through libpq's pipeline mode, each as an unnamed
// statement of the extended protocol, without waiting for the answers; the
// answers are read while sending, so neither side ever waits for the other
// with full buffers. One Sync ends the batch: after an error the server
// skips everything up to it, so no statement after a failed one runs.
// Inside a transaction the statements simply belong to it; in autocommit
// each group of `group` statements is wrapped in BEGIN and COMMIT, so the
// groups before a failure stay committed, exactly as the one-by-one loop
// leaves them, and the failed group is rolled back afterwards.

// Whether this libpq can pipeline (14 and later, at build and at run time).
bool pq_pipeline_available() noexcept;

// What a batch keeps of its statements' results: only their row counts
// (and the last result, for its status), or every one of them in order.
enum class pipeline_keep : int { last, all };

class pq_pipeline {
public:
    enum class item : unsigned char { statement, begin, commit, sync, reset };

    // Lock held, interpreter released for the whole life of the object.
    pq_pipeline(connectionObject* conn, pipeline_keep keep, size_t group) noexcept;
    // Leaves pipeline mode and restores blocking mode, whatever happened:
    // what was sent is ended with a Sync and its answers are dropped; a
    // connection that cannot come back is marked broken.
    ~pq_pipeline();
    pq_pipeline(const pq_pipeline&) = delete;
    pq_pipeline& operator=(const pq_pipeline&) = delete;

    // Opens the transaction as a single statement would, then enters
    // pipeline mode. false: either the BEGIN failed (its failure is on the
    // connection for pq_complete_error; lost() is false) or the connection
    // failed (lost()).
    bool start(tv::without_gil& gil) noexcept;
    // Queues one statement; false once the connection failed.
    bool send(const char* statement) noexcept;
    // Sends what is queued, reading the answers that arrive meanwhile.
    bool pump() noexcept;
    // Ends the batch with a Sync, reads every answer and leaves pipeline
    // mode (in autocommit, commits the last group, or rolls a failed one
    // back).
    bool finish() noexcept;
    // Whether the connection handle is still the one the batch started on.
    bool usable() const noexcept;

    // The outcome.
    bool lost() const noexcept { return lost_; }
    // libpq's message when lost() (a copy), or null.
    tv::released_text take_lost_text() noexcept { return std::move(lost_text_); }
    bool failed() const noexcept { return error_ != nullptr; }
    size_t sent() const noexcept { return sent_; }
    // Statements whose answers are all read.
    size_t done() const noexcept { return done_; }
    // The first error and the index of its statement (counted from 0).
    tv::pgresult_ptr take_error() noexcept { return std::move(error_); }
    size_t error_index() const noexcept { return error_index_; }
    // The sum of the statements' row counts, -1 when one had none.
    int64_t rowcount() const noexcept { return rowcount_; }
    // pipeline_keep::last: the last statement's result.
    tv::pgresult_ptr take_last() noexcept { return std::move(last_); }
    // pipeline_keep::all: every statement's result, in order.
    std::vector<tv::pgresult_ptr>& results() noexcept { return results_; }

private:
    struct pending {
        item kind;
        size_t index;  // statements sent before this item
    };

    bool queue(item kind, const char* text) noexcept;
    bool read_available() noexcept;
    void fold(pending it, tv::pgresult_ptr res) noexcept;
    bool wait(bool for_write) noexcept;
    bool close() noexcept;
    bool lose() noexcept;

    connectionObject* conn_;
    PGconn* pg_;
    tv::without_gil* gil_ = nullptr;
    pipeline_keep keep_;
    size_t group_;
    size_t in_group_ = 0;
    bool wrap_ = false;
    bool entered_ = false;
    bool was_nonblocking_ = false;
    bool lost_ = false;
    tv::released_text lost_text_;
    std::deque<pending> items_;
    size_t sent_ = 0;
    size_t done_ = 0;
    int64_t rowcount_ = 0;
    tv::pgresult_ptr error_;
    size_t error_index_ = 0;
    tv::pgresult_ptr last_;
    std::vector<tv::pgresult_ptr> results_;
};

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
// Keeps the connection's `lock` for the whole of a COPY: taken again (the
// lock is recursive) while the statement that started the COPY still holds
// it, and released once the COPY's processing is over. Other threads sharing
// the connection then wait for the COPY as for any running statement, though
// the file's Python code runs in between its exchanges; the COPY's own thread
// is refused by conn_check_not_copying once announce() has named it. The
// connection's copy_hold points to it while it holds the lock.
class pq_copy_hold {
public:
    explicit pq_copy_hold(connectionObject* conn) noexcept : conn_(conn) {}
    // Interpreter attached.
    ~pq_copy_hold();
    pq_copy_hold(const pq_copy_hold&) = delete;
    pq_copy_hold& operator=(const pq_copy_hold&) = delete;

    // `lock` held, interpreter released: holds it on when `res` starts a
    // COPY IN or COPY OUT.
    void take_locked(const PGresult* res) noexcept;
    // Interpreter attached: this thread is the COPY's from here on.
    void announce() noexcept;
    // Interpreter attached: the COPY is over (its outcome is to be
    // raised, which is done without the lock). Also done by destruction.
    void release() noexcept;

private:
    connectionObject* conn_;
    bool held_ = false;
};
