// Two-phase commit: the connection's xid() and tpc_*() methods.
#include "connection/xid.hpp"
#include "errors/saved_exception.hpp"
#include "pq/pqpath.hpp"

using tv::ref;

namespace {

// Each connection method receives self as a plain PyObject; the cast relies on these methods being
// installed only on the connection type.
connectionObject* as_conn(PyObject* o) { return reinterpret_cast<connectionObject*>(o); }

// Also refuses a connection object that never connected.
bool check_open(connectionObject* c)
{
    if (c->closed != conn_closed::open || !c->pgconn) {
        PyErr_SetString(InterfaceError, "connection already closed");
        return false;
    }
    return true;
}

bool check_tpc_supported(connectionObject* c)
{
    // Any value at or below 80099 is refused: 80004, for example, raises NotSupportedError, while
    // 80100 passes.
    if (c->server_version <= 80099) {
        PyErr_Format(NotSupportedError, "server version %d: two-phase transactions not supported",
                     c->server_version);
        return false;
    }
    return true;
}

// What the server's transaction must be for a command to do its work.
enum class tpc_needs { anything, open_transaction };

// Sends `command` followed by the quoted transaction id of `xid`: 0, or -1
// with the exception set.
int conn_tpc_command(connectionObject* conn, const char* command, PyObject* xid,
                     tpc_needs needs = tpc_needs::anything)
{
    // The id is built before any server work, so an uninitialised or malformed xid fails without
    // touching the connection.
    ref tid = ref::steal(xid_transaction_id(reinterpret_cast<xidObject*>(xid)));
    if (!tid) return -1;
    // The tid reference is handed over by release(), so tid is empty from here on and only bytes
    // is used.
    ref bytes = ref::steal(as_utf8_bytes(tid.release()));
    if (!bytes) return -1;
    const char* text = PyBytes_AS_STRING(bytes.get());
    // A NUL would cut the id short and name another transaction.
    if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))) {
        PyErr_SetString(PyExc_ValueError,
                        "A string literal cannot contain NUL (0x00) characters.");
        return -1;
    }

    // Refused while a COPY is in progress, before the GIL is given up and the lock taken.
    if (!conn_check_not_copying(conn)) return -1;
    // Starting at PQTRANS_INTRANS means that, with tpc_needs::anything, the command is sent
    // without asking the server; only PREPARE reads the real status.
    PGTransactionStatusType tx = PQTRANS_INTRANS;
    int rv = 0;
    {
        // The connection lock is taken after the GIL is released and is dropped at the block's
        // end, before gil goes out of scope.
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        // The server answers PREPARE TRANSACTION outside a healthy
        // transaction with a plain rollback and no error: sending it would
        // report a prepared transaction that does not exist.
        if (needs == tpc_needs::open_transaction) tx = PQtransactionStatus(conn->pgconn);
        if (tx == PQTRANS_INTRANS) rv = pq_tpc_command_locked(conn, command, text, gil);
    }
    // Exceptions are set only here, after the block, with the GIL held again; the status read
    // under the lock decides which one.
    if (tx == PQTRANS_INERROR) {
        // 25P02 is PostgreSQL's SQLSTATE for a failed transaction, so the caller gets the class
        // the server itself would raise (InFailedSqlTransaction, as the docstring says).
        PyErr_SetString(exception_for_sqlstate("25P02"),
                        "current transaction is aborted: it cannot be prepared; "
                        "end it with tpc_rollback()");
        return -1;
    }
    // Reached only for PREPARE, when the server reports idle or any other non-transaction status;
    // for other commands tx never leaves PQTRANS_INTRANS.
    if (tx != PQTRANS_INTRANS) {
        PyErr_SetString(ProgrammingError,
                        "no transaction in progress on the server: nothing to prepare; "
                        "end the two-phase transaction with tpc_rollback()");
        return -1;
    }
    if (rv < 0) {
        // rv < 0 comes from the command itself; pq_complete_error turns the connection's pending
        // error into the exception.
        pq_complete_error(conn);
        return -1;
    }
    return 0;
}

