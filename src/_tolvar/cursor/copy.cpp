// The cursor's COPY methods: copy_from, copy_to and copy_expert build or
// take the statement, lend the file to the transfer loops (pq/copy.cpp)
// through copy_file for the length of the call, and run the statement.
#include "pq/pqpath.hpp"

#include <new>
#include <string>

using tv::ref;

namespace {

inline cursorObject* as_cursor(PyObject* o) { return reinterpret_cast<cursorObject*>(o); }

// Bytes asked of file.read() per chunk when no size is given; copy_to passes 0 to copy_run
// instead, since it never reads.
constexpr Py_ssize_t default_size = 8192;

// The checks shared by the three methods, in this order.
int copy_check(cursorObject* curs, const char* method)
{
    // The connection check must come first, because conn_check_not_async dereferences
    // curs->connection and would crash on a cursor without one.
    if (curs_check_connection(curs) < 0 || curs_check_closed(curs) < 0) return -1;
    // An asynchronous connection is refused here, so the blocking transfer below never runs on
    // one.
    if (!conn_check_not_async(curs->connection, method)) return -1;
    // Returns 0, or -1 with the check's exception set.
    return curs_check_prepared(curs, method);
}

// read(0) gives b"", which is the end of the file: the COPY would load
// nothing and report success.
int check_size(Py_ssize_t size)
{
    // Only zero is refused here. A size of 8192, or any other nonzero value, passes unchanged to
    // curs->copysize.
    if (size != 0) return 0;
    PyErr_SetString(PyExc_ValueError, "size must not be 0: read(0) returns no data");
    return -1;
}

// The column list of a COPY statement: empty for None (or no names at
// all), else "(" the quoted names separated by "," ")". 0, or -1 with an
// exception set.
int quoted_column_list(cursorObject* curs, PyObject* columns, std::string& out)
{
    // Starts empty, so the caller can test emptiness to learn whether any name was added.
    out.clear();
    // nullptr means the optional argument was not passed at all. None is the explicit way to ask
    // for no column list.
    if (!columns || columns == Py_None) return 0;
    // Any iterable is accepted. A non-iterable makes PyObject_GetIter raise TypeError.
    ref it = ref::steal(PyObject_GetIter(columns));
    if (!it) return -1;
    try {
        // PyIter_Next returns null both when the iterator is exhausted and when it fails, which is
        // why the error check after the loop is needed.
        while (ref item = ref::steal(PyIter_Next(it.get()))) {
            tv::pqmem_ptr ident(
                conn_quote_identifier(curs->connection, item.get(), "A column name"));
            if (!ident) return -1;
            // The first name opens the list and every later one is preceded by a comma. For
            // example, two names with quoted forms x and y build "(x", then "(x,y", and the
            // closing parenthesis below makes "(x,y)".
            out.push_back(out.empty() ? '(' : ',');
            out.append(ident.get());
        }
        // This tells a failing iterator apart from an exhausted one.
        if (PyErr_Occurred()) return -1;
        // An empty iterable adds nothing, so the statement then carries no column list, the same
        // as with None.
        if (!out.empty()) out.push_back(')');
    } catch (const std::bad_alloc&) {
        // A std::string allocation failure becomes MemoryError. The refs still release the
        // iterator and the item on the way out.
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// A string literal of the statement, by the client encoding; `fallback`
// (ASCII) when `text` was not given.
char* quoted_literal(connectionObject* conn, PyObject* text, const char* fallback,
                     const char* what)
{
    // The fallback is passed as a C string. Only a text that was actually given goes through the
    // client encoding.
    if (!text) return escape_string_literal(conn, fallback, -1, nullptr, nullptr);
    ref bytes = ref::steal(conn_sql_bytes(conn, text, what));
    if (!bytes) return nullptr;
    // The explicit size is passed, so the whole encoded text is escaped rather than stopping at
    // the first NUL.
    return escape_string_literal(conn, PyBytes_AS_STRING(bytes.get()),
                                 PyBytes_GET_SIZE(bytes.get()), nullptr, nullptr);
}

// The statement of copy_from or copy_to, as bytes; `direction` is
// "FROM stdin" or "TO stdout". The pieces are built in the order given by
// `table_first` (copy_to escapes the table before the columns). Names and
// texts are encoded by the client encoding, as the data is.
PyObject* copy_statement(cursorObject* curs, PyObject* table, PyObject* columns,
                         PyObject* sep, PyObject* null, const char* direction,
                         bool table_first)
{
    connectionObject* conn = curs->connection;
    tv::pqmem_ptr quoted_table;
    std::string column_list;
    // The order only decides which error is reported when both the table and the columns are bad:
    // copy_to reports the table's error first, copy_from the columns' error.
    if (table_first) {
        quoted_table.reset(conn_quote_identifier(conn, table, "A table name"));
        if (!quoted_table || quoted_column_list(curs, columns, column_list) < 0) return nullptr;
    } else {
        if (quoted_column_list(curs, columns, column_list) < 0) return nullptr;
        quoted_table.reset(conn_quote_identifier(conn, table, "A table name"));
        if (!quoted_table) return nullptr;
    }
    // The defaults are a tab for the separator and backslash-N for the null marker, matching the
    // defaults shown in the docstrings.
    tv::plain_buffer quoted_sep(quoted_literal(conn, sep, "\t", "The separator"));
    if (!quoted_sep) return nullptr;
    tv::plain_buffer quoted_null(quoted_literal(conn, null, "\\N", "The null marker"));
    if (!quoted_null) return nullptr;

    // Builds "COPY <table><columns> <direction> WITH DELIMITER AS <sep> NULL AS <null>". No space
    // is put between the table and the column list, and the column list may be empty.
    try {
        std::string sql("COPY ");
        sql.append(quoted_table.get());
        sql.append(column_list);
        sql.push_back(' ');
        sql.append(direction);
        sql.append(" WITH DELIMITER AS ");
        sql.append(quoted_sep.get());
        sql.append(" NULL AS ");
        sql.append(quoted_null.get());
        return PyBytes_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size()));
    } catch (const std::bad_alloc&) {
        // PyErr_NoMemory returns null, so MemoryError and the failure return happen in one step.
        return PyErr_NoMemory();
    }
}

// Runs a COPY statement with `file` lent to the transfer loops. The caller
// holds the cursor's result claim.
PyObject* copy_run(cursorObject* curs, PyObject* statement, PyObject* file, Py_ssize_t size)
{
    // The statement becomes curs->query, so cursor.query shows the COPY that was sent.
    tv::set_slot(curs->query, Py_NewRef(statement));
    // The transfer loops read this as the read() size. copy_to stores 0 here.
    curs->copysize = size;
    // The file is reachable only through the cursor while pq_execute runs, which is how the
    // transfer loops find it.
    tv::set_slot(curs->copy_file, Py_NewRef(file));
    // Our own reference: code run by the transfer may replace `query`.
    ref sent = ref::borrow(statement);
    debug_trace("copy_run: executing query: %s\n", PyBytes_AS_STRING(sent.get()));
    // pq_execute is called with async 0, so the COPY is always run to completion inside this call.
    const int rv = pq_execute(curs, PyBytes_AS_STRING(sent.get()), 0, 0, 0);
    // The file is released before rv is checked, so it is dropped on failure as well as on success
    // and the cursor never keeps it alive.
    tv::clear_slot(curs->copy_file);
    // pq_execute has already set the exception.
    if (rv < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject* curs_copy_from(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // The order of kwlist matches "OU|UUnO". file may be any object; table, sep and null must be
    // str, so bytes are refused at parsing; size is a Py_ssize_t; columns may be any object.
    static const char* kwlist[] = {"file", "table", "sep", "null", "size", "columns", nullptr};
    PyObject* file = nullptr;
    PyObject* table = nullptr;
    PyObject* sep = nullptr;
    PyObject* null = nullptr;
    Py_ssize_t size = default_size;
    PyObject* columns = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|UUnO", const_cast<char**>(kwlist), &file,
                                     &table, &sep, &null, &size, &columns))
        return nullptr;
    cursorObject* curs = as_cursor(self);

    // Only the presence of the attribute is tested, not whether it can be called. An error raised
    // while looking it up counts as absent.
    const int readable = PyObject_HasAttrString(file, "read");
    if (!readable) {
        PyErr_SetString(PyExc_TypeError, "argument 1 must have a .read() method");
        return nullptr;
    }
    // The cursor state is checked before the size, so on a closed cursor size=0 reports the
    // InterfaceError rather than the ValueError.
    if (copy_check(curs, "copy_from") < 0 || check_size(size) < 0) return nullptr;
    // The claim lasts until the function returns, and its destructor gives it back on every path.
    // It fails if a row is being converted or another statement runs.
    result_claim claim(curs);
    if (!claim.ok()) return nullptr;

    // false builds the column list before the table.
    ref statement =
        ref::steal(copy_statement(curs, table, columns, sep, null, "FROM stdin", false));
    if (!statement) return nullptr;
    // statement keeps the bytes alive for the whole transfer, even if curs->query is replaced
    // meanwhile.
    return copy_run(curs, statement.get(), file, size);
}

PyObject* curs_copy_to(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"file", "table", "sep", "null", "columns", nullptr};
    PyObject* file = nullptr;
    PyObject* table = nullptr;
    PyObject* sep = nullptr;
    PyObject* null = nullptr;
    PyObject* columns = nullptr;
    // There is no size argument here, and copy_run receives 0.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|UUO", const_cast<char**>(kwlist), &file,
                                     &table, &sep, &null, &columns))
        return nullptr;
    cursorObject* curs = as_cursor(self);

    // As with copy_from, only the attribute's presence is checked.
    if (!PyObject_HasAttrString(file, "write")) {
        PyErr_SetString(PyExc_TypeError, "argument 1 must have a .write() method");
        return nullptr;
    }
    // There is no size check, because no read() is ever made.
    if (copy_check(curs, "copy_to") < 0) return nullptr;
    result_claim claim(curs);
    if (!claim.ok()) return nullptr;

    ref statement =
        ref::steal(copy_statement(curs, table, columns, sep, null, "TO stdout", true));
    if (!statement) return nullptr;
    return copy_run(curs, statement.get(), file, 0);
}

