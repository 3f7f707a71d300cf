// Batches of statements: executemany and the private method behind
// extras.execute_batch and execute_values. The statements are formatted a
// page at a time with the interpreter attached and sent through libpq's
// pipeline mode (pq/pipeline.cpp) with it released; the results are those
// of running them one by one. Statements the pipeline cannot take (several
// in one text, COPY, commands that refuse a transaction block) and
// connections that must not block run one at a time, as execute() does.
#include "cursor/format.hpp"
#include "pq/pqpath.hpp"

#include <cctype>
#include <deque>
#include <vector>

using tv::ref;

namespace {

// How much is formatted before it is sent: enough to keep the server busy,
// little enough that a batch never holds many statements in memory.
constexpr size_t page_statements = 128;
constexpr Py_ssize_t page_bytes = 256 * 1024;

// ---------------------------------------------------------------------------
// What the pipeline may take. It runs each statement as an unnamed statement
// of the extended protocol, inside a transaction block: that refuses several
// statements in one text, and some commands (VACUUM, CREATE DATABASE, ...)
// refuse the block. Only the plain data statements are sent through it; a
// text that cannot be read for sure goes the one-by-one way.

constexpr const char* pipelined_keywords[] = {
    "INSERT", "UPDATE", "DELETE", "SELECT", "WITH", "VALUES", "MERGE",
};

// ASCII reads the same in every client encoding: a statement made only of
// it is unharmed by a change of encoding in the middle of a batch.
bool ascii_only(PyObject* bytes) noexcept
{
    const char* p = PyBytes_AS_STRING(bytes);
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    unsigned char any = 0;
    for (Py_ssize_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return any < 0x80;
}

inline bool ident_char(unsigned char c)
{
    return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

inline bool space_char(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Past blanks and comments (nested block comments too); null when a block
// comment never ends.
const char* skip_blank(const char* p, const char* end)
{
    while (p < end) {
        if (space_char(static_cast<unsigned char>(*p))) {
            ++p;
        } else if (*p == '-' && p + 1 < end && p[1] == '-') {
            p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!p) return end;
        } else if (*p == '/' && p + 1 < end && p[1] == '*') {
            int depth = 1;
            p += 2;
            while (depth > 0) {
                if (p + 1 >= end) return nullptr;
                if (*p == '/' && p[1] == '*') {
                    ++depth;
                    p += 2;
                } else if (*p == '*' && p[1] == '/') {
                    --depth;
                    p += 2;
                } else {
                    ++p;
                }
            }
        } else {
            break;
        }
    }
    return p;
}

// Past a quoted string or identifier opened just before `p`; null when it
// never closes.
const char* skip_quoted(const char* p, const char* end, char quote, bool backslashes)
{
    while (p < end) {
        if (backslashes && *p == '\\') {
            p += 2;
        } else if (*p == quote) {
            if (p + 1 < end && p[1] == quote) p += 2;
            else return p + 1;
        } else {
            ++p;
        }
    }
    return nullptr;
}

// Whether `text` holds one statement the pipeline runs as the simple
// protocol would: no ';' outside quotes, comments and dollar quotes is
// followed by more SQL, and no parameter ($1) appears (the extended
// protocol would take it for a parameter to bind, where the simple one
// reports it undefined). An unterminated quote or comment counts as not
// one statement. With `backslashes` (standard_conforming_strings off) a
// backslash escapes the next character of every string.
bool single_statement(const char* text, size_t size, bool backslashes)
{
    const char* p = text;
    const char* end = text + size;
    while (p < end) {
        const char c = *p;
        if (c == '\'') {
            const bool e_string = p > text && (p[-1] == 'E' || p[-1] == 'e') &&
                (p - 1 == text || !ident_char(static_cast<unsigned char>(p[-2])));
            p = skip_quoted(p + 1, end, '\'', backslashes || e_string);
            if (!p) return false;
        } else if (c == '"') {
            p = skip_quoted(p + 1, end, '"', false);
            if (!p) return false;
        } else if ((c == '-' && p + 1 < end && p[1] == '-') ||
                   (c == '/' && p + 1 < end && p[1] == '*')) {
            p = skip_blank(p, end);
            if (!p) return false;
        } else if (c == '$' && (p == text || !ident_char(static_cast<unsigned char>(p[-1])))) {
            // $tag$ ... $tag$ (the tag may be empty); $1 is a parameter.
            if (p + 1 < end && std::isdigit(static_cast<unsigned char>(p[1]))) return false;
            const char* q = p + 1;
            while (q < end && *q != '$' && ident_char(static_cast<unsigned char>(*q))) ++q;
            if (q < end && *q == '$') {
                const size_t tag = static_cast<size_t>(q - p + 1);
                const char* body = q + 1;
                const char* close = nullptr;
                for (const char* s = body; static_cast<size_t>(end - s) >= tag; ++s) {
                    if (*s == '$' && std::memcmp(s, p, tag) == 0) {
                        close = s;
                        break;
                    }
                }
                if (!close) return false;
                p = close + tag;
            } else {
                ++p;
            }
        } else if (c == ';') {
            const char* rest = p + 1;
            for (;;) {
                rest = skip_blank(rest, end);
                if (!rest) return false;
                if (rest < end && *rest == ';') ++rest;
                else break;
            }
            return rest == end;
        } else {
            ++p;
        }
    }
    return true;
}

bool pipelined_keyword(const char* text, size_t size)
{
    const char* end = text + size;
    const char* p = text;
    for (;;) {
        p = skip_blank(p, end);
        if (!p) return false;
        if (p < end && *p == '(') ++p;
        else break;
    }
    const char* word = p;
    while (p < end && std::isalpha(static_cast<unsigned char>(*p))) ++p;
    const size_t len = static_cast<size_t>(p - word);
    if (p < end && ident_char(static_cast<unsigned char>(*p))) return false;
    for (const char* kw : pipelined_keywords) {
        if (std::strlen(kw) != len) continue;
        bool same = true;
        for (size_t i = 0; i < len && same; ++i)
            same = std::toupper(static_cast<unsigned char>(word[i])) == kw[i];
        if (same) return true;
    }
    return false;
}

bool statement_pipelinable(PyObject* stmt, bool backslashes)
{
    const char* text = PyBytes_AS_STRING(stmt);
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(stmt));
    if (!pipelined_keyword(text, size)) return false;
    // Most statements have neither ';' nor '$': only those are read in full.
    return (!std::memchr(text, ';', size) && !std::memchr(text, '$', size)) ||
        single_statement(text, size, backslashes);
}

// A failure of the program's side (an argument that cannot be adapted, an
// iterator that raised) while statements before it are on their way: held
// until their outcome is known, since a server error among them came first.
class held_error {
public:
    held_error() noexcept = default;
    ~held_error() { drop(); }
    held_error(const held_error&) = delete;
    held_error& operator=(const held_error&) = delete;

    void hold() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    bool held() const noexcept { return type_ != nullptr; }
    void drop() noexcept
    {
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(tb_);
    }
    void restore() noexcept
    {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// ---------------------------------------------------------------------------
// A batch run.

PyObject* name_fetchall = nullptr;
PyObject* name_execute = nullptr;

using tv::interned;

class batch {
public:
    // `query`: merged with each item of `iter` (str, bytes or Composable);
    // null: the items are the statements themselves. `counting`:
    // executemany (rowcount is the sum, rows are not kept); otherwise the
    // last statement's result stays on the cursor, as after execute().
    // `rows`: a list receiving every statement's rows. `group`: statements
    // per transaction in autocommit.
    batch(cursorObject* curs, PyObject* query, PyObject* iter, bool counting, PyObject* rows,
          size_t group) noexcept
        : curs_(curs), conn_(curs->connection), query_obj_(query), iter_(iter),
          counting_(counting), rows_(rows), group_(group)
    {
    }

    // Runs every statement: 0, or -1 with the exception of the first failure.
    int run(bool may_pipeline);

private:
    int next(ref& out);
    int run_single(ref stmt);
    int run_segment(ref& next);
    bool format_round(std::deque<ref>& inflight, size_t queued, ref& next, held_error& held);
    int keep_rows();
    void add_rowcount(int64_t rc) noexcept
    {
        if (rc < 0 || total_ < 0) total_ = -1;
        else total_ += rc;
    }
    // When the items' source raises, executemany still counts the
    // statements that ran; a statement that failed leaves its own count.
    void count_before_source_error() noexcept
    {
        if (counting_ && source_raised_) curs_->rowcount = total_;
    }

    cursorObject* curs_;
    connectionObject* conn_;
    PyObject* query_obj_;
    ref query_;
    PyObject* iter_;
    bool counting_;
    PyObject* rows_;
    size_t group_;
    int64_t total_ = 0;
    bool source_raised_ = false;  // the iteration of the items raised
    size_t formatted_ = 0;  // statements of the current segment
    uint64_t query_generation_ = 0;  // the connection's encoding when query_ was made
    bool non_ascii_ = false;         // a statement of the current segment is not all ASCII
    bool backslashes_ = false;
    std::vector<tv::pgresult_ptr> results_;  // rows of a segment, to be fetched
};

// The next statement: 1 with `out` set, 0 when there are no more, -1 with
// an exception set. The text is checked as execute() checks it.
int batch::next(ref& out)
{
    ref item = ref::steal(PyIter_Next(iter_));
    if (!item) {
        if (!PyErr_Occurred()) return 0;
        source_raised_ = true;
        return -1;
    }
    ref stmt;
    if (query_obj_) {
        // Converted at the first item (an empty batch runs nothing at all),
        // and again once a statement changed the client encoding.
        if (!query_ || query_generation_ != conn_->encoding_generation) {
            query_ = ref::steal(query_to_bytes(curs_, query_obj_));
            if (!query_) return -1;
            query_generation_ = conn_->encoding_generation;
        }
        stmt = ref::steal(curs_bind_vars(curs_, query_.get(), item.get()));
    } else {
        stmt = ref::steal(query_to_bytes(curs_, item.get()));
    }
    if (!stmt || query_check_no_nul(stmt.get()) < 0) return -1;
    out = std::move(stmt);
    return 1;
}

int batch::run(bool may_pipeline)
{
    const char* scs = conn_->pgconn
        ? PQparameterStatus(conn_->pgconn, "standard_conforming_strings") : nullptr;
    backslashes_ = !scs || std::strcmp(scs, "on") != 0;
    may_pipeline = may_pipeline && pq_pipeline_available() && !conn_->async &&
        !(conn_->dsn && conn_is_replication_dsn(conn_->dsn.get()));

    ref stmt;
    for (;;) {
        if (!stmt) {
            const int got = next(stmt);
            if (got < 0) {
                // As execute() failing to merge the arguments leaves the cursor.
                curs_set_result(curs_, nullptr);
                tv::clear_slot(curs_->query);
                count_before_source_error();
                return -1;
            }
            if (got == 0) break;
        }
        // Green connections wait through Python code: they keep their path.
        if (may_pipeline && !green_mode_active() && !conn_->stream_open &&
            statement_pipelinable(stmt.get(), backslashes_)) {
            const int rv = run_segment(stmt);
            if (rows_ && keep_rows() < 0) return -1;
            if (rv < 0) return -1;
        } else if (run_single(std::move(stmt)) < 0) {
            return -1;
        }
    }
    if (counting_) curs_->rowcount = total_;
    return 0;
}

// One statement the way execute() runs it.
int batch::run_single(ref stmt)
{
    {
        result_claim claim(curs_);
        if (!claim.ok()) return -1;
        curs_set_result(curs_, nullptr);
        tv::set_slot(curs_->query, stmt.release());
        ref sent = ref::borrow(curs_->query);
        if (pq_execute(curs_, PyBytes_AS_STRING(sent.get()), 0, counting_ ? 1 : 0, 0) < 0)
            return -1;
        add_rowcount(curs_->rowcount);
    }
    if (!rows_) return 0;
    ref rows = ref::steal(
        PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(curs_), name_fetchall));
    if (!rows) return -1;
    return PyList_SetSlice(rows_, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, rows.get());
}

// The rows of each statement of the last segment, through the cursor's own
// fetchall() (a cursor class may build its rows its own way). The last
// result stays on the cursor, as after execute() and fetchall().
int batch::keep_rows()
{
    std::vector<tv::pgresult_ptr> results;
    results.swap(results_);
    for (tv::pgresult_ptr& res : results) {
        {
            result_claim claim(curs_);
            if (!claim.ok()) return -1;
            curs_set_result(curs_, std::move(res));
            if (pq_fetch(curs_, 0) < 0) return -1;
        }
        ref rows = ref::steal(
            PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(curs_), name_fetchall));
        if (!rows) return -1;
        if (PyList_SetSlice(rows_, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, rows.get()) < 0) return -1;
    }
    return 0;
}

// Formats the next round of statements into `inflight` (interpreter
// attached): about a page, always whole groups, so that a group is sent
// only once all of its statements could be made. Stops at the end of the
// source, at a statement that must run on its own (left in `next`) or at a
// failure of ours (held, and the unsent part of its group dropped).
// Returns false when there is nothing more to format after this round.
bool batch::format_round(std::deque<ref>& inflight, size_t queued, ref& next, held_error& held)
{
    Py_ssize_t bytes = 0;
    size_t n = 0;
    while ((n < page_statements && bytes < page_bytes) || formatted_ % group_ != 0) {
        ref stmt;
        const int got = this->next(stmt);
        if (got < 0) {
            held.hold();
            // What was made of the failing group never goes out.
            while (formatted_ % group_ != 0 && inflight.size() > queued) {
                inflight.pop_back();
                --formatted_;
            }
            return false;
        }
        if (got == 0) return false;
        if (!statement_pipelinable(stmt.get(), backslashes_)) {
            next = std::move(stmt);
            return false;
        }
        bytes += PyBytes_GET_SIZE(stmt.get());
        if (!non_ascii_) non_ascii_ = !ascii_only(stmt.get());
        try {
            inflight.push_back(std::move(stmt));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            held.hold();
            return false;
        }
        ++formatted_;
        ++n;
    }
    return true;
}

// Statements through one pipeline, starting with `next`, until the source
// ends, a statement fails, or one must run on its own (left in `next`).
int batch::run_segment(ref& next)
{
    // Declared before the interpreter is released: they are destroyed with
    // it attached again.
    std::deque<ref> inflight;  // formatted, answers not all read yet
    size_t base = 0;           // the index of inflight.front()
    held_error held;
    tv::pgresult_ptr error, last;
    size_t error_index = 0;
    tv::released_text lost_text;
    bool begin_failed = false, lost = false, closed_meanwhile = false;
    int64_t rowcount = 0;

    result_claim claim(curs_);
    if (!claim.ok()) return -1;
    curs_set_result(curs_, nullptr);
    formatted_ = 1;
    non_ascii_ = !ascii_only(next.get());
    const uint64_t generation = conn_->encoding_generation;
    size_t sent = 0;
    try {
        inflight.push_back(std::move(next));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    // The first round is made before the lock is taken.
    bool formatting = format_round(inflight, 0, next, held);
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn_->lock);
        pq_pipeline pipe(conn_, rows_ ? pipeline_keep::all : pipeline_keep::last, group_);
        if (!pipe.usable()) {
            closed_meanwhile = true;
        } else if (!pipe.start(gil)) {
            begin_failed = !pipe.lost();
            lost = pipe.lost();
            lost_text = pipe.take_lost_text();
        } else {
            size_t queued = 0;
            for (;;) {
                // Reading the bytes needs no interpreter: they are ours and
                // immutable.
                for (; queued < inflight.size(); ++queued)
                    if (!pipe.send(PyBytes_AS_STRING(inflight[queued].get()))) break;
                // Once one failed the server skips the rest: stop formatting.
                if (!pipe.pump() || pipe.failed() || !formatting) break;

                gil.reacquire();
                while (base < pipe.done() && !inflight.empty()) {
                    inflight.pop_front();
                    --queued;
                    ++base;
                }
                formatting = format_round(inflight, queued, next, held);
                // Python code run meanwhile may have closed the connection.
                closed_meanwhile = !pipe.usable();
                gil.release();
                if (closed_meanwhile) break;
            }
            if (!closed_meanwhile) pipe.finish();
            lost = pipe.lost();
            lost_text = pipe.take_lost_text();
            error = pipe.take_error();
            error_index = pipe.error_index();
            rowcount = pipe.rowcount();
            sent = pipe.sent();
            last = pipe.take_last();
            results_.swap(pipe.results());
        }
        gil.reacquire();
        conn_notifies_process(conn_);
        conn_notice_process(conn_);
        // Reported once, at the end of the batch.
        conn_follow_encoding(conn_);
        gil.release();
    }

    if (closed_meanwhile) {
        held.drop();
        results_.clear();
        PyErr_SetString(InterfaceError, "connection already closed");
        return -1;
    }
    if (begin_failed) {
        held.drop();
        pq_complete_error(conn_);
        return -1;
    }
    if (error) {
        // The server's error came first: the one-by-one loop stops there.
        held.drop();
        if (error_index >= base && error_index - base < inflight.size())
            tv::set_slot(curs_->query, inflight[error_index - base].new_ref());
        curs_set_result(curs_, std::move(error));
        results_.clear();
        pq_fetch(curs_, 1);
        if (!PyErr_Occurred()) PyErr_SetString(OperationalError, "a pipelined statement failed");
        return -1;
    }
    if (lost) {
        held.drop();
        results_.clear();
        conn_mark_broken(conn_);
        PyErr_SetString(OperationalError, lost_text ? lost_text.get() : "connection lost");
        return -1;
    }
    if (conn_->encoding_generation != generation && sent > 1 && (rows_ || non_ascii_)) {
        // A statement changed the client encoding: those sent after it
        // were already encoded by the previous one, and rows read before it
        // would be decoded by the new one. Which statement it was is not
        // known: the server reports the change only at the end.
        held.drop();
        results_.clear();
        PyErr_Format(OperationalError,
                     "the client encoding changed during a pipelined batch (it is now %s): "
                     "text sent after the change was encoded by the previous encoding; "
                     "change the client encoding outside a batch",
                     conn_->encoding ? conn_->encoding.get() : "unknown");
        return -1;
    }
    add_rowcount(rowcount);
    if (!inflight.empty()) tv::set_slot(curs_->query, inflight.back().new_ref());
    if (!rows_) {
        // The cursor ends as execute() leaves it after the last statement.
        curs_set_result(curs_, std::move(last));
        if (pq_fetch(curs_, counting_ ? 1 : 0) < 0) {
            held.drop();
            return -1;
        }
    }
    if (held.held()) {
        // As execute() failing to merge the arguments leaves the cursor.
        curs_set_result(curs_, nullptr);
        tv::clear_slot(curs_->query);
        results_.clear();
        count_before_source_error();
        held.restore();
        return -1;
    }
    return 0;
}

// Whether the cursor's class redefines execute(): such a cursor (a logging
// one) sees its statements one at a time, each sent once the previous one
// has run, as it always did.
int execute_redefined(PyObject* self)
{
    if (Py_TYPE(self) == &cursorType) return 0;
    if (!interned(name_execute, "execute")) return -1;
    ref mine = ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                           name_execute));
    if (!mine) return -1;
    ref base = ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&cursorType),
                                           name_execute));
    if (!base) return -1;
    return mine.get() != base.get();
}

