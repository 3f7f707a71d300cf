// The connection record, shared by every subsystem that talks to a session.
#pragma once

#include "base/base.hpp"
#include "errors/error.hpp"

#include <cstdint>

// The states of a connection, each with one setter (connection_int.cpp).
// The values are the ones Python sees through the "closed" and "status"
// members and the extensions module's STATUS_* constants.

// `closed`: 0 open, 1 closed by the program, 2 broken.
enum class conn_closed : int64_t { open = 0, closed = 1, broken = 2 };

// `status`: where the session is in its life and in its transaction.
enum class conn_status : int {
    setup = 0,        // initialised, not connected yet
    ready = 1,        // connected, no transaction opened by us
    begin = 2,        // a transaction was opened by us
    prepared = 5,     // a two-phase transaction was prepared
    connecting = 20,  // connecting under poll()
    datestyle = 21,   // an asynchronous connection setting DateStyle
};

// `async_status`: what a query sent without waiting needs next.
enum class async_state : int { done = 0, read = 1, write = 2 };

// What a COPY run through the wait callback waits for (copy.cpp), which
// poll() then does for it: a row of a COPY TO, or room to send the data of
// a COPY FROM. poll() sets it back to none once that is done.
enum class copy_step : int { none = 0, data = 1, send = 2 };

// What poll() returns: the operation is complete, or the socket must become
// readable or writable before the next poll(), or it failed.
enum class poll_state : int { ok = 0, read = 1, write = 2, error = 3 };

// The members read these fields as plain integers of these sizes.
static_assert(sizeof(conn_closed) == sizeof(long long));
static_assert(sizeof(conn_status) == sizeof(int) && sizeof(async_state) == sizeof(int));
static_assert(static_cast<int>(conn_status::prepared) == 5 &&
              static_cast<int>(conn_status::datestyle) == 21);

// Session characteristics: the "default" value leaves the server's own.
enum : int {
    ISOLATION_LEVEL_READ_COMMITTED = 1,
    ISOLATION_LEVEL_REPEATABLE_READ = 2,
    ISOLATION_LEVEL_SERIALIZABLE = 3,
    ISOLATION_LEVEL_READ_UNCOMMITTED = 4,
    ISOLATION_LEVEL_DEFAULT = 5,
};
enum : int { STATE_OFF = 0, STATE_ON = 1, STATE_DEFAULT = 2 };

// Indexed by `isolevel`; "default" makes a SET go back to the server default.
inline constexpr const char* isolation_level_names[] = {
    nullptr, "READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE", "READ UNCOMMITTED", "default",
};
static_assert(sizeof(isolation_level_names) / sizeof(*isolation_level_names) ==
              ISOLATION_LEVEL_DEFAULT + 1);

// A notice collected by libpq's notice processor, possibly with the
// interpreter released: node and text are released texts (malloc/free).
struct conn_notice {
    conn_notice* next;
    char* message;
};

// The cancel key, shared by the connection and any cancel() in progress:
// reset() replaces it and deallocation drops it while another thread may
// still be sending a cancel request with it.
using cancel_handle = std::shared_ptr<PGcancel>;

class pq_copy_hold;

struct connectionObject {
    PyObject_HEAD
    // Recursive: a green command holds it while the wait callback runs, and
    // the callback's poll() takes it again on the same thread (as does any
    // coroutine of that thread that comes back to the connection meanwhile,
    // which then gets an error instead of a deadlock).
    pthread_mutex_t lock;
    tv::record_text dsn;
    tv::released_text error_text;  // conn_set_error_text, written under `lock`
    tv::record_text encoding;
    conn_closed closed;        // conn_set_closed, conn_mark_broken
    int64_t transaction_mark;
    conn_status status;        // conn_set_status
    PyObject* tpc_xid;
    int64_t async;
    int protocol_version;
    int server_version;
    PGconn* pgconn;
    cancel_handle cancel;      // read and replaced with the interpreter held
    PyObject* async_cursor;
    async_state async_status;  // conn_set_async_status
    tv::pgresult_ptr pgres;    // a failed command's result, for pq_complete_error
    // A replication stream (COPY BOTH) was handed to a replication cursor
    // and may still be open; written under `lock`.
    bool stream_open;
    // The thread running a COPY on this connection (PyThread_get_thread_ident),
    // 0 when none. That thread keeps `lock` from the COPY's first result to
    // its end (pq_copy_hold), so other threads wait for it. Written with the
    // interpreter and `lock` held, read with either.
    unsigned long copy_thread;
    pq_copy_hold* copy_hold;  // that hold, for the COPY to end it early
    // A COPY waiting through the wait callback: the step poll() is to do,
    // and the row of a COPY TO that poll() took from libpq for it (libpq
    // memory, the COPY's to free), or how the data ended (-1, or -2 when
    // libpq failed); copy_row_len is 0 while nothing was taken.
    copy_step copy_wait;
    char* copy_row;
    int copy_row_len;
    PyObject* notices;
    conn_notice* notice_pending;
    conn_notice* last_notice;
    PyObject* notifies;
    PyObject* string_types;
    PyObject* binary_types;
    int needs_e_quotes;
    PyObject* weakreflist;
    int autocommit;
    PyObject* cursor_factory;
    fast_decoder_fn fast_decoder;
    PyObject* codec_encoder;
    PyObject* codec_decoder;
    // The server's client_encoding, as it reported it, that the fields above
    // follow (conn_follow_encoding); written with `lock` and the interpreter
    // held. `encoding_uncoded`: Python has no codec for it, so only ASCII
    // text is exchanged (conn_encode_text, conn_decode_text).
    char reported_encoding[64];
    bool encoding_uncoded;
    // Counts the changes of the codec fields: text converted earlier and
    // kept (a batch's query) is converted again once it moved.
    uint64_t encoding_generation;
    int isolevel;
    int readonly;
    int deferrable;
    pid_t owner_pid;
    int entered;
    bool lock_ready;  // whether `lock` was initialised, so dealloc can destroy it
};

