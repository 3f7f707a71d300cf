// The exception hierarchy, the SQLSTATE classes, and raising an exception
// from a failed libpq operation.
#include "errors/error.hpp"
#include "errors/sqlstate_table.hpp"
// The two record headers: an error reads its connection (and marks it
// broken) and takes over its cursor's result.
#include "cursor/cursor.hpp"

#include <iterator>

using tv::ref;

// Module-wide class pointers, all null until `basic_exceptions_init`. `Error` points at the static
// `errorType`; the others own the classes created there for the life of the process.
PyObject* Error = nullptr;
PyObject* Warning = nullptr;
PyObject* InterfaceError = nullptr;
PyObject* DatabaseError = nullptr;
PyObject* InternalError = nullptr;
PyObject* OperationalError = nullptr;
PyObject* ProgrammingError = nullptr;
PyObject* IntegrityError = nullptr;
PyObject* DataError = nullptr;
PyObject* NotSupportedError = nullptr;
PyObject* QueryCanceledError = nullptr;
PyObject* TransactionRollbackError = nullptr;
// Maps a five-character SQLSTATE to its class. It stays null until `sqlstate_errors_init`, and
// `exception_for_sqlstate` falls back to the base mapping while it is null.
PyObject* sqlstate_errors = nullptr;

// The table and its declared size must agree. Adding a SQLSTATE row means updating both.
static_assert(std::size(sqlstate_table) == sqlstate_table_size);
static_assert(sqlstate_table_size == 254);

namespace {

// `slot` receives the created class. `base` points at another row's slot, so that row must come
// earlier in the table for the base to exist when it is read.
struct exception_row {
    const char* qualname;
    PyObject** slot;
    PyObject** base;  // null: Exception
    const char* doc;
};

// Order matters: each base precedes the rows deriving from it. For example, `OperationalError`
// comes before `QueryCanceledError`. Row 0 is not created from the table, because `Error` is
// `errorType`.
constexpr exception_row exception_table[] = {
    {"tolvar2.Error", &Error, nullptr, "Base class for error exceptions."},
    {"tolvar2.Warning", &Warning, nullptr, "A database warning."},
    {"tolvar2.InterfaceError", &InterfaceError, &Error,
     "Error related to the database interface."},
    {"tolvar2.DatabaseError", &DatabaseError, &Error, "Error related to the database engine."},
    {"tolvar2.InternalError", &InternalError, &DatabaseError,
     "The database encountered an internal error."},
    {"tolvar2.OperationalError", &OperationalError, &DatabaseError,
     "Error related to database operation (disconnect, memory allocation etc)."},
    {"tolvar2.ProgrammingError", &ProgrammingError, &DatabaseError,
     "Error related to database programming (SQL error, table not found etc)."},
    {"tolvar2.IntegrityError", &IntegrityError, &DatabaseError,
     "Error related to database integrity."},
    {"tolvar2.DataError", &DataError, &DatabaseError,
     "Error related to problems with the processed data."},
    {"tolvar2.NotSupportedError", &NotSupportedError, &DatabaseError,
     "A method or database API was used which is not supported by the database."},
    {"tolvar2.extensions.QueryCanceledError", &QueryCanceledError, &OperationalError,
     "Error related to SQL query cancellation."},
    {"tolvar2.extensions.TransactionRollbackError", &TransactionRollbackError,
     &OperationalError,
     "Error causing transaction rollback (deadlocks, serialization failures, etc)."},
};
// Twelve classes. Both loops of `basic_exceptions_init` walk every row.
static_assert(std::size(exception_table) == 12);

const char* public_name(const char* qualname)
{
    // The attribute name is the part after the last dot, for example
    // "tolvar2.extensions.QueryCanceledError" gives "QueryCanceledError".
    const char* dot = std::strrchr(qualname, '.');
    return dot ? dot + 1 : qualname;
}

// Imports tolvar2.errors if it can; a missing module is not an error.
ref import_errors_module()
{
    ref mod = ref::steal(PyImport_ImportModule("tolvar2.errors"));
    // The import error is cleared and a null ref is returned. The callers then only skip adding
    // names to that module.
    if (!mod) PyErr_Clear();
    return mod;
}

// Readable name of a connection status, for the no-message error.
const char* conn_status_name(ConnStatusType st)
{
    switch (st) {
    case CONNECTION_OK: return "CONNECTION_OK";
    case CONNECTION_BAD: return "CONNECTION_BAD";
    // Any status other than OK or BAD is reported as in progress.
    default: return "CONNECTION_IN_PROGRESS";
    }
}

}  // namespace