// Shared by tpc_commit and tpc_rollback: command is the SQL that ends a prepared transaction by
// id, and one_phase is the ordinary commit or abort, used when the connection's own two-phase
// transaction was never prepared.
PyObject* tpc_finish(PyObject* o, PyObject* args, const char* method, const char* command,
                     int (*one_phase)(connectionObject*))
{
    connectionObject* self = as_conn(o);
    if (!check_open(self) || !conn_check_not_async(self, method) || !check_tpc_supported(self))
        return nullptr;
    PyObject* given = nullptr;
    // Zero or one positional argument: given stays null when none is passed, and an explicit None
    // is treated the same way.
    if (!PyArg_UnpackTuple(args, method, 0, 1, &given)) return nullptr;

    if (given && given != Py_None) {
        // A transaction prepared elsewhere (found by tpc_recover, say): this
        // connection's own state is not involved.
        ref xid = ref::steal(xid_coerce(given));
        if (!xid) return nullptr;
        // Checked after coercion, so a bad xid reports its own error first; the command is only
        // sent from the ready state.
        if (self->status != conn_status::ready) {
            PyErr_SetString(ProgrammingError,
                            "tpc_commit/tpc_rollback with a xid must be called outside a "
                            "transaction");
            return nullptr;
        }
        // The default tpc_needs sends COMMIT/ROLLBACK PREPARED without reading the server's
        // transaction status.
        if (conn_tpc_command(self, command, xid.get()) < 0) return nullptr;
        Py_RETURN_NONE;
    }

    if (!self->tpc_xid) {
        PyErr_SetString(ProgrammingError,
                        "tpc_commit/tpc_rollback with no parameter must be called in a "
                        "two-phase transaction");
        return nullptr;
    }
    int rv;
    // Prepared: the transaction now lives on the server under tpc_xid and is ended by id, as in
    // the branch above but without the ready-state check.
    if (self->status == conn_status::prepared) {
        ref xid = ref::borrow(self->tpc_xid);
        rv = conn_tpc_command(self, command, xid.get());
    } else if (self->status == conn_status::begin) {
        // Never prepared: an ordinary commit or rollback ends it.
        rv = one_phase(self);
    } else {
        PyErr_SetString(InterfaceError, "unexpected state in tpc_commit/tpc_rollback");
        return nullptr;
    }
    if (rv < 0) {
        // A failed one-phase COMMIT still ended the transaction: keeping the
        // id would refuse commit() and rollback() for good.
        if (self->status == conn_status::ready) tv::clear_slot(self->tpc_xid);
        return nullptr;
    }
    // Reached on success from either branch: the id is dropped and the status returns to ready, so
    // tpc_begin or an ordinary transaction can start again.
    tv::clear_slot(self->tpc_xid);
    conn_set_status(self, conn_status::ready);
    Py_RETURN_NONE;
}

}  // namespace

// Only the connection is checked here; the arguments go unchanged to the Xid type, whose init
// validates format_id, gtrid and bqual.
PyObject* conn_xid(PyObject* o, PyObject* args, PyObject* kwargs)
{
    connectionObject* self = as_conn(o);
    if (!check_open(self) || !check_tpc_supported(self)) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(&xidType), args, kwargs);
}

PyObject* conn_tpc_begin(PyObject* o, PyObject* args)
{
    connectionObject* self = as_conn(o);
    if (!check_open(self) || !conn_check_not_async(self, "tpc_begin") ||
        !check_tpc_supported(self))
        return nullptr;
    // State is checked before the argument is parsed; the autocommit test comes after coercion, so
    // in autocommit mode a bad xid raises the xid error first.
    if (self->status != conn_status::ready) {
        PyErr_Format(ProgrammingError, "%s cannot be used inside a transaction", "tpc_begin");
        return nullptr;
    }
    PyObject* given = nullptr;
    if (!PyArg_ParseTuple(args, "O:tpc_begin", &given)) return nullptr;
    ref xid = ref::steal(xid_coerce(given));
    if (!xid) return nullptr;
    if (self->autocommit) {
        PyErr_SetString(ProgrammingError, "tpc_begin can't be called in autocommit mode");
        return nullptr;
    }
    if (!conn_check_not_copying(self)) return nullptr;
    int rv;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(self->lock);
        rv = pq_begin_locked(self, gil);
    }
    if (rv < 0) {
        pq_complete_error(self);
        return nullptr;
    }
    // Stored only after the server transaction was opened, so a failed begin leaves tpc_xid unset
    // and the connection outside two-phase mode.
    tv::set_slot(self->tpc_xid, xid.release());
    Py_RETURN_NONE;
}

