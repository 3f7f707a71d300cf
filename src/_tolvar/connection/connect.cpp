// Connecting and the session set-up that follows.
#include "connection/connection.hpp"
#include "pq/pqpath.hpp"

using tv::ref;

// Gives 1 only when the server reports standard_conforming_strings as exactly "off". A parameter
// the server never reported (null) or any other value gives 0. conn_read_server_info stores the
// result in needs_e_quotes.
int server_needs_e_quotes(PGconn* pgconn)
{
    const char* scs = PQparameterStatus(pgconn, "standard_conforming_strings");
    return (scs && std::strcmp(scs, "off") == 0) ? 1 : 0;
}

// Returns the connection string with its password value replaced by "xxx", as a copy owned by the
// caller. libpq parses the string into a dict, and the string is rebuilt through call_make_dsn
// only when a password key is present. A string without one is copied byte for byte. Returns null
// with the exception set when the string does not parse or a Python step fails.
tv::record_text mask_dsn_password(const char* dsn)
{
    if (!dsn) {
        PyErr_SetString(InternalError, "unexpected null string");
        return nullptr;
    }
    // No error message is requested (null), so a string libpq cannot parse yields only a null and
    // the generic InternalError.
    tv::conninfo_ptr options(PQconninfoParse(dsn, nullptr));
    if (!options) {
        PyErr_SetString(InternalError, "the connection string is not valid");
        return nullptr;
    }
    ref dict = ref::steal(dict_from_conninfo_options(options.get(), true));
    if (!dict) return nullptr;
    if (!PyDict_GetItemString(dict.get(), "password")) return tv::record_text_copy(dsn);

    ref mask = ref::steal(PyUnicode_FromString("xxx"));
    // The dict is edited in place because it is what call_make_dsn rebuilds the string from.
    if (!mask || PyDict_SetItemString(dict.get(), "password", mask.get()) < 0) return nullptr;
    ref rebuilt = ref::steal(as_utf8_bytes(call_make_dsn(Py_None, dict.get())));
    if (!rebuilt) return nullptr;
    return tv::record_text_copy(PyBytes_AS_STRING(rebuilt.get()), PyBytes_GET_SIZE(rebuilt.get()));
}

namespace {

// Only begins the attempt, which later poll() calls carry on. The status stays as conn_init set
// it. The handle is stored before it is checked, so a handle in CONNECTION_BAD stays on the
// connection for conn_close_locked's PQfinish to release.
int connect_async_start(connectionObject* conn, const char* dsn)
{
    conn->pgconn = PQconnectStart(dsn);
    if (!conn->pgconn) {
        PyErr_SetString(OperationalError, "PQconnectStart() failed");
        return -1;
    }
    if (PQstatus(conn->pgconn) == CONNECTION_BAD) {
        PyErr_SetString(OperationalError, PQerrorMessage(conn->pgconn));
        return -1;
    }
    PQsetNoticeProcessor(conn->pgconn, conn_notice_callback, conn);
    if (pq_set_non_blocking(conn, 1) != 0) return -1;
    return 0;
}

// Connects through the wait callback, which drives PQconnectPoll with
// poll(): 0, or -1 with the exception set.
int connect_green(connectionObject* conn)
{
    if (pq_set_non_blocking(conn, 1) < 0) return -1;
    if (tolvar_wait(conn) < 0) return -1;
    // The wait callback can return before libpq has finished. libpq's own message is used only
    // when the status is CONNECTION_BAD and the message is not empty.
    if (PQstatus(conn->pgconn) != CONNECTION_OK) {
        const char* msg = PQerrorMessage(conn->pgconn);
        PyErr_SetString(OperationalError,
                        PQstatus(conn->pgconn) == CONNECTION_BAD && msg && *msg
                            ? msg
                            : "the wait callback returned before the connection was made");
        return -1;
    }
    // Each green command makes the connection non-blocking for as long as
    // it runs; the blocking paths expect it blocking.
    return pq_set_non_blocking(conn, 0);
}

// With a wait callback registered, the attempt is only started here and connect_green lets the
// callback finish it. Otherwise PQconnectdb blocks until the connection is made. Either way the
// libpq call runs with the interpreter released, and success is followed by status ready and the
// session set-up.
int connect_sync(connectionObject* conn, const char* dsn)
{
    const bool green = green_mode_active();
    PGconn* pgconn;
    {
        tv::without_gil gil;
        pgconn = green ? PQconnectStart(dsn) : PQconnectdb(dsn);
    }
    conn->pgconn = pgconn;
    debug_trace("conn_connect: new PG connection at %p\n", static_cast<void*>(pgconn));
    if (!pgconn) {
        PyErr_SetString(OperationalError, "PQconnectdb() failed");
        return -1;
    }
    if (PQstatus(pgconn) == CONNECTION_BAD) {
        PyErr_SetString(OperationalError, PQerrorMessage(pgconn));
        return -1;
    }
    PQsetNoticeProcessor(pgconn, conn_notice_callback, conn);
    if (green && connect_green(conn) < 0) return -1;
    conn_set_status(conn, conn_status::ready);
    return conn_setup_session(conn);
}

}  // namespace