PyObject* curs_copy_expert(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"sql", "file", "size", nullptr};
    PyObject* sql = nullptr;
    PyObject* file = nullptr;
    Py_ssize_t size = default_size;
    // sql and file may be any objects. Their types are checked further down.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|n", const_cast<char**>(kwlist), &sql,
                                     &file, &size))
        return nullptr;
    cursorObject* curs = as_cursor(self);

    // A size of 0 is refused whatever the direction, even for a statement that will turn out to be
    // COPY TO.
    if (copy_check(curs, "copy_expert") < 0 || check_size(size) < 0) return nullptr;
    // Held from here: a composed statement's as_string() runs Python code.
    result_claim claim(curs);
    if (!claim.ok()) return nullptr;
    // query_to_bytes accepts bytes, str, or a tolvar2.sql Composable, and raises ProgrammingError
    // for an empty query.
    ref statement = ref::steal(query_to_bytes(curs, sql));
    // The statement goes to libpq as a C string, so an embedded NUL would silently shorten it.
    if (!statement || query_check_no_nul(statement.get()) < 0) return nullptr;

    // Either method is enough, since the direction is known only from the server's answer. A bad
    // statement is reported before a bad file.
    if (!PyObject_HasAttrString(file, "read") && !PyObject_HasAttrString(file, "write")) {
        PyErr_SetString(PyExc_TypeError,
                        "file must be a readable file-like object for COPY FROM; a writable "
                        "file-like object for COPY TO.");
        return nullptr;
    }
    // size is passed as given, even for a COPY TO, where it goes unused.
    return copy_run(curs, statement.get(), file, size);
}

