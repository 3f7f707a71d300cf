// The cursor type: construction, execution, named cursors and the small
// methods and attributes. Fetching lives in fetch.cpp.
#include "cursor/format.hpp"
#include "pq/pqpath.hpp"
#include "typecast/typecast.hpp"

#include <new>
#include <string>

using tv::ref;

namespace {

inline cursorObject* as_cursor(PyObject* o) { return reinterpret_cast<cursorObject*>(o); }

// Interned names, created on first use.
using tv::interned;
// Null until interned() first creates it. It is kept for the life of the module, so later calls
// reuse it.
PyObject* name_as_string = nullptr;
PyObject* name_close = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Result state

void curs_set_result(cursorObject* curs, tv::pgresult_ptr res, std::unique_ptr<tv::rowstore> rows)
{
    // The old result and row store are released as the new ones take their place.
    curs->pgres = std::move(res);
    // A row store is kept only alongside a result. For example, curs_set_result(curs, nullptr)
    // drops both.
    curs->rows = curs->pgres ? std::move(rows) : nullptr;
}

int64_t curs_result_rows(const cursorObject* curs)
{
    // The row store counts first, because rows read one at a time are not inside pgres.
    if (curs->rows) return curs->rows->size();
    // Without a result, the count is 0.
    return curs->pgres ? PQntuples(curs->pgres.get()) : 0;
}

void reset_result_state(cursorObject* curs)
{
    // These are the values of a cursor that has no result: no_tuples 1, rowcount -1 (unknown),
    // rownumber 0, with no description and no column casts.
    curs->no_tuples = 1;
    curs->rowcount = -1;
    curs->rownumber = 0;
    curs_clear_description(curs);
    tv::clear_slot(curs->column_casts);
}

// ---------------------------------------------------------------------------
// Precondition checks

int curs_check_connection(cursorObject* curs)
{
    if (curs->connection) return 0;
    PyErr_SetString(InterfaceError, "the cursor has no connection");
    return -1;
}

int curs_check_closed(cursorObject* curs)
{
    // The cursor counts as closed when its own flag is set or when its connection is in any state
    // other than open.
    if (!curs->closed && !(curs->connection && curs->connection->closed != conn_closed::open)) return 0;
    PyErr_SetString(InterfaceError, "cursor already closed");
    return -1;
}

int curs_check_busy(cursorObject* curs, const char* message)
{
    const connectionObject* conn = curs->connection;
    // Both a null async_cursor and None mean that no asynchronous query is underway.
    if (!conn || !conn->async_cursor || conn->async_cursor == Py_None) return 0;
    PyErr_SetString(ProgrammingError, message);
    return -1;
}

int curs_check_prepared(cursorObject* curs, const char* method)
{
    // Only the prepared status blocks the call. The method name goes into the message.
    if (!curs->connection || curs->connection->status != conn_status::prepared) return 0;
    PyErr_Format(ProgrammingError, "%s cannot be used with a prepared two-phase transaction",
                 method);
    return -1;
}

int curs_check_stale(cursorObject* curs)
{
    // Only a named cursor without hold can go stale. It does so once the connection's
    // transaction_mark no longer equals the value copied into the cursor by cursor_init.
    if (!curs->name || curs->withhold || !curs->connection ||
        curs->transaction_mark == curs->connection->transaction_mark)
        return 0;
    PyErr_SetString(ProgrammingError, "named cursor isn't valid anymore");
    return -1;
}

namespace {

constexpr char msg_busy[] = "the cursor is busy executing a statement";

}  // namespace

// curs_ stays null on failure, so ok() is false and the destructor does nothing. Converting blocks
// every kind of claim, while executing blocks only kind::statement. Other kinds nest, for example
// raising executing from 1 to 2.
result_claim::result_claim(cursorObject* curs, kind k) noexcept : curs_(nullptr)
{
    if (curs->converting > 0) {
        PyErr_SetString(ProgrammingError, "the cursor result cannot be replaced while one of "
                                          "its rows is being converted");
    } else if (curs->executing > 0 && k == kind::statement) {
        PyErr_SetString(ProgrammingError, msg_busy);
    } else {
        ++curs->executing;
        curs_ = curs;
    }
}

result_claim::~result_claim()
{
    // Each successful claim undoes exactly its own increment, so nested claims unwind correctly.
    if (curs_) --curs_->executing;
}

int curs_check_not_executing(cursorObject* curs)
{
    // This only tests the counter and never changes it, unlike result_claim.
    if (!curs->executing) return 0;
    PyErr_SetString(ProgrammingError, msg_busy);
    return -1;
}

// ---------------------------------------------------------------------------
// Execution

PyObject* query_to_bytes(cursorObject* curs, PyObject* query)
{
    // A missing query counts as empty.
    int truth = query ? PyObject_IsTrue(query) : 0;
    if (truth < 0) {
        // A failing truth test counts as true: the type checks below decide.
        PyErr_Clear();
        // With truth forced to 1, the bytes, str and Composable checks below produce the type
        // error instead.
        truth = 1;
    }
    if (!truth) {
        raise_with_cursor(ProgrammingError, curs, "can't execute an empty query");
        return nullptr;
    }
    // Bytes are sent as they are, returned as a new reference.
    if (PyBytes_Check(query)) return Py_NewRef(query);
    // str is encoded with the connection's client encoding.
    if (PyUnicode_Check(query)) return conn_encode_text(curs->connection, query);

    // The import runs only for objects that are neither bytes nor str. Repeated imports come from
    // sys.modules.
    ref sql = ref::steal(PyImport_ImportModule("tolvar2.sql"));
    if (!sql) return nullptr;
    ref composable = ref::steal(PyObject_GetAttrString(sql.get(), "Composable"));
    if (!composable) return nullptr;
    const int is_composable = PyObject_IsInstance(query, composable.get());
    if (is_composable < 0) return nullptr;
    if (!is_composable) {
        PyErr_Format(PyExc_TypeError,
                     "argument 1 must be a string or unicode object: got %s instead",
                     Py_TYPE(query)->tp_name);
        return nullptr;
    }
    // Creates the "as_string" name on first use only.
    if (!interned(name_as_string, "as_string")) return nullptr;
    // as_string() receives the connection as its context, or None when the cursor has none.
    PyObject* context =
        curs->connection ? reinterpret_cast<PyObject*>(curs->connection) : Py_None;
    ref text = ref::steal(PyObject_CallMethodOneArg(query, name_as_string, context));
    if (!text) return nullptr;
    // Ownership of the bytes returned by as_string() passes to the caller.
    if (PyBytes_Check(text.get())) return text.release();
    if (PyUnicode_Check(text.get())) return conn_encode_text(curs->connection, text.get());
    PyErr_Format(PyExc_TypeError, "as_string() should return a string: got %s instead",
                 Py_TYPE(text.get())->tp_name);
    return nullptr;
}

namespace {

// Merge the arguments into the query: the single place where the query
// formatter plugs in. Returns the text to send as a new reference.
PyObject* curs_merge_vars(cursorObject* curs, PyObject* query, PyObject* vars)
{
    return curs_bind_vars(curs, query, vars);
}

}  // namespace

int query_check_no_nul(PyObject* bytes)
{
    // libpq takes the statement as a C string: a NUL byte would silently cut it.
    const char* data = PyBytes_AS_STRING(bytes);
    const Py_ssize_t size = PyBytes_GET_SIZE(bytes);
    // The whole length is scanned, because a bytes object can hold NULs before its end.
    if (!std::memchr(data, '\0', static_cast<size_t>(size))) return 0;
    PyErr_SetString(PyExc_ValueError, "A query cannot contain NUL (0x00) characters.");
    return -1;
}

int curs_execute(cursorObject* curs, PyObject* query, PyObject* vars, int async, int no_result)
{
    // Held from here: the query's conversion and the arguments' adaptation
    // run Python code already.
    result_claim claim(curs);
    // Fails if a row is being converted or a statement is already executing.
    if (!claim.ok()) return -1;
    ref q = ref::steal(query_to_bytes(curs, query));
    if (!q) return -1;

    // From here on, a failure leaves the cursor with no result and with query set to None.
    curs_set_result(curs, nullptr);
    tv::clear_slot(curs->query);

    // Checked once merged: an adapter's literal can bring a NUL as well as
    // the query text can, and either would cut the statement short.
    ref fq = ref::steal(curs_merge_vars(curs, q.get(), vars));
    if (!fq || query_check_no_nul(fq.get()) < 0) return -1;

    // An unnamed cursor sends the merged text itself.
    if (!curs->name) {
        tv::set_slot(curs->query, fq.release());
    } else {
        const char* scroll;
        // -1 means unspecified and adds no keyword. For example, scrollable 1 with withhold 0 and
        // quoted name q gives "DECLARE q SCROLL CURSOR WITHOUT HOLD FOR <query>".
        switch (curs->scrollable) {
        case -1: scroll = ""; break;
        case 0: scroll = "NO SCROLL "; break;
        case 1: scroll = "SCROLL "; break;
        default:
            PyErr_SetString(InternalError, "unexpected scrollable value");
            return -1;
        }
        // %s in PyBytes_FromFormat stops at a NUL, which the check above rules out, so the whole
        // query is embedded.
        PyObject* declare = PyBytes_FromFormat("DECLARE %s %sCURSOR %s HOLD FOR %s",
                                               curs->quoted_name.get(), scroll,
                                               curs->withhold ? "WITH" : "WITHOUT",
                                               PyBytes_AS_STRING(fq.get()));
        if (!declare) return -1;
        tv::set_slot(curs->query, declare);
    }

    // Our own reference: code run during the execution may replace `query`.
    ref sent = ref::borrow(curs->query);
    debug_trace("curs_execute: executing query: %s\n", PyBytes_AS_STRING(sent.get()));
    // The async flag is passed through unchanged. Any negative result from pq_execute becomes -1.
    return pq_execute(curs, PyBytes_AS_STRING(sent.get()), async, no_result, 0) < 0 ? -1 : 0;
}

namespace {

// ---------------------------------------------------------------------------
// Methods

// The arguments of execute(query, vars=None), taken from the vector call
// without the tuple and dict a keyword-taking method would be given: 0, or
// -1 with TypeError.
int parse_execute_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject*& query, PyObject*& vars)
{
    // The order of the names matches the slots: index 0 is query and index 1 is vars.
    static const char* const names[] = {"query", "vars"};
    if (nargs > 2) {
        // The count in the message includes keyword arguments as well as positional ones.
        PyErr_Format(PyExc_TypeError, "execute() takes at most 2 arguments (%zd given)",
                     nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
        return -1;
    }
    // Positional values fill the slots first.
    PyObject* slots[2] = {nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr};
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int i = 0;
        // A keyword must be a str equal to one of the two names, otherwise i reaches 2.
        while (i < 2 && !(PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0))
            ++i;
        if (i == 2) {
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for execute()",
                         key);
            return -1;
        }
        // A slot already filled by position, or by an earlier duplicate keyword, is an error.
        if (slots[i]) {
            PyErr_Format(PyExc_TypeError,
                         "argument for execute() given by name ('%s') and position (%d)",
                         names[i], i + 1);
            return -1;
        }
        // In a vector call, the keyword values follow the positional ones in args, in the same
        // order as kwnames.
        slots[i] = args[nargs + k];
    }
    if (!slots[0]) {
        PyErr_SetString(PyExc_TypeError, "execute() missing required argument 'query' (pos 1)");
        return -1;
    }
    query = slots[0];
    vars = slots[1];
    return 0;
}