extern PyTypeObject connectionType;

void conn_set_error_text(connectionObject* conn, const char* msg);
void conn_set_result(connectionObject* conn, tv::pgresult_ptr res);

// The one setter of each state. `closed` never returns to open, and a
// connection closed by the program stays closed (not broken).
void conn_set_closed(connectionObject* conn, conn_closed closed);
void conn_set_status(connectionObject* conn, conn_status status);
void conn_set_async_status(connectionObject* conn, async_state status);
// Marks the connection broken: the one place that does.
void conn_mark_broken(connectionObject* conn);
// Marks the connection broken when libpq reports it bad; true if it is.
bool conn_broken_by_libpq(connectionObject* conn);

// Misuse checks shared by the connection's methods: false with the
// exception set.
inline bool conn_check_open(connectionObject* c)
{
    if (c->closed != conn_closed::open) {
        PyErr_SetString(InterfaceError, "connection already closed");
        return false;
    }
    // Never closed yet without a handle: __init__ never ran (or failed early).
    if (!c->pgconn) {
        raise_uninitialised(reinterpret_cast<PyObject*>(c));
        return false;
    }
    return true;
}

inline bool conn_check_not_async(connectionObject* c, const char* cmd)
{
    if (c->async == 1) {
        PyErr_Format(ProgrammingError, "%s cannot be used in asynchronous mode", cmd);
        return false;
    }
    return true;
}

inline bool conn_check_not_prepared(connectionObject* c, const char* cmd)
{
    if (c->status == conn_status::prepared) {
        PyErr_Format(ProgrammingError, "%s cannot be used with a prepared two-phase transaction",
                     cmd);
        return false;
    }
    return true;
}

// A COPY runs on the connection in this very thread (its file's read() or
// write(), or another coroutine of the thread, is calling): the connection
// cannot be used until the COPY ends. Other threads are not refused: they
// wait for the COPY at the connection's lock.
inline bool conn_check_not_copying(connectionObject* c)
{
    if (c->copy_thread != 0 && c->copy_thread == PyThread_get_thread_ident()) {
        PyErr_SetString(ProgrammingError,
                        "a COPY is in progress on this connection: it cannot be used by the "
                        "COPY's own thread (its file, or another coroutine) until the COPY ends");
        return false;
    }
    return true;
}

// Connection internals.
void conn_close(connectionObject* conn);
void conn_close_locked(connectionObject* conn);
int conn_connect(connectionObject* conn, const char* dsn, int64_t async);
int conn_setup_session(connectionObject* conn);
tv::record_text mask_dsn_password(const char* dsn);
int server_needs_e_quotes(PGconn* pgconn);
// Whether a connection string asks for a replication connection.
bool conn_is_replication_dsn(const char* dsn);
// The first steps of every set-up, once libpq has connected: quoting style,
// versions, client encoding and codecs, cancel key. 0, or -1 with the
// exception set.
int conn_read_server_info(connectionObject* conn);

// Asynchronous connections and polling (poll.cpp). One step of the
// connection attempt, its set-up or the query running, without blocking;
// `lock` held, interpreter attached. poll_state::error normally comes with
// an exception set.
poll_state conn_poll(connectionObject* conn);
// The poll() method, for the connection's method table.
PyObject* conn_poll_method(PyObject* self, PyObject*);
extern const char conn_poll_doc[];