// The checks executemany and _pipeline share: 0, or -1 with the exception.
int check_batch_cursor(cursorObject* curs, const char* method)
{
    if (curs_check_connection(curs) < 0 || curs_check_closed(curs) < 0) return -1;
    if (curs->connection->async) {
        PyErr_Format(ProgrammingError, "%s cannot be used in asynchronous mode", method);
        return -1;
    }
    if (curs_check_prepared(curs, method) < 0) return -1;
    if (!conn_check_not_copying(curs->connection)) return -1;
    if (curs->name) {
        char msg[80];
        std::snprintf(msg, sizeof(msg), "can't call .%s() on named cursors", method);
        raise_with_cursor(ProgrammingError, curs, msg);
        return -1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Methods

PyObject* curs_executemany(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"query", "vars_list", nullptr};
    cursorObject* curs = reinterpret_cast<cursorObject*>(self);
    curs->rowcount = -1;
    PyObject* query = nullptr;
    PyObject* vars_list = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &query,
                                     &vars_list))
        return nullptr;
    if (check_batch_cursor(curs, "executemany") < 0) return nullptr;
    if (!interned(name_fetchall, "fetchall")) return nullptr;
    const int redefined = execute_redefined(self);
    if (redefined < 0) return nullptr;

    ref it = ref::steal(PyObject_GetIter(vars_list));
    if (!it) return nullptr;
    batch run(curs, query, it.get(), true, nullptr, 1);
    if (run.run(!redefined) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* curs_pipeline(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"items", "query", "group", "fetch", nullptr};
    cursorObject* curs = reinterpret_cast<cursorObject*>(self);
    PyObject* items = nullptr;
    PyObject* query = Py_None;
    Py_ssize_t group = 1;
    int fetch = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Onp", const_cast<char**>(kwlist), &items,
                                     &query, &group, &fetch))
        return nullptr;
    if (group < 1) {
        PyErr_SetString(PyExc_ValueError, "group must be a positive integer");
        return nullptr;
    }
    if (check_batch_cursor(curs, "_pipeline") < 0) return nullptr;
    if (curs_check_busy(curs, "_pipeline cannot be used while an asynchronous query is underway") <
        0)
        return nullptr;
    if (!interned(name_fetchall, "fetchall")) return nullptr;

    ref it = ref::steal(PyObject_GetIter(items));
    if (!it) return nullptr;
    ref rows;
    if (fetch) {
        rows = ref::steal(PyList_New(0));
        if (!rows) return nullptr;
    }
    batch run(curs, query == Py_None ? nullptr : query, it.get(), false, rows.get(),
              static_cast<size_t>(group));
    if (run.run(true) < 0) return nullptr;
    if (fetch) return rows.release();
    Py_RETURN_NONE;
}