PyObject* curs_execute_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames)
{
    PyObject* query = nullptr;
    PyObject* vars = nullptr;
    if (parse_execute_args(args, nargs, kwnames, query, vars) < 0) return nullptr;
    cursorObject* curs = as_cursor(self);

    // The connection is needed by every check below, named or not.
    if (curs_check_connection(curs) < 0) return nullptr;
    // A named cursor can execute only once: after the first call curs->query is set.
    if (curs->name) {
        if (curs->query) {
            raise_with_cursor(ProgrammingError, curs,
                              "can't call .execute() on named cursors more than once");
            return nullptr;
        }
        // Under autocommit, a named cursor is allowed only WITH HOLD.
        if (curs->connection->autocommit && !curs->withhold) {
            raise_with_cursor(ProgrammingError, curs,
                              "can't use a named cursor outside of transactions");
            return nullptr;
        }
        if (curs_check_stale(curs) < 0) return nullptr;
    }
    if (curs_check_closed(curs) < 0) return nullptr;
    if (curs_check_busy(curs, "execute cannot be used while an asynchronous query is underway") <
        0)
        return nullptr;
    if (curs_check_prepared(curs, "execute") < 0) return nullptr;

    // The connection's async flag decides whether curs_execute waits for the result.
    if (curs_execute(curs, query, vars, static_cast<int>(curs->connection->async), 0) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// "SELECT * FROM name(...)" for callproc; fills `out` or raises.
int build_call(cursorObject* curs, const char* procname, Py_ssize_t procname_len,
               PyObject* keys, Py_ssize_t nargs, std::string& out)
{
    try {
        out.assign("SELECT * FROM ");
        // procname is appended verbatim, not quoted as an identifier.
        out.append(procname, static_cast<size_t>(procname_len));
        out.push_back('(');
        // A dict with keys a and b gives "SELECT * FROM f(qa:=%s,qb:=%s)", where qa and qb are the
        // quoted names. Two positional values give "f(%s,%s)".
        if (keys) {
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                tv::pqmem_ptr ident(conn_quote_identifier(
                    curs->connection, PyList_GET_ITEM(keys, i), "An argument name"));
                if (!ident) return -1;
                out.append(ident.get());
                out.append(":=%s,");
            }
        } else {
            for (Py_ssize_t i = 0; i < nargs; ++i) out.append("%s,");
        }
        // Turns the last trailing comma into the closing parenthesis. With no arguments, "(" gets
        // ")" to make "f()".
        if (nargs > 0) out.back() = ')';
        else out.push_back(')');
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

PyObject* curs_callproc(PyObject* self, PyObject* args)
{
    PyObject* procname = nullptr;
    PyObject* parameters = Py_None;
    // parameters defaults to None, meaning no arguments.
    if (!PyArg_ParseTuple(args, "O|O", &procname, &parameters)) return nullptr;
    cursorObject* curs = as_cursor(self);
    if (!PyUnicode_Check(procname) && !PyBytes_Check(procname)) {
        PyErr_Format(PyExc_TypeError, "callproc() argument 1 must be str or bytes, not %s",
                     Py_TYPE(procname)->tp_name);
        return nullptr;
    }

    if (curs_check_connection(curs) < 0 || curs_check_closed(curs) < 0) return nullptr;
    if (curs_check_busy(curs, "callproc cannot be used while an asynchronous query is underway") <
        0)
        return nullptr;
    if (curs_check_prepared(curs, "callproc") < 0) return nullptr;
    if (curs->name) {
        raise_with_cursor(ProgrammingError, curs, "can't call .callproc() on named cursors");
        return nullptr;
    }

    Py_ssize_t nargs = 0;
    if (parameters != Py_None) {
        // Any object with a length is accepted here.
        nargs = PyObject_Length(parameters);
        if (nargs < 0) return nullptr;
    }

    // Only a non-empty dict is treated by name. An empty dict has nargs 0 and gives "f()".
    const bool mapping = nargs > 0 && PyDict_Check(parameters);
    ref keys, arguments;
    if (mapping) {
        keys = ref::steal(PyDict_Keys(parameters));
        if (!keys) return nullptr;
        arguments = ref::steal(PyDict_Values(parameters));
        if (!arguments) return nullptr;
        // The dict may have changed size while we asked for its length.
        nargs = PyList_GET_SIZE(keys.get());
    } else {
        // A sequence is passed on as the vars that fill the %s placeholders.
        arguments = ref::borrow(parameters);
    }

    // SQL text: by the client encoding, as the rest of the statement.
    ref name = ref::steal(conn_sql_bytes(curs->connection, procname, "A procedure name"));
    if (!name) return nullptr;
    std::string sql;
    if (build_call(curs, PyBytes_AS_STRING(name.get()), PyBytes_GET_SIZE(name.get()), keys.get(),
                   nargs, sql) < 0)
        return nullptr;
    ref statement = ref::steal(
        PyBytes_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
    if (!statement) return nullptr;

    // curs_execute's merge fills the placeholders from arguments.
    if (curs_execute(curs, statement.get(), arguments.get(),
                     static_cast<int>(curs->connection->async), 0) < 0)
        return nullptr;
    // For a dict the result is None. Otherwise the parameters object itself is returned, which is
    // None when no parameters were given.
    if (mapping) Py_RETURN_NONE;
    return Py_NewRef(parameters);
}

// The server side of close() for a named cursor: 0, or -1 with an exception.
// The caller holds the result claim.
int close_named(cursorObject* curs)
{
    connectionObject* conn = curs->connection;
    // Without a connection or libpq handle, there is nothing to close on the server.
    if (!conn || !conn->pgconn) return 0;
    const PGTransactionStatusType ts = PQtransactionStatus(conn->pgconn);
    // In a failed or unknown transaction the server cursor is gone or unreachable.
    if (ts == PQTRANS_INERROR || ts == PQTRANS_UNKNOWN) return 0;

    // Applies only to a cursor that never executed, and only on servers whose version number is at
    // least 80200.
    if (!curs->query && conn->server_version >= 80200) {
        // Never executed: the name may not exist on the server at all.
        // By the client encoding, as the name was quoted; a name given as
        // bytes that are not UTF-8 goes as it is.
        ref name = ref::steal(PyUnicode_FromString(curs->name.get()));
        if (!name) PyErr_Clear();
        ref encoded = ref::steal(name ? conn_sql_bytes(conn, name.get(), "A cursor name")
                                      : PyBytes_FromString(curs->name.get()));
        if (!encoded) return -1;
        tv::plain_buffer literal(escape_string_literal(conn, PyBytes_AS_STRING(encoded.get()), -1,
                                                    nullptr, nullptr));
        if (!literal) return -1;
        ref sql = ref::steal(PyBytes_FromFormat(
            "SELECT 1 FROM pg_catalog.pg_cursors where name = %s", literal.get()));
        if (!sql) return -1;
        // The final argument of 1 is passed for this internal query. rowcount then tells whether
        // the server has a cursor by that name.
        if (pq_execute(curs, PyBytes_AS_STRING(sql.get()), 0, 0, 1) < 0) return -1;
        // rowcount 0 means there is no such server cursor, so nothing is closed.
        if (curs->rowcount == 0) return 0;
    }
    // A stale cursor raises here rather than sending CLOSE.
    if (curs_check_stale(curs) < 0) return -1;
    ref sql = ref::steal(PyBytes_FromFormat("CLOSE %s", curs->quoted_name.get()));
    if (!sql) return -1;
    return pq_execute(curs, PyBytes_AS_STRING(sql.get()), 0, 0, 1) < 0 ? -1 : 0;
}

PyObject* curs_close(PyObject* self, PyObject*)
{
    cursorObject* curs = as_cursor(self);
    // Closing an already closed cursor is a no-op that returns None.
    if (curs->closed) Py_RETURN_NONE;
    // The claim stops any statement from replacing the result while close runs its own queries.
    result_claim claim(curs);
    if (!claim.ok()) return nullptr;
    if (curs->name) {
        if (curs_check_busy(curs,
                            "close_named cannot be used while an asynchronous query is underway") <
            0)
            return nullptr;
        if (close_named(curs) < 0) return nullptr;
    }
    // The result and the row store are dropped before the cursor is marked closed.
    curs_set_result(curs, nullptr);
    curs->closed = 1;
    debug_trace("curs_close: cursor at %p closed\n", static_cast<void*>(curs));
    Py_RETURN_NONE;
}

PyObject* curs_nextset(PyObject* self, PyObject*)
{
    cursorObject* curs = as_cursor(self);
    if (curs_check_connection(curs) < 0 || curs_check_closed(curs) < 0) return nullptr;
    // After the checks, this always raises.
    PyErr_SetString(NotSupportedError, "not supported by PostgreSQL");
    return nullptr;
}

PyObject* curs_setinputsizes(PyObject* self, PyObject* args)
{
    PyObject* sizes = nullptr;
    if (!PyArg_ParseTuple(args, "O", &sizes)) return nullptr;
    cursorObject* curs = as_cursor(self);
    if (curs_check_connection(curs) < 0 || curs_check_closed(curs) < 0) return nullptr;
    // Beyond the state checks, the sizes are ignored.
    Py_RETURN_NONE;
}

PyObject* curs_setoutputsize(PyObject* self, PyObject* args)
{
    long size = 0, column = 0;
    if (!PyArg_ParseTuple(args, "l|l", &size, &column)) return nullptr;
    cursorObject* curs = as_cursor(self);
    if (curs_check_connection(curs) < 0 || curs_check_closed(curs) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* curs_enter(PyObject* self, PyObject*)
{
    // Returns the cursor itself as a new reference.
    return Py_NewRef(self);
}

PyObject* curs_exit(PyObject* self, PyObject*)
{
    // Through the attribute, so that a subclass's close() runs.
    if (!interned(name_close, "close")) return nullptr;
    // The value returned by close() is discarded.
    ref rv = ref::steal(PyObject_CallMethodNoArgs(self, name_close));
    if (!rv) return nullptr;
    Py_RETURN_NONE;
}

PyObject* curs_cast(PyObject* self, PyObject* args)
{
    PyObject* oid = nullptr;
    PyObject* s = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &oid, &s)) return nullptr;
    // Our own reference: the call may change the registries it came from.
    ref caster = ref::borrow(curs_get_cast(as_cursor(self), oid));
    return PyObject_CallFunctionObjArgs(caster.get(), s, self, nullptr);
}

// ---------------------------------------------------------------------------
// Computed attributes

PyObject* curs_get_closed(PyObject* self, void*)
{
    const cursorObject* curs = as_cursor(self);
    // Mirrors curs_check_closed: the cursor reads as closed when the connection is not open.
    return PyBool_FromLong(curs->closed || (curs->connection && curs->connection->closed != conn_closed::open));
}

PyObject* curs_get_withhold(PyObject* self, void*)
{
    return PyBool_FromLong(as_cursor(self)->withhold);
}

int curs_set_withhold(PyObject* self, PyObject* value, void*)
{
    cursorObject* curs = as_cursor(self);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete the withhold attribute");
        return -1;
    }
    // On an unnamed cursor only the False object itself is allowed. For example, 0 is refused
    // there, even though it is falsy.
    if (!curs->name && value != Py_False) {
        PyErr_SetString(ProgrammingError, "trying to set .withhold on unnamed cursor");
        return -1;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    // Any truthy value is stored as 1.
    curs->withhold = truth ? 1u : 0u;
    return 0;
}

PyObject* curs_get_scrollable(PyObject* self, void*)
{
    // Maps the stored -1, 0 or 1 to None, False or True.
    switch (as_cursor(self)->scrollable) {
    case -1: Py_RETURN_NONE;
    case 0: Py_RETURN_FALSE;
    case 1: Py_RETURN_TRUE;
    default:
        PyErr_SetString(InternalError, "unexpected scrollable value");
        return nullptr;
    }
}

int curs_set_scrollable(PyObject* self, PyObject* value, void*)
{
    cursorObject* curs = as_cursor(self);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete the scrollable attribute");
        return -1;
    }
    // None resets to unspecified, and is allowed on unnamed cursors too.
    if (value == Py_None) {
        curs->scrollable = -1;
        return 0;
    }
    if (!curs->name) {
        PyErr_SetString(ProgrammingError, "trying to set .scrollable on unnamed cursor");
        return -1;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    // Any truthy value is stored as 1 and any falsy one as 0.
    curs->scrollable = truth ? 1 : 0;
    return 0;
}

PyObject* curs_get_name(PyObject* self, void*)
{
    const cursorObject* curs = as_cursor(self);
    if (!curs->name) Py_RETURN_NONE;
    // The stored name holds the UTF-8 bytes made by cursor_init, decoded back to str here.
    return PyUnicode_FromString(curs->name.get());
}

PyObject* curs_get_description(PyObject* self, void*)
{
    PyObject* description = curs_description(as_cursor(self));
    // The description is returned as a new reference. Null passes on the error.
    return description ? Py_NewRef(description) : nullptr;
}

PyObject* curs_get_pgresult_ptr(PyObject* self, void*)
{
    cursorObject* curs = as_cursor(self);
    if (!curs->pgres) Py_RETURN_NONE;
    // Rows read one at a time are not in the result: whoever asks for the
    // result itself gets one that holds them, made now (the row store stays
    // what the cursor reads). Not while the result is being read or
    // replaced: the current one may be in use.
    if (curs->rows && curs->converting == 0 && curs->executing == 0 &&
        PQntuples(curs->pgres.get()) == 0) {
        // The copy takes the attributes, events and notice hooks but no tuples. The rows are then
        // copied into it.
        tv::pgresult_ptr full(PQcopyResult(
            curs->pgres.get(), PG_COPYRES_ATTRS | PG_COPYRES_EVENTS | PG_COPYRES_NOTICEHOOKS));
        if (!full || !curs->rows->copy_into(full.get())) return PyErr_NoMemory();
        // Once replaced, pgres holds its rows, so a later call returns the same result unless it
        // had none.
        curs->pgres = std::move(full);
    }
    // The address is valid only as long as the cursor keeps this result.
    return PyLong_FromVoidPtr(curs->pgres.get());
}

// ---------------------------------------------------------------------------
// Object life cycle

PyObject* cursor_new(PyTypeObject* type, PyObject*, PyObject*)
{
    // The memory comes from tp_alloc rather than new, so the C++ members below must be constructed
    // in place. cursor_dealloc destroys them.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    cursorObject* curs = as_cursor(self);
    tv::construct_field(curs->pgres);
    tv::construct_field(curs->rows);
    tv::construct_field(curs->name);
    tv::construct_field(curs->quoted_name);
    tv::construct_field(curs->columns);
    return self;
}

PyObject* cursor_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<cursor object at %p; closed: %d>", static_cast<void*>(self),
                                as_cursor(self)->closed ? 1 : 0);
}

int cursor_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"conn", "name", nullptr};
    PyObject* conn_obj = nullptr;
    PyObject* name = nullptr;
    // conn must be an instance of connectionType.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O", const_cast<char**>(kwlist),
                                     &connectionType, &conn_obj, &name))
        return -1;
    cursorObject* curs = as_cursor(self);
    auto* conn = reinterpret_cast<connectionObject*>(conn_obj);

    // Everything that can fail comes first, so a failure leaves the record as it was.
    tv::record_text new_name;
    tv::pqmem_ptr new_quoted;
    if (name && name != Py_None) {
        ref bytes = ref::steal(as_utf8_bytes(Py_NewRef(name)));
        if (!bytes) return -1;
        const char* data = PyBytes_AS_STRING(bytes.get());
        const Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
        // The name is kept as a C string: a NUL would silently shorten it.
        if (std::memchr(data, '\0', static_cast<size_t>(size))) {
            PyErr_SetString(PyExc_ValueError,
                            "A cursor name cannot contain NUL (0x00) characters.");
            return -1;
        }
        // The name is kept as UTF-8 for the name attribute and for the pg_cursors lookup in
        // close_named.
        new_name = tv::record_text_copy(data, size);
        if (!new_name) return -1;
        // The server reads the name by the client encoding.
        new_quoted.reset(conn_quote_identifier(conn, name, "A cursor name"));
        if (!new_quoted) return -1;
    }
    // datetime.timezone becomes the default tzinfo_factory.
    ref datetime = ref::steal(PyImport_ImportModule("datetime"));
    if (!datetime) return -1;
    ref timezone = ref::steal(PyObject_GetAttrString(datetime.get(), "timezone"));
    if (!timezone) return -1;

    // Assigned only after every step that can fail has succeeded. Calling init again replaces the
    // previous values.
    curs->name = std::move(new_name);
    curs->quoted_name = std::move(new_quoted);
    tv::set_slot(curs->connection, Py_NewRef(conn_obj));
    // curs_check_stale compares this copy with the connection's mark.
    curs->transaction_mark = conn->transaction_mark;
    curs->no_tuples = 1;
    curs->arraysize = 1;
    // Defaults: arraysize 1, itersize 2000, rowcount -1 (unknown).
    curs->itersize = 2000;
    curs->rowcount = -1;
    curs->lastrowid = 0;
    tv::set_slot(curs->row_factory, Py_NewRef(Py_None));
    tv::set_slot(curs->tzinfo_factory, timezone.release());
    debug_trace("cursor_init: new cursor at %p: name = %s\n", static_cast<void*>(curs),
                curs->name ? curs->name.get() : "(null)");
    return 0;
}

