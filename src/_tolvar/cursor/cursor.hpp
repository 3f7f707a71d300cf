// The cursor record.
#pragma once

#include "connection/connection.hpp"
#include "base/rowstore.hpp"

#include <memory>

#include <string>
#include <vector>

// What a result says about one of its columns, read when the statement
// completes; `description` is made from it only when first asked for.
struct column_info {
    Oid type;
    int size;
    int mod;
    Oid table;
    int table_column;
    std::string name;   // the name's bytes as the server sent them
    tv::ref decoded;    // the name as text, when it could not wait (see describe.cpp)
};

struct cursorObject {
    PyObject_HEAD
    connectionObject* connection;
    unsigned closed : 1;
    unsigned no_tuples : 1;
    unsigned withhold : 1;
    int scrollable;
    int64_t rowcount;
    int64_t column_count;
    int64_t arraysize;
    int64_t itersize;
    int64_t rownumber;
    int64_t transaction_mark;
    PyObject* description;     // read through curs_description
    tv::pgresult_ptr pgres;    // replaced only through curs_set_result
    // The rows of `pgres` when they were read one at a time (`pgres` then
    // has none itself); set and dropped with it.
    std::unique_ptr<tv::rowstore> rows;
    PyObject* statusmessage;
    Oid lastrowid;
    PyObject* column_casts;
    PyObject* typecaster;
    PyObject* copy_file;
    int64_t copysize;
    PyObject* row_factory;
    PyObject* tzinfo_factory;
    PyObject* query;
    tv::record_text name;      // null for an unnamed cursor
    tv::pqmem_ptr quoted_name; // `name` escaped as an identifier by libpq
    PyObject* string_types;
    PyObject* binary_types;
    PyObject* weakreflist;
    // The guards of `pgres`. Typecasters, row factories, adapters and codecs
    // run Python code, which may let another thread use the cursor (a
    // misuse, but one that must not crash) or use it itself. While a
    // statement is replacing the result `executing` (a count of claims) is
    // above zero and rows cannot be read; while rows are being built
    // `converting` (a depth) is above zero and no statement can start.
    int executing;
    int converting;
    // Set on replication cursors only: a COPY BOTH result (a replication
    // stream) stays on them to be read; any other cursor ends such a stream.
    bool reads_streams;
    // An asynchronous connection's COPY that this cursor runs step by step
    // (copy_async.cpp): 0 none, 1 TO STDOUT, 2 FROM STDIN, 3 ending.
    int async_copy;
    // Set while `description` is still to be made from `columns`. Most
    // statements' descriptions are never looked at; `columns` keeps its
    // storage from one statement to the next.
    bool description_pending;
    std::vector<column_info> columns;
};

extern PyTypeObject cursorType;

// Cursor internals used by the server-communication layer.
void curs_set_result(cursorObject* curs, tv::pgresult_ptr res,
                     std::unique_ptr<tv::rowstore> rows = nullptr);
// The number of rows of the cursor's result, wherever they are kept.
int64_t curs_result_rows(const cursorObject* curs);
void reset_result_state(cursorObject* curs);
// Reads the columns of the cursor's result and chooses their typecasters
// (`column_casts`) for its rows (describe.cpp): 0, or -1 with an exception
// set. `description` follows from the columns on first use.
int curs_describe_result(cursorObject* curs);
// The cursor's description, made now if still pending: borrowed (None when
// there is none), or null with an exception set.
PyObject* curs_description(cursorObject* curs);
// Drops the description, made or pending.
void curs_clear_description(cursorObject* curs);
// Typecaster for a type OID (int object): cursor, connection, global
// registry, then the default. Borrowed reference, never null.
PyObject* curs_get_cast(cursorObject* curs, PyObject* oid);

// Column: one item of cursor.description.
struct columnObject {
    PyObject_HEAD
    PyObject* name;
    PyObject* type_code;
    PyObject* display_size;
    PyObject* internal_size;
    PyObject* precision;
    PyObject* scale;
    PyObject* null_ok;
    PyObject* table_oid;
    PyObject* table_column;
};

extern PyTypeObject columnType;