int basic_exceptions_init(PyObject* module)
{
    Error = reinterpret_cast<PyObject*>(&errorType);
    // Starts at 1: `Error` is already set above and is only published below.
    for (size_t i = 1; i < std::size(exception_table); ++i) {
        const auto& row = exception_table[i];
        ref dict = ref::steal(PyDict_New());
        if (!dict) return -1;
        ref doc = ref::steal(PyUnicode_FromString(row.doc));
        if (!doc || PyDict_SetItemString(dict.get(), "__doc__", doc.get()) < 0) return -1;
        // Rows with no base, such as Warning, derive straight from Exception.
        PyObject* base = row.base ? *row.base : PyExc_Exception;
        // `PyErr_NewException` returns a new reference, which the global slot keeps for good.
        PyObject* cls = PyErr_NewException(row.qualname, base, dict.get());
        if (!cls) return -1;
        *row.slot = cls;
    }
    ref errors_mod = import_errors_module();
    // Publishes all twelve classes, `Error` included, under their short names on this module and,
    // if it imported, on `tolvar2.errors`. `PyModule_AddObjectRef` takes its own reference.
    for (const auto& row : exception_table) {
        const char* name = public_name(row.qualname);
        if (PyModule_AddObjectRef(module, name, *row.slot) < 0) return -1;
        if (errors_mod && PyModule_AddObjectRef(errors_mod.get(), name, *row.slot) < 0)
            return -1;
    }
    return 0;
}

PyObject* base_exception_for_sqlstate(const char* code)
{
    // `c1` is read only when `c0` is not the terminator, so an empty code cannot read past its
    // end.
    const char c0 = code[0], c1 = c0 ? code[1] : '\0';
    // The first two characters pick the class. For example, "23505" gives '2','3', which maps to
    // `IntegrityError`, and "40001" maps to `TransactionRollbackError`. Unknown classes fall to
    // `DatabaseError`.
    switch (c0) {
    case '0':
        if (c1 == '8') return OperationalError;
        if (c1 == 'A') return NotSupportedError;
        return DatabaseError;
    case '2':
        switch (c1) {
        case '0': case '1': return ProgrammingError;
        case '2': return DataError;
        case '3': return IntegrityError;
        case '4': case '5': case 'B': case 'D': case 'F': return InternalError;
        case '6': case '7': case '8': return OperationalError;
        default: return DatabaseError;
        }
    case '3':
        switch (c1) {
        case '4': return OperationalError;
        case '8': case '9': case 'B': return InternalError;
        case 'D': case 'F': return ProgrammingError;
        default: return DatabaseError;
        }
    case '4':
        if (c1 == '0') return TransactionRollbackError;
        if (c1 == '2' || c1 == '4') return ProgrammingError;
        return DatabaseError;
    case '5':
        // Only "57014" is singled out within class 5. Every other '5' code maps to
        // `OperationalError`.
        if (std::strcmp(code, "57014") == 0) return QueryCanceledError;
        return OperationalError;
    case 'F': case 'P': case 'X': return InternalError;
    case 'H': return OperationalError;
    default: return DatabaseError;
    }
}