// ---------------------------------------------------------------------------
// Docstrings

const char curs_copy_from_doc[] =
    "copy_from($self, /, file, table, sep='\\t', null='\\\\N', size=8192, columns=None)\n"
    "--\n\n"
    "copy_from(file, table, sep='\\t', null='\\\\N', size=8192, columns=None) -- "
    "Copy table from file.\n\n"
    "Reads `file` with read(size) until it returns an empty string and sends\n"
    "each chunk (bytes as they are, str encoded with the connection encoding)\n"
    "to COPY table FROM stdin. `columns` is an iterable of column names; the\n"
    "names, `sep` and `null` are encoded with the connection encoding too.\n"
    "rowcount is then the number of rows copied. A failing or wrong read()\n"
    "aborts the COPY: the server's error is raised (QueryCanceledError) and no\n"
    "row is kept. TypeError for a file without read(), ValueError for size 0.\n\n"
    "Other threads sharing the connection wait until the COPY is over; the file\n"
    "must not use the connection itself (ProgrammingError). With a wait callback\n"
    "(green mode) every wait of the transfer goes through the callback. Refused\n"
    "on an asynchronous connection.";

// The first line and the "--" line form the text signature that Python's inspect module reads. The
// text after the blank line is the visible docstring.
const char curs_copy_to_doc[] =
    "copy_to($self, /, file, table, sep='\\t', null='\\\\N', columns=None)\n"
    "--\n\n"
    "copy_to(file, table, sep='\\t', null='\\\\N', columns=None) -- "
    "Copy table to file.\n\n"
    "Runs COPY table TO stdout and calls file.write() once for every row: with\n"
    "str for a text file (io.TextIOBase), bytes otherwise. An exception from\n"
    "write() stops the copy and is raised; the connection stays usable. The\n"
    "table and column names, `sep` and `null` are encoded with the connection\n"
    "encoding. TypeError for a file without write().\n\n"
    "Other threads sharing the connection wait until the COPY is over; the file\n"
    "must not use the connection itself (ProgrammingError). With a wait callback\n"
    "(green mode) every wait of the transfer goes through the callback. Refused\n"
    "on an asynchronous connection.";

const char curs_copy_expert_doc[] =
    "copy_expert($self, /, sql, file, size=8192)\n"
    "--\n\n"
    "copy_expert(sql, file, size=8192) -- Submit a user-composed COPY statement.\n"
    "`file` must be an open, readable file for COPY FROM or an open, writable\n"
    "file for COPY TO. The optional `size` argument, when specified for a COPY\n"
    "FROM statement, will be passed to file's read method to control the read\n"
    "buffer size.\n\n"
    "`sql` is str, bytes or a tolvar2.sql object; the server's answer decides\n"
    "the direction. TypeError for a file with neither read() nor write().\n\n"
    "Other threads sharing the connection wait until the COPY is over; the file\n"
    "must not use the connection itself (ProgrammingError). With a wait callback\n"
    "(green mode) every wait of the transfer goes through the callback, so other\n"
    "coroutines run meanwhile. Refused on an asynchronous connection.";