PyObject* conn_tpc_prepare(PyObject* o, PyObject*)
{
    connectionObject* self = as_conn(o);
    // No version check: a tpc_xid set by tpc_begin has already passed one.
    if (!check_open(self) || !conn_check_not_async(self, "tpc_prepare") ||
        !conn_check_not_prepared(self, "tpc_prepare"))
        return nullptr;
    if (!self->tpc_xid) {
        PyErr_SetString(ProgrammingError, "prepare must be called inside a two-phase transaction");
        return nullptr;
    }
    ref xid = ref::borrow(self->tpc_xid);
    // open_transaction makes conn_tpc_command read the server's status under the lock and send
    // PREPARE only inside a healthy transaction.
    if (conn_tpc_command(self, "PREPARE TRANSACTION", xid.get(), tpc_needs::open_transaction) < 0)
        return nullptr;
    // Set only on success; a later tpc_commit or tpc_rollback without xid then takes the
    // COMMIT/ROLLBACK PREPARED branch instead of the one-phase path.
    conn_set_status(self, conn_status::prepared);
    Py_RETURN_NONE;
}

PyObject* conn_tpc_commit(PyObject* o, PyObject* args)
{
    // pq_commit ends a two-phase transaction that was begun but never prepared.
    return tpc_finish(o, args, "tpc_commit", "COMMIT PREPARED", pq_commit);
}

PyObject* conn_tpc_rollback(PyObject* o, PyObject* args)
{
    return tpc_finish(o, args, "tpc_rollback", "ROLLBACK PREPARED", pq_abort);
}

PyObject* conn_tpc_recover(PyObject* o, PyObject*)
{
    connectionObject* self = as_conn(o);
    if (!check_open(self) || !conn_check_not_async(self, "tpc_recover") ||
        !conn_check_not_prepared(self, "tpc_recover") || !check_tpc_supported(self))
        return nullptr;
    // Read before the query, so a transaction the query itself opened (ready before, begin after)
    // can be told apart from one the caller already had.
    const bool was_ready = self->status == conn_status::ready;
    ref list = ref::steal(xid_recover_list(self));
    // Leave no transaction behind that only the query opened.
    if (was_ready && self->status == conn_status::begin) {
        // On failure the rollback still runs, its result is discarded and null is returned, so the
        // caller sees the query's error.
        if (!list) {
            tv::saved_exception first;
            ref rv = ref::steal(PyObject_CallMethod(o, "rollback", nullptr));
            return nullptr;
        }
        // On success, a failing rollback is reported instead of the list.
        ref rv = ref::steal(PyObject_CallMethod(o, "rollback", nullptr));
        if (!rv) return nullptr;
    }
    return list.release();
}

// The "name($self, ...)\n--\n\n" head is CPython's text-signature form, read by inspect; the help
// text follows the blank line.
const char conn_xid_doc[] =
    "xid($self, /, format_id, gtrid, bqual)\n--\n\n"
    "xid(format_id, gtrid, bqual) -- create a transaction identifier.\n\n"
    "Returns an Xid for tpc_begin(). Raises ValueError for a negative\n"
    "format_id or a gtrid/bqual longer than 64 characters or not printable\n"
    "ASCII; InterfaceError on a closed connection.";

const char conn_tpc_begin_doc[] =
    "tpc_begin($self, xid, /)\n--\n\n"
    "tpc_begin(xid) -- begin a TPC transaction with given transaction ID xid.\n\n"
    "xid is an Xid or a transaction id string. Raises ProgrammingError inside\n"
    "a transaction or in autocommit mode.";

const char conn_tpc_prepare_doc[] =
    "tpc_prepare($self, /)\n--\n\n"
    "tpc_prepare() -- perform the first phase of a two-phase transaction.\n\n"
    "Raises ProgrammingError outside a two-phase transaction or when it is\n"
    "already prepared, and InFailedSqlTransaction when the transaction failed\n"
    "and can only be rolled back.";

const char conn_tpc_commit_doc[] =
    "tpc_commit($self, xid=None, /)\n--\n\n"
    "tpc_commit([xid]) -- commit a transaction previously prepared.\n\n"
    "Without xid, ends the connection's two-phase transaction (in one phase\n"
    "if it was never prepared). With xid, commits that prepared transaction;\n"
    "the connection must then be outside a transaction (ProgrammingError).";

const char conn_tpc_rollback_doc[] =
    "tpc_rollback($self, xid=None, /)\n--\n\n"
    "tpc_rollback([xid]) -- abort a transaction previously prepared.\n\n"
    "Without xid, rolls back the connection's two-phase transaction, prepared\n"
    "or not. With xid, rolls back that prepared transaction; the connection\n"
    "must then be outside a transaction (ProgrammingError).";

const char conn_tpc_recover_doc[] =
    "tpc_recover($self, /)\n--\n\n"
    "tpc_recover() -- returns a list of pending transaction IDs.\n\n"
    "One Xid per prepared transaction on the server, with prepared, owner\n"
    "and database filled in. Refused (ProgrammingError) while this connection\n"
    "holds a prepared transaction.";
