// Large-object internals: every libpq large-object call, made with the
// connection's lock held and the interpreter released. Failures leave
// libpq's message in the connection's error text and are raised once the
// lock is released.
#include "lobject/lobject.hpp"
#include "pq/pqpath.hpp"

#include <libpq/libpq-fs.h>

#include <algorithm>
#include <climits>
#include <iterator>

namespace {

struct access_spelling {
    const char* text;
    int flags;
};

// Longest spelling first: "rw" must not be read as "r" and a stray "w".
constexpr access_spelling access_spellings[] = {
    {"rw", lo_mode::read | lo_mode::write},
    {"r", lo_mode::read},
    {"w", lo_mode::write},
    {"n", 0},
};
static_assert(std::size(access_spellings) == 4);

// Normalised mode names by [access bits][binary].
constexpr const char* mode_names[4][2] = {
    {"n", "n"}, {"rt", "rb"}, {"wt", "wb"}, {"rwt", "rwb"},
};
static_assert((lo_mode::read | lo_mode::write) == std::size(mode_names) - 1);

// libpq counts large-object transfers in int: move at most this much per call.
constexpr size_t transfer_chunk = size_t{1} << 30;
static_assert(transfer_chunk <= INT_MAX);

// The mode text as flags, or -1 with ValueError set.
int parse_mode(const char* mode)
{
    const char* p = mode ? mode : "";
    int flags = lo_mode::read;
    for (const auto& a : access_spellings) {
        const size_t n = std::strlen(a.text);
        if (std::strncmp(p, a.text, n) == 0) {
            flags = a.flags;
            p += n;
            break;
        }
    }
    if (*p == 'b') {
        flags |= lo_mode::binary;
        ++p;
    } else {
        flags |= lo_mode::text;
        if (*p == 't') ++p;
    }
    if (*p) {
        PyErr_Format(PyExc_ValueError, "bad mode for lobject: '%s'", mode);
        return -1;
    }
    return flags;
}

const char* mode_name(int flags)
{
    return mode_names[flags & (lo_mode::read | lo_mode::write)]
                     [(flags & lo_mode::binary) ? 1 : 0];
}

void save_libpq_error(connectionObject* conn)
{
    conn_set_error_text(conn, PQerrorMessage(conn->pgconn));
}

// Another thread may have closed the connection since the caller's checks.
bool live_locked(connectionObject* conn)
{
    if (conn->pgconn) return true;
    conn_set_error_text(conn, "connection already closed");
    return false;
}

// Runs `work(gil)` with the lock held and the interpreter released; raises
// what a failure left behind once the lock is released. 0 or -1.
template <class Work>
int with_lock(connectionObject* conn, Work&& work)
{
    // libpq's large-object calls always wait for the server: an object
    // opened before a wait callback was registered cannot be used green.
    if (!conn_check_not_green("large objects") || !conn_check_not_copying(conn)) return -1;
    int rv;
    {
        tv::without_gil gil;
        tv::mutex_guard guard(conn->lock);
        rv = live_locked(conn) ? work(gil) : -1;
    }
    if (rv < 0) {
        pq_complete_error(conn);
        return -1;
    }
    return 0;
}

int close_locked(lobjectObject* self)
{
    connectionObject* conn = self->conn;
    switch (conn->closed) {
    case conn_closed::open:
        if (!conn->autocommit && !lobject_is_stale(self) && self->fd != -1) {
            const int rv = lo_close(conn->pgconn, self->fd);
            self->fd = -1;
            if (rv < 0) {
                save_libpq_error(conn);
                return -1;
            }
        }
        return 0;
    case conn_closed::closed:
        return 0;
    default:
        conn_set_error_text(conn, "the connection is broken");
        return -1;
    }
}

}  // namespace

int lobject_open(lobjectObject* self, connectionObject* conn, Oid oid, const char* mode,
                 Oid new_oid, const char* new_file)
{
    int flags = parse_mode(mode);
    if (flags < 0) return -1;
    int rv = with_lock(conn, [&](tv::without_gil& gil) {
        if (pq_begin_locked(conn, gil) < 0) return -1;
        PGconn* pg = conn->pgconn;
        if (oid == InvalidOid) {
            if (new_file) oid = lo_import(pg, new_file);
            else if (new_oid != InvalidOid) oid = lo_create(pg, new_oid);
            else oid = lo_creat(pg, INV_READ | INV_WRITE);
            if (oid == InvalidOid) {
                save_libpq_error(conn);
                return -1;
            }
            // A new object is opened for writing, whatever was asked.
            flags = (flags & ~(lo_mode::read | lo_mode::write)) | lo_mode::write;
        }
        self->oid = oid;
        if (flags & (lo_mode::read | lo_mode::write)) {
            const int fd = lo_open(pg, oid, ((flags & lo_mode::read) ? INV_READ : 0) |
                                                ((flags & lo_mode::write) ? INV_WRITE : 0));
            if (fd == -1) {
                save_libpq_error(conn);
                return -1;
            }
            self->fd = fd;
        }
        return 0;
    });
    if (rv < 0) return -1;
    self->mode_flags = flags;
    self->mode = mode_name(flags);
    debug_trace("lobject_open: large object %u opened, fd = %d, mode = %s\n", self->oid,
                self->fd, self->mode);
    return 0;
}