// Green mode (green.cpp): a process-wide wait callback makes every blocking
// operation of a synchronous connection start without waiting and hand the
// waiting to the callback, which calls poll() until it returns POLL_OK.
// Read without the interpreter: tested in the middle of locked sections.
bool green_mode_active() noexcept;
// Operations that can only block (libpq has no way to run them without
// waiting) are refused while a wait callback is registered: false with
// ProgrammingError set.
inline bool conn_check_not_green(const char* cmd)
{
    if (green_mode_active()) {
        PyErr_Format(ProgrammingError, "%s cannot be used with an asynchronous callback.", cmd);
        return false;
    }
    return true;
}
// Calls the wait callback with the connection: 0, or -1 with the
// callback's exception (or OperationalError when there is no callback).
int tolvar_wait(connectionObject* conn);
// Runs `query` through the wait callback (`lock` held, interpreter
// attached): the final result, or null. Null with an exception set when the
// callback failed (the connection is closed if the command was left
// unfinished) or the connection is already running a command; null without
// one when libpq refused the query (PQerrorMessage says why).
tv::pgresult_ptr green_execute(connectionObject* conn, const char* query);
// Waits through the wait callback for the results of the command sent
// (`lock` held, interpreter attached), as green_execute does once the query
// is out: the final result, or null with an exception set (the callback's,
// and the connection is closed when the command was left unfinished).
// `from` is where poll() starts: write while part of the command may still
// be in libpq's buffer, read once all of it is sent (poll() then looks at
// what libpq has read already before waiting for the socket).
tv::pgresult_ptr green_wait_result(connectionObject* conn, async_state from);
// Waits through the wait callback for one step of a COPY (`lock` held,
// interpreter attached): 0 once poll() has done it, or -1 with the
// callback's exception set. The connection is closed (the COPY left in the
// middle) unless the step was done before the callback failed.
int green_copy_wait(connectionObject* conn, copy_step step);
PyObject* tolvar_set_wait_callback(PyObject* self, PyObject* callback);
PyObject* tolvar_get_wait_callback(PyObject* self, PyObject* noargs);
extern const char tolvar_set_wait_callback_doc[];
extern const char tolvar_get_wait_callback_doc[];

// Notices and notifications collected during libpq calls.
void conn_notice_callback(void* conn, const char* message);
void conn_notice_process(connectionObject* conn);
void conn_notice_discard(connectionObject* conn);
// Delivers the notifications libpq holds, beginning with `first` when given
// (one already taken from libpq, with the interpreter released, to learn
// whether there was anything to deliver).
void conn_notifies_process(connectionObject* conn,
                           std::unique_ptr<PGnotify, tv::pqmem_deleter> first = nullptr);

// Text conversions by the connection's client encoding (text.cpp).
int conn_apply_encoding(connectionObject* conn, const char* name);
// The encoding the server reported when the session was set up: applied as
// conn_apply_encoding does, and remembered as the one followed.
int conn_adopt_server_encoding(connectionObject* conn, const char* reported);
// The server reports every change of client_encoding (SET, RESET, DISCARD,
// a function's SET, a rollback): the codecs follow it after each exchange.
// Whether the server's value is still the one followed: a string comparison,
// no allocation. `lock` held (libpq rewrites its parameter list while it
// reads the server's messages); the interpreter is not needed.
bool conn_encoding_current(connectionObject* conn) noexcept;
// Follows the server's value, `lock` and interpreter held. Never raises (an
// exception already set stays as it is): an encoding that Python has no
// codec for leaves the connection exchanging ASCII text only, and
// conn_encode_text and conn_decode_text refuse anything else.
void conn_follow_encoding(connectionObject* conn);
// As conn_follow_encoding, from a locked section with the interpreter
// released: attached only when the value changed.
void conn_follow_encoding_locked(connectionObject* conn, tv::without_gil& gil);
PyObject* conn_encode_text(connectionObject* conn, PyObject* text);
PyObject* conn_decode_text(connectionObject* conn, const char* text, Py_ssize_t len);
PyObject* conn_decode_message(connectionObject* conn, const char* text);
// As conn_decode_message, but gives `previous` back (a new reference) when it
// already holds exactly that text: the same command status, statement after
// statement, is then not decoded and allocated again.
PyObject* conn_decode_message_again(connectionObject* conn, const char* text, PyObject* previous);

// Escaping by the connection's quoting settings (text.cpp). Without a
// `buffer` the literal is written into one allocated for the caller, to be
// held in a tv::plain_buffer.
char* escape_string_literal(connectionObject* conn, const char* text, Py_ssize_t len,
                            char* buffer, Py_ssize_t* out_len);
char* escape_identifier(connectionObject* conn, const char* text, Py_ssize_t len);
// `name` quoted as an identifier: a str encoded by the client encoding,
// bytes as they are; anything else is a TypeError, a NUL a ValueError that
// begins with `what` ("A column name"). Freed with PQfreemem; null with the
// exception set.
char* conn_quote_identifier(connectionObject* conn, PyObject* name, const char* what);
// A str by the client encoding, bytes as they are, as bytes without NUL
// (`what` names it in the ValueError); null with the exception set.
PyObject* conn_sql_bytes(connectionObject* conn, PyObject* text, const char* what);

int connection_type_setup();
extern PyTypeObject connectionInfoType;
extern PyTypeObject notifyType;