// Any value given for replication counts, whatever it is, because only the keyword and a non-null
// val are tested.
bool conn_is_replication_dsn(const char* dsn)
{
    // A string that no longer parses is treated as an ordinary connection.
    tv::conninfo_ptr options(PQconninfoParse(dsn, nullptr));
    if (!options) return false;
    for (PQconninfoOption* o = options.get(); o->keyword; ++o)
        if (std::strcmp(o->keyword, "replication") == 0 && o->val) return true;
    return false;
}

// Only async == 1 takes the asynchronous path; any other value connects synchronously. A failure
// on either path marks the connection broken.
int conn_connect(connectionObject* conn, const char* dsn, int64_t async)
{
    int rv = async == 1 ? connect_async_start(conn, dsn) : connect_sync(conn, dsn);
    if (rv < 0) conn_mark_broken(conn);
    return rv;
}

int conn_read_server_info(connectionObject* conn)
{
    conn->needs_e_quotes = server_needs_e_quotes(conn->pgconn);
    conn->server_version = PQserverVersion(conn->pgconn);
    conn->protocol_version = PQprotocolVersion(conn->pgconn);
    if (conn->protocol_version != 3) {
        PyErr_SetString(InterfaceError, "only protocol 3 supported");
        return -1;
    }
    const char* encoding = PQparameterStatus(conn->pgconn, "client_encoding");
    if (!encoding) {
        PyErr_SetString(OperationalError, "server didn't return client encoding");
        return -1;
    }
    if (conn_adopt_server_encoding(conn, encoding) < 0) return -1;

    // A cancel() running in another thread keeps its own share of the old key.
    conn->cancel.reset();
    PGcancel* cancel = PQgetCancel(conn->pgconn);
    if (!cancel) {
        PyErr_SetString(OperationalError, "can't get cancellation key");
        return -1;
    }
    try {
        conn->cancel = cancel_handle(cancel, PQfreeCancel);
    } catch (const std::bad_alloc&) {
        // The shared_ptr frees the key itself when it cannot allocate.
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Reads the server info, then takes conn->lock. Under the lock it sends SET datestyle ISO when the
// server's DateStyle does not start with "ISO", skipping this for replication connections. Only if
// that succeeds are autocommit and the session characteristics reset. For example, "ISO, MDY"
// needs nothing, while "Postgres, DMY" gets the SET.
int conn_setup_session(connectionObject* conn)
{
    if (conn_read_server_info(conn) < 0) return -1;

    int rv = 0;
    {
        // The lock is taken with the interpreter released, so a thread that holds the lock and
        // waits for the interpreter can finish instead of deadlocking.
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        gil.reacquire();
        if (!conn_is_replication_dsn(conn->dsn.get())) {
            const char* ds = PQparameterStatus(conn->pgconn, "DateStyle");
            debug_trace("conn_setup_session: DateStyle %s\n", ds ? ds : "(null)");
            if (!ds || std::strncmp(ds, "ISO", 3) != 0) {
                gil.release();
                rv = pq_set_guc_locked(conn, "datestyle", "ISO", gil);
                gil.reacquire();
            }
        }
        if (rv == 0) {
            conn->autocommit = 0;
            conn->isolevel = ISOLATION_LEVEL_DEFAULT;
            conn->readonly = STATE_DEFAULT;
            conn->deferrable = STATE_DEFAULT;
        }
        // Released again before the scope ends. guard, declared after gil, is destroyed first, so
        // the mutex is unlocked while the interpreter is released.
        gil.release();
    }
    // Raised only once the lock is released.
    if (rv < 0) pq_complete_error(conn);
    return rv;
}