int lobject_close(lobjectObject* self)
{
    return with_lock(self->conn, [&](tv::without_gil&) { return close_locked(self); });
}

int lobject_close_at_dealloc(lobjectObject* self)
{
    connectionObject* conn = self->conn;
    // A command under way without waiting (this very thread may be in its
    // wait callback, the lock being recursive): no blocking call may cut in.
    // A descriptor left open is closed by the server when the transaction
    // ends.
    if (conn->async_cursor || green_mode_active()) return 0;
    int rv = 0;
    {
        tv::without_gil gil;
        // Never wait: another thread may be in the middle of a long command.
        tv::try_lock lock(conn->lock);
        // Held by this thread's own COPY (its file let the object go).
        if (!lock || !conn->pgconn || conn->copy_thread) return 0;
        // In a failed transaction lo_close can only fail too, and the
        // rollback to come releases the descriptor anyway.
        if (conn->closed == conn_closed::open && PQtransactionStatus(conn->pgconn) == PQTRANS_INERROR) return 0;
        rv = close_locked(self);
    }
    if (rv < 0) pq_complete_error(conn);
    return rv;
}

Py_ssize_t lobject_read(lobjectObject* self, char* buf, Py_ssize_t len)
{
    connectionObject* conn = self->conn;
    const auto want = static_cast<size_t>(len);
    size_t done = 0;
    int rv = with_lock(conn, [&](tv::without_gil&) {
        while (done < want) {
            const size_t chunk = std::min(want - done, transfer_chunk);
            const int n = lo_read(conn->pgconn, self->fd, buf + done, chunk);
            if (n < 0) {
                save_libpq_error(conn);
                return -1;
            }
            done += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < chunk) break;  // end of the object
        }
        return 0;
    });
    return rv < 0 ? -1 : static_cast<Py_ssize_t>(done);
}

Py_ssize_t lobject_write(lobjectObject* self, const char* buf, Py_ssize_t len)
{
    connectionObject* conn = self->conn;
    const auto want = static_cast<size_t>(len);
    size_t done = 0;
    int rv = with_lock(conn, [&](tv::without_gil&) {
        while (done < want) {
            const size_t chunk = std::min(want - done, transfer_chunk);
            const int n = lo_write(conn->pgconn, self->fd, buf + done, chunk);
            if (n < 0) {
                save_libpq_error(conn);
                return -1;
            }
            done += static_cast<size_t>(n);
            if (n == 0) break;
        }
        return 0;
    });
    return rv < 0 ? -1 : static_cast<Py_ssize_t>(done);
}

int64_t lobject_seek(lobjectObject* self, int64_t offset, int whence)
{
    connectionObject* conn = self->conn;
    int64_t pos = -1;
    int rv = with_lock(conn, [&](tv::without_gil&) {
        pos = conn->server_version > 90299
            ? lo_lseek64(conn->pgconn, self->fd, offset, whence)
            : lo_lseek(conn->pgconn, self->fd, static_cast<int>(offset), whence);
        if (pos < 0) {
            save_libpq_error(conn);
            return -1;
        }
        return 0;
    });
    return rv < 0 ? -1 : pos;
}

int64_t lobject_tell(lobjectObject* self)
{
    connectionObject* conn = self->conn;
    int64_t pos = -1;
    int rv = with_lock(conn, [&](tv::without_gil&) {
        pos = conn->server_version > 90299 ? lo_tell64(conn->pgconn, self->fd)
                                           : lo_tell(conn->pgconn, self->fd);
        if (pos < 0) {
            save_libpq_error(conn);
            return -1;
        }
        return 0;
    });
    return rv < 0 ? -1 : pos;
}

int lobject_truncate(lobjectObject* self, int64_t len)
{
    connectionObject* conn = self->conn;
    return with_lock(conn, [&](tv::without_gil&) {
        const int rv = conn->server_version > 90299
            ? lo_truncate64(conn->pgconn, self->fd, len)
            : lo_truncate(conn->pgconn, self->fd, static_cast<size_t>(len));
        if (rv < 0) {
            save_libpq_error(conn);
            return -1;
        }
        return 0;
    });
}

int lobject_unlink(lobjectObject* self)
{
    connectionObject* conn = self->conn;
    return with_lock(conn, [&](tv::without_gil& gil) {
        if (pq_begin_locked(conn, gil) < 0) return -1;
        if (close_locked(self) < 0) return -1;
        if (lo_unlink(conn->pgconn, self->oid) < 0) {
            save_libpq_error(conn);
            return -1;
        }
        return 0;
    });
}

int lobject_export(lobjectObject* self, const char* filename)
{
    connectionObject* conn = self->conn;
    return with_lock(conn, [&](tv::without_gil& gil) {
        if (pq_begin_locked(conn, gil) < 0) return -1;
        if (lo_export(conn->pgconn, self->oid, filename) < 0) {
            save_libpq_error(conn);
            return -1;
        }
        return 0;
    });
}
