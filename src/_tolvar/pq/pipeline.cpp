// Pipelined batches: many statements sent through libpq's pipeline mode
// without waiting for each answer, their results read back as they come.
// Everything here runs with the connection's lock held and the interpreter
// released; the cursor layer formats the statements and processes the
// outcome with the interpreter attached.
#include "pq/pqpath.hpp"

#include <poll.h>

#include <cerrno>
#include <iterator>

namespace {

#ifdef LIBPQ_HAS_PIPELINING
constexpr bool built_with_pipelining = true;
#else
constexpr bool built_with_pipelining = false;
#endif

// The transaction statements around a group of statements in autocommit.
// Indexed by pq_pipeline::item.
constexpr const char* control_text[] = {nullptr, "BEGIN", "COMMIT"};
static_assert(std::size(control_text) == static_cast<size_t>(pq_pipeline::item::commit) + 1);

}  // namespace

bool pq_pipeline_available() noexcept
{
    // Headers of 14 or later give the calls; the library loaded must have
    // them too (a module built elsewhere may meet an older libpq).
    return built_with_pipelining && PQlibVersion() >= 140000;
}

#ifdef LIBPQ_HAS_PIPELINING

pq_pipeline::pq_pipeline(connectionObject* conn, pipeline_keep keep, size_t group) noexcept
    : conn_(conn), pg_(conn->pgconn), keep_(keep), group_(group)
{
}

pq_pipeline::~pq_pipeline()
{
    close();
}

bool pq_pipeline::usable() const noexcept
{
    // Python code run while the page was formatted may have closed the
    // connection: its handle is then gone.
    return conn_->pgconn == pg_ && pg_ && conn_->closed == conn_closed::open;
}

bool pq_pipeline::start(tv::without_gil& gil) noexcept
{
    gil_ = &gil;
    if (pq_begin_locked(conn_, gil) < 0) return false;
    const PGTransactionStatusType ts = PQtransactionStatus(pg_);
    // In autocommit each group commits on its own, as each statement of
    // the one-by-one loop would; inside a transaction they all belong to it.
    wrap_ = ts == PQTRANS_IDLE && group_ > 0;
    was_nonblocking_ = PQisnonblocking(pg_) != 0;
    if (!PQenterPipelineMode(pg_)) return lose();
    entered_ = true;
    if (!was_nonblocking_ && PQsetnonblocking(pg_, 1) != 0) return lose();
    // libpq keeps the single-row mode of the last query sent outside the
    // pipeline for the first query queued inside it: a statement that opens
    // the batch would come back one row per result. An empty query takes
    // that mode; each later query starts afresh. Inside a group BEGIN does.
    if (!wrap_ && !queue(item::reset, "")) return false;
    return true;
}

bool pq_pipeline::lose() noexcept
{
    if (!lost_) {
        lost_ = true;
        if (!lost_text_ && pg_) lost_text_ = tv::released_text_copy(PQerrorMessage(pg_));
    }
    return false;
}

bool pq_pipeline::queue(item kind, const char* text) noexcept
{
    if (!PQsendQueryParams(pg_, text, 0, nullptr, nullptr, nullptr, nullptr, 0)) return lose();
    try {
        items_.push_back({kind, sent_});
    } catch (const std::bad_alloc&) {
        lost_text_ = tv::released_text_copy("out of memory queueing a pipelined statement");
        return lose();
    }
    return true;
}

bool pq_pipeline::send(const char* statement) noexcept
{
    if (lost_ || !entered_) return false;
    if (wrap_ && in_group_ == 0 && !queue(item::begin, control_text[1])) return false;
    if (!queue(item::statement, statement)) return false;
    ++sent_;
    if (wrap_ && ++in_group_ == group_) {
        in_group_ = 0;
        if (!queue(item::commit, control_text[2])) return false;
    }
    return true;
}

bool pq_pipeline::wait(bool for_write) noexcept
{
    pollfd p{PQsocket(pg_), static_cast<short>(POLLIN | (for_write ? POLLOUT : 0)), 0};
    if (p.fd < 0) return lose();
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return lose();
    }
    return true;
}

bool pq_pipeline::read_available() noexcept
{
    if (!PQconsumeInput(pg_)) return lose();
    while (!items_.empty()) {
        if (PQstatus(pg_) == CONNECTION_BAD) return lose();
        if (PQisBusy(pg_)) return true;
        tv::pgresult_ptr res(PQgetResult(pg_));
        const pending front = items_.front();
        if (front.kind == item::sync) {
            // The sync's result is not followed by a null.
            if (!res) {
                // Only a lost connection leaves libpq without it.
                if (PQstatus(pg_) == CONNECTION_BAD) return lose();
                lost_text_ = tv::released_text_copy(
                    "lost synchronisation with the server during a pipelined batch");
                return lose();
            }
            if (PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) items_.pop_front();
            else fold(front, std::move(res));
            continue;
        }
        if (!res) {
            // The end of this item's results.
            items_.pop_front();
            if (front.kind == item::statement) ++done_;
            continue;
        }
        fold(front, std::move(res));
    }
    return true;
}