PyObject* exception_for_sqlstate(const char* code)
{
    if (sqlstate_errors) {
        // The lookup returns a borrowed class, or null for a code with no entry. The fallback
        // likewise returns a borrowed global, so callers never own the result.
        PyObject* cls = PyDict_GetItemString(sqlstate_errors, code);
        if (cls) return cls;
    }
    PyErr_Clear();
    return base_exception_for_sqlstate(code);
}

int sqlstate_errors_init(PyObject* module)
{
    // A second call returns at once, so the classes are created only once.
    if (sqlstate_errors) return 0;
    ref errors_mod = import_errors_module();
    ref dict = ref::steal(PyDict_New());
    if (!dict) return -1;
    // The module's attribute and the global share the same dict. The module takes its own
    // reference, and the global keeps the one released from `dict`.
    if (PyModule_AddObjectRef(module, "sqlstate_errors", dict.get()) < 0) return -1;
    sqlstate_errors = dict.release();

    static constexpr char prefix[] = "tolvar2.errors.";
    for (const auto& row : sqlstate_table) {
        char qualname[120];
        // `sizeof(prefix)` counts the terminator: 15 characters plus 1, so a name of up to 104
        // characters fits the 120-byte buffer.
        if (sizeof(prefix) + std::strlen(row.name) > sizeof(qualname)) {
            PyErr_SetString(PyExc_SystemError, "sqlstate_errors_init(): buffer too small");
            return -1;
        }
        std::snprintf(qualname, sizeof(qualname), "%s%s", prefix, row.name);
        // Each SQLSTATE class derives from the class its code maps to, and is named
        // "tolvar2.errors." followed by the row's name.
        ref cls = ref::steal(
            PyErr_NewException(qualname, base_exception_for_sqlstate(row.code), nullptr));
        if (!cls) return -1;
        // The dict stores the class under its code; `cls` drops its own reference at the end of
        // the iteration.
        if (PyDict_SetItemString(sqlstate_errors, row.code, cls.get()) < 0) return -1;
        if (errors_mod && PyModule_AddObjectRef(errors_mod.get(), row.name, cls.get()) < 0)
            return -1;
    }
    return 0;
}

PyObject* raise_with_cursor(PyObject* exc_class, cursorObject* curs, const char* msg)
{
    // Without a cursor, the message is decoded with no connection.
    ref text = ref::steal(conn_decode_message(curs ? curs->connection : nullptr, msg));
    if (!text) return nullptr;
    ref exc = ref::steal(PyObject_CallOneArg(exc_class, text.get()));
    if (!exc) return nullptr;
    // Only `Error` subclasses have a cursor slot. A class such as `Warning` is raised without one.
    if (curs && PyObject_TypeCheck(exc.get(), &errorType)) {
        auto* err = reinterpret_cast<errorObject*>(exc.get());
        // Borrow-then-release yields a new reference to the cursor, which the slot then owns.
        tv::set_slot(err->cursor, tv::ref::borrow(reinterpret_cast<PyObject*>(curs)).release());
    }
    PyErr_SetObject(exc_class, exc.get());
    return exc.get();  // the pending exception keeps it alive
}