const char curs_executemany_doc[] =
    "executemany($self, /, query, vars_list)\n--\n\n"
    "executemany(query, vars_list) -- Execute many queries with bound vars.\n\n"
    "The query runs once per item of vars_list. Plain data statements (INSERT,\n"
    "UPDATE, DELETE, SELECT, WITH, VALUES, MERGE) are sent without waiting for\n"
    "each answer (libpq's pipeline mode); the outcome is the one of running them\n"
    "one by one: rowcount is the sum of the statements' counts (-1 if one has\n"
    "none), also when iterating vars_list raises after some ran; the first\n"
    "failing statement raises its error and no statement after it takes effect;\n"
    "in autocommit the statements before it stay committed.";

const char curs_pipeline_doc[] =
    "_pipeline($self, /, items, query=None, group=1, fetch=False)\n--\n\n"
    "Run a batch of statements pipelined (the engine of extras.execute_batch and\n"
    "execute_values).\n\n"
    "With query, each item of items is an argument sequence or mapping merged\n"
    "into it; without, each item is a complete statement (str or bytes). In\n"
    "autocommit, each run of `group` statements commits together. The last\n"
    "statement's result stays on the cursor, as after execute(); with fetch,\n"
    "the rows of every statement are returned as one list. Errors as\n"
    "executemany().";