void pq_pipeline::fold(pending it, tv::pgresult_ptr res) noexcept
{
    const ExecStatusType status = PQresultStatus(res.get());
    if (status == PGRES_PIPELINE_ABORTED) return;  // skipped after the error
    // An error there (only a lost connection could) stops the batch like
    // any other: the statements after it are skipped.
    if (it.kind == item::reset && status == PGRES_EMPTY_QUERY) return;
    // The statement an error belongs to: a failed BEGIN stops the one it
    // opens, a failed COMMIT (a deferred constraint) the last it closes.
    const size_t index = it.kind == item::commit && it.index > 0 ? it.index - 1 : it.index;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (!error_) {
            error_ = std::move(res);
            error_index_ = index;
        }
        return;
    }
    if (it.kind != item::statement) return;
    const char* tuples = PQcmdTuples(res.get());
    if (tuples && *tuples) {
        if (rowcount_ >= 0) rowcount_ += std::atol(tuples);
    } else {
        rowcount_ = -1;
    }
    if (keep_ == pipeline_keep::all) {
        try {
            results_.push_back(std::move(res));
        } catch (const std::bad_alloc&) {
            lost_text_ = tv::released_text_copy("out of memory keeping pipelined results");
            lose();
        }
        return;
    }
    last_ = std::move(res);
}

bool pq_pipeline::pump() noexcept
{
    if (lost_ || !entered_) return false;
    for (;;) {
        const int flushed = PQflush(pg_);
        if (flushed < 0) return lose();
        // Reading while sending: the server stops reading once its answers
        // fill the socket, and would never read the rest of ours.
        if (!read_available()) return false;
        if (flushed == 0) return true;
        if (!wait(true)) return false;
    }
}

bool pq_pipeline::finish() noexcept
{
    if (!usable()) {
        entered_ = false;
        return false;
    }
    if (lost_ || !entered_) return false;
    if (wrap_ && in_group_ > 0) {
        in_group_ = 0;
        if (!queue(item::commit, control_text[2])) return false;
    }
    if (!PQpipelineSync(pg_)) return lose();
    try {
        items_.push_back({item::sync, sent_});
    } catch (const std::bad_alloc&) {
        return lose();
    }
    if (!pump()) return false;
    while (!items_.empty()) {
        if (!wait(false) || !read_available()) return false;
    }
    return close();
}

bool pq_pipeline::close() noexcept
{
    if (!entered_) return !lost_;
    entered_ = false;
    if (!usable()) return false;
    bool ok = !lost_ && PQstatus(pg_) == CONNECTION_OK;
    if (ok && !items_.empty()) {
        // Left early: end what was sent, reading and dropping the rest, so
        // the connection comes back in a known state.
        if (items_.back().kind != item::sync) {
            ok = PQpipelineSync(pg_) != 0;
            if (ok) {
                try {
                    items_.push_back({item::sync, sent_});
                } catch (const std::bad_alloc&) {
                    ok = false;
                }
            }
        }
        ok = ok && pump();
        while (ok && !items_.empty()) ok = wait(false) && read_available();
    }
    if (ok) ok = PQexitPipelineMode(pg_) != 0;
    if (!was_nonblocking_) PQsetnonblocking(pg_, 0);
    if (!ok) {
        // Still in the pipeline, or gone: nothing can be sent through it.
        lose();
        conn_mark_broken(conn_);
        return false;
    }
    // A group that failed left its explicit transaction in error: the loop
    // would have left the connection idle, autocommit as ever.
    if (wrap_ && PQtransactionStatus(pg_) == PQTRANS_INERROR) {
        tv::pgresult_ptr res = pq_exec_locked(conn_, "ROLLBACK", *gil_);
        if (!res && PQstatus(pg_) == CONNECTION_BAD) {
            lose();
            conn_mark_broken(conn_);
            return false;
        }
    }
    return true;
}

#else

pq_pipeline::pq_pipeline(connectionObject* conn, pipeline_keep keep, size_t group) noexcept
    : conn_(conn), pg_(conn->pgconn), keep_(keep), group_(group)
{
}
pq_pipeline::~pq_pipeline() = default;
bool pq_pipeline::usable() const noexcept { return false; }
bool pq_pipeline::start(tv::without_gil&) noexcept { return lose(); }
bool pq_pipeline::lose() noexcept
{
    lost_ = true;
    if (!lost_text_) lost_text_ = tv::released_text_copy("libpq cannot pipeline statements");
    return false;
}
bool pq_pipeline::send(const char*) noexcept { return false; }
bool pq_pipeline::pump() noexcept { return false; }
bool pq_pipeline::finish() noexcept { return false; }
bool pq_pipeline::close() noexcept { return false; }

#endif