TV_EXPORT PyObject* column_setstate(PyObject* self, PyObject* state);

// ---------------------------------------------------------------------------
// Cursor internals shared by the cursor files and other layers.

// Run a query (str, bytes or sql.Composable) with optional arguments: 0, or
// -1 with an exception set.
int curs_execute(cursorObject* curs, PyObject* query, PyObject* vars, int async, int no_result);
// The query argument as a new bytes object, or null with an exception set.
PyObject* query_to_bytes(cursorObject* curs, PyObject* query);
// 0, or -1 with ValueError when the statement holds a NUL byte.
int query_check_no_nul(PyObject* bytes);

// Precondition checks shared by the cursor methods: 0 when the condition
// holds, -1 with the documented exception set.
int curs_check_connection(cursorObject* curs);
int curs_check_closed(cursorObject* curs);
int curs_check_busy(cursorObject* curs, const char* message);
int curs_check_prepared(cursorObject* curs, const char* method);
int curs_check_stale(cursorObject* curs);
// Every statement that replaces the cursor's result holds a claim for as
// long as it runs (result_claim); reading rows first checks that no claim is
// held (curs_check_not_executing) and then counts itself in `converting`
// (row_reading). Both refusals are a ProgrammingError.
class result_claim {
public:
    enum class kind {
        statement,  // a statement starting: nothing else may hold a claim
        // poll() handing an asynchronous query's result over: the statement
        // that sent the query may still be returning in another thread
        // (its claim is harmless, it touches the result no more)
        handover,
    };
    // Check ok() before use: false with the exception set.
    explicit result_claim(cursorObject* curs, kind k = kind::statement) noexcept;
    ~result_claim();
    result_claim(const result_claim&) = delete;
    result_claim& operator=(const result_claim&) = delete;
    bool ok() const noexcept { return curs_ != nullptr; }

private:
    cursorObject* curs_;
};

class row_reading {
public:
    explicit row_reading(cursorObject* curs) noexcept : curs_(curs) { ++curs_->converting; }
    ~row_reading() { --curs_->converting; }
    row_reading(const row_reading&) = delete;
    row_reading& operator=(const row_reading&) = delete;

private:
    cursorObject* curs_;
};

int curs_check_not_executing(cursorObject* curs);

// Format and run one of the statements that drive a named cursor (FETCH,
// MOVE, CLOSE): 0 or -1. The text is sized to fit, never cut.
int curs_named_command(cursorObject* curs, int no_begin, const char* fmt, ...) TV_PRINTF(3, 4);

// Fetching (fetch.cpp).
int _tolvar_curs_prefetch(cursorObject* curs);
PyObject* _tolvar_curs_buildrow(cursorObject* curs, int64_t row);

PyObject* curs_fetchone(PyObject* self, PyObject* noargs);
PyObject* curs_fetchmany(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* curs_fetchall(PyObject* self, PyObject* noargs);
PyObject* curs_scroll(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* curs_iter(PyObject* self);
PyObject* curs_iternext(PyObject* self);

// Batches (batch.cpp): executemany and the pipelined private method of the
// batch helpers.
PyObject* curs_executemany(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* curs_pipeline(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char curs_executemany_doc[];
extern const char curs_pipeline_doc[];

// COPY (copy.cpp).
PyObject* curs_copy_from(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* curs_copy_to(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* curs_copy_expert(PyObject* self, PyObject* args, PyObject* kwargs);

// COPY on an asynchronous connection, step by step (copy_async.cpp).
PyObject* curs_copy_read(PyObject* self, PyObject*);
PyObject* curs_copy_write(PyObject* self, PyObject* data);
PyObject* curs_copy_end(PyObject* self, PyObject* args);
extern const char curs_copy_read_doc[];
extern const char curs_copy_write_doc[];
extern const char curs_copy_end_doc[];

extern const char curs_copy_from_doc[];
extern const char curs_copy_to_doc[];
extern const char curs_copy_expert_doc[];
extern const char curs_fetchone_doc[];
extern const char curs_fetchmany_doc[];
extern const char curs_fetchall_doc[];
extern const char curs_scroll_doc[];