int cursor_traverse(PyObject* self, visitproc visit, void* arg)
{
    cursorObject* curs = as_cursor(self);
    // Every PyObject field that cursor_clear drops is visited, so reference cycles through the
    // cursor can be collected.
    Py_VISIT(reinterpret_cast<PyObject*>(curs->connection));
    Py_VISIT(curs->description);
    Py_VISIT(curs->statusmessage);
    Py_VISIT(curs->column_casts);
    Py_VISIT(curs->typecaster);
    // The lent COPY file is included, so a cycle through it can be collected.
    Py_VISIT(curs->copy_file);
    Py_VISIT(curs->row_factory);
    Py_VISIT(curs->tzinfo_factory);
    Py_VISIT(curs->query);
    Py_VISIT(curs->string_types);
    Py_VISIT(curs->binary_types);
    return 0;
}

int cursor_clear(PyObject* self)
{
    cursorObject* curs = as_cursor(self);
    tv::clear_slot(curs->connection);
    // Drops the description through its own helper rather than clear_slot.
    curs_clear_description(curs);
    tv::clear_slot(curs->statusmessage);
    tv::clear_slot(curs->column_casts);
    tv::clear_slot(curs->typecaster);
    tv::clear_slot(curs->copy_file);
    tv::clear_slot(curs->row_factory);
    tv::clear_slot(curs->tzinfo_factory);
    tv::clear_slot(curs->query);
    tv::clear_slot(curs->string_types);
    tv::clear_slot(curs->binary_types);
    return 0;
}