void pq_raise(connectionObject* conn, cursorObject* curs, tv::pgresult_ptr* holder)
{
    if (!conn) {
        PyErr_SetString(DatabaseError, "tolvar went psychotic and raised a null error");
        return;
    }
    // The broken-connection check runs on every call. When it reports the connection broken,
    // `OperationalError` is the class unless a SQLSTATE chooses another.
    PyObject* exc_class = conn_broken_by_libpq(conn) ? OperationalError : nullptr;
    // With no holder given, the cursor's own result is the one reported and taken over.
    if (!holder && curs) holder = &curs->pgres;

    const char* err = nullptr;
    const char* code = nullptr;
    const PGresult* res = holder ? holder->get() : nullptr;
    // A result with a message is preferred. Otherwise the message comes from the connection.
    if (res && (err = PQresultErrorMessage(res)) != nullptr) {
        code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        // An empty message raises `DatabaseError` naming the result status. The result is not
        // moved into any exception.
        if (!*err) {
            PyErr_Format(DatabaseError, "error with status %s and no message from the libpq",
                         PQresStatus(PQresultStatus(res)));
            return;
        }
        // A SQLSTATE decides the class even on a broken connection. Without one, a broken
        // connection gives `OperationalError`, and otherwise `DatabaseError`.
        if (code) exc_class = exception_for_sqlstate(code);
        else if (!exc_class) exc_class = DatabaseError;
    } else {
        err = conn->pgconn ? PQerrorMessage(conn->pgconn) : nullptr;
        if (!err || !*err) {
            PyErr_Format(DatabaseError, "error with status %s and no message from the libpq",
                         conn_status_name(conn->pgconn ? PQstatus(conn->pgconn)
                                                       : CONNECTION_BAD));
            return;
        }
        if (!exc_class) exc_class = DatabaseError;
    }

    // The exception's message drops the severity; pgerror keeps it.
    const char* msg = err;
    // For example, "ERROR:  relation x does not exist" becomes "relation x does not exist". The
    // length test keeps a bare prefix with nothing after it unchanged.
    if (std::strlen(err) > 8 && (std::strncmp(err, "ERROR:  ", 8) == 0 ||
                                 std::strncmp(err, "FATAL:  ", 8) == 0 ||
                                 std::strncmp(err, "PANIC:  ", 8) == 0))
        msg = err + 8;

    ref pgerror = ref::steal(conn_decode_message(conn, err));
    // A decoding failure is printed and cleared, so the database error is still raised, with that
    // slot left null.
    if (!pgerror) PyErr_Print();
    ref pgcode = ref::steal(conn_decode_message(conn, code));
    if (!pgcode) PyErr_Print();

    PyObject* exc = raise_with_cursor(exc_class, curs, msg);
    // Only an `Error` instance receives the decoded text, the codec and the result. For any other
    // class, the result stays with its holder.
    if (exc && PyObject_TypeCheck(exc, &errorType)) {
        auto* e = reinterpret_cast<errorObject*>(exc);
        tv::set_slot(e->codec_decoder, Py_XNewRef(conn->codec_decoder));
        tv::set_slot(e->pgerror, pgerror.release());
        tv::set_slot(e->pgcode, pgcode.release());
        // Moving the result leaves the holder empty, so a cursor's result is now owned by the
        // exception and freed with it.
        e->pgres = holder ? std::move(*holder) : nullptr;
    }
}

void pq_complete_error(connectionObject* conn)
{
    // An exception raised on the way (a wait callback's, or a green
    // command's refusal) is the one to report: what libpq said afterwards
    // is only its consequence. The result is left alone: it may belong to
    // the command the refused one interrupted.
    const bool raised = PyErr_Occurred() != nullptr;
    // Taken over under the lock: another thread sharing the connection may
    // be running its own command, which replaces what a command left.
    tv::pgresult_ptr res;
    tv::released_text text;
    // Before the lock is ready, nothing is taken over, and the code below reports either the
    // pending exception or "unknown error".
    if (conn->lock_ready) {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        if (!raised) res = std::move(conn->pgres);
        text = std::move(conn->error_text);
    }
    // The pending exception stays as raised; the connection is only marked broken.
    if (raised) {
        conn_broken_by_libpq(conn);
        return;
    }
    debug_trace("pq_complete_error: pgconn = %p, pgres = %p, error = %s\n",
                static_cast<void*>(conn->pgconn), static_cast<void*>(res.get()),
                text ? text.get() : "(null)");
    // The taken-over result decides the class and message, and `pq_raise` moves it into the
    // exception.
    if (res) {
        pq_raise(conn, nullptr, &res);
        return;
    }
    // Saved text with no result becomes an `OperationalError`, and in every case here the
    // connection is marked broken.
    if (text) PyErr_SetString(OperationalError, text.get());
    else if (!PyErr_Occurred()) PyErr_SetString(OperationalError, "unknown error");
    conn_broken_by_libpq(conn);
}