void cursor_dealloc(PyObject* self)
{
    cursorObject* curs = as_cursor(self);
    // Untracked first, so the collector never visits a half-cleared cursor.
    PyObject_GC_UnTrack(self);
    if (curs->weakreflist) PyObject_ClearWeakRefs(self);
    cursor_clear(self);
    // The C++ members are destroyed after the Python references are cleared. They pair with the
    // construct_field calls in cursor_new.
    tv::destroy_field(curs->name);
    tv::destroy_field(curs->quoted_name);
    tv::destroy_field(curs->rows);
    tv::destroy_field(curs->pgres);
    tv::destroy_field(curs->columns);
    debug_trace("cursor_dealloc: deleted cursor object at %p\n", static_cast<void*>(self));
    // Frees the object through its type, which may be a subclass.
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Tables

PyMethodDef cursor_methods[] = {
    {"close", curs_close, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "close() -- Close the cursor."},
    {"execute", TV_METH(curs_execute_method), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, /, query, vars=None)\n--\n\n"
     "execute(query, vars=None) -- Execute query with bound vars."},
    {"executemany", TV_METH(curs_executemany), METH_VARARGS | METH_KEYWORDS,
     curs_executemany_doc},
    {"_pipeline", TV_METH(curs_pipeline), METH_VARARGS | METH_KEYWORDS, curs_pipeline_doc},
    {"callproc", curs_callproc, METH_VARARGS,
     "callproc($self, procname, parameters=None, /)\n--\n\n"
     "callproc(procname, parameters=None) -- Execute stored procedure."},
    {"fetchone", curs_fetchone, METH_NOARGS, curs_fetchone_doc},
    {"fetchmany", TV_METH(curs_fetchmany), METH_VARARGS | METH_KEYWORDS, curs_fetchmany_doc},
    {"fetchall", curs_fetchall, METH_NOARGS, curs_fetchall_doc},
    {"scroll", TV_METH(curs_scroll), METH_VARARGS | METH_KEYWORDS, curs_scroll_doc},
    {"nextset", curs_nextset, METH_NOARGS,
     "nextset($self, /)\n--\n\n"
     "nextset() -- Skip to next set of data.\n\n"
     "This method is not supported (PostgreSQL does not have multiple data \n"
     "sets) and will raise a NotSupportedError exception."},
    {"setinputsizes", curs_setinputsizes, METH_VARARGS,
     "setinputsizes($self, sizes, /)\n--\n\n"
     "setinputsizes(sizes) -- Set memory areas before execute.\n\n"
     "This method currently does nothing but it is safe to call it."},
    {"setoutputsize", curs_setoutputsize, METH_VARARGS,
     "setoutputsize($self, size, column=0, /)\n--\n\n"
     "setoutputsize(size, column=None) -- Set column buffer size.\n\n"
     "This method currently does nothing but it is safe to call it."},
    {"__enter__", curs_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n__enter__ -> self"},
    {"__exit__", curs_exit, METH_VARARGS,
     "__exit__($self, /, *args)\n--\n\n__exit__ -- close the cursor"},
    {"cast", curs_cast, METH_VARARGS,
     "cast($self, oid, s, /)\n--\n\n"
     "cast(oid, s) -> value\n\n"
     "Convert the string s to a Python object according to its oid.\n\n"
     "Look for a typecaster first in the cursor, then in its connection, "
     "then in the global register. If no suitable typecaster is found, "
     "leave the value as a string."},
    {"mogrify", TV_METH(curs_mogrify), METH_VARARGS | METH_KEYWORDS, curs_mogrify_doc},
    {"copy_from", TV_METH(curs_copy_from), METH_VARARGS | METH_KEYWORDS, curs_copy_from_doc},
    {"copy_to", TV_METH(curs_copy_to), METH_VARARGS | METH_KEYWORDS, curs_copy_to_doc},
    {"copy_expert", TV_METH(curs_copy_expert), METH_VARARGS | METH_KEYWORDS,
     curs_copy_expert_doc},
    {"_copy_read", curs_copy_read, METH_NOARGS, curs_copy_read_doc},
    {"_copy_write", curs_copy_write, METH_O, curs_copy_write_doc},
    {"_copy_end", curs_copy_end, METH_VARARGS, curs_copy_end_doc},
    {nullptr, nullptr, 0, nullptr},
};

// arraysize and itersize are writable. rowcount, lastrowid, rownumber, _async_copy and the
// connection, status message and query are read-only.
PyMemberDef cursor_members[] = {
    {"rowcount", T_LONGLONG, offsetof(cursorObject, rowcount), READONLY,
     "Number of rows read from the backend in the last command."},
    {"arraysize", T_LONGLONG, offsetof(cursorObject, arraysize), 0,
     "Number of records `fetchmany()` must fetch if not explicitly specified."},
    {"itersize", T_LONGLONG, offsetof(cursorObject, itersize), 0,
     "Number of records ``iter(cur)`` must fetch per network roundtrip."},
    {"lastrowid", T_UINT, offsetof(cursorObject, lastrowid), READONLY,
     "The ``oid`` of the last row inserted by the cursor."},
    {"rownumber", T_LONGLONG, offsetof(cursorObject, rownumber), READONLY,
     "The current row position."},
    {"_async_copy", T_INT, offsetof(cursorObject, async_copy), READONLY,
     "Private: the COPY an asynchronous connection runs step by step on this\n"
     "cursor: 0 none, 1 TO STDOUT, 2 FROM STDIN, 3 ending."},
    {"connection", T_OBJECT, offsetof(cursorObject, connection), READONLY,
     "The connection where the cursor comes from."},
    {"statusmessage", T_OBJECT, offsetof(cursorObject, statusmessage), READONLY,
     "The return message of the last command."},
    {"query", T_OBJECT, offsetof(cursorObject, query), READONLY,
     "The last query text sent to the backend."},
    {"row_factory", T_OBJECT, offsetof(cursorObject, row_factory), 0, nullptr},
    {"tzinfo_factory", T_OBJECT, offsetof(cursorObject, tzinfo_factory), 0, nullptr},
    {"typecaster", T_OBJECT, offsetof(cursorObject, typecaster), READONLY, nullptr},
    {"string_types", T_OBJECT, offsetof(cursorObject, string_types), 0, nullptr},
    {"binary_types", T_OBJECT, offsetof(cursorObject, binary_types), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// withhold and scrollable have setters that check for a name. The other entries are read-only.
PyGetSetDef cursor_getsets[] = {
    {"closed", curs_get_closed, nullptr, "True if cursor is closed, False if cursor is open",
     nullptr},
    {"description", curs_get_description, nullptr,
     "Cursor description as defined in DBAPI-2.0.", nullptr},
    {"name", curs_get_name, nullptr, nullptr, nullptr},
    {"withhold", curs_get_withhold, curs_set_withhold, "Set or return cursor use of WITH HOLD",
     nullptr},
    {"scrollable", curs_get_scrollable, curs_set_scrollable,
     "Set or return cursor use of SCROLL", nullptr},
    {"pgresult_ptr", curs_get_pgresult_ptr, nullptr,
     "pgresult_ptr -- Get the PGresult structure pointer.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Py_TPFLAGS_BASETYPE allows subclassing, which is why __exit__ calls close() through the
// attribute. Py_TPFLAGS_HAVE_GC pairs with tp_traverse and tp_clear.
PyTypeObject cursorType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2.extensions.cursor",
    .tp_basicsize = sizeof(cursorObject),
    .tp_dealloc = cursor_dealloc,
    .tp_repr = cursor_repr,
    .tp_str = cursor_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "cursor(conn, name=None)\n--\n\nA database cursor.",
    .tp_traverse = cursor_traverse,
    .tp_clear = cursor_clear,
    .tp_weaklistoffset = offsetof(cursorObject, weakreflist),
    .tp_iter = curs_iter,
    .tp_iternext = curs_iternext,
    .tp_methods = cursor_methods,
    .tp_members = cursor_members,
    .tp_getset = cursor_getsets,
    .tp_init = cursor_init,
    .tp_new = cursor_new,
};
