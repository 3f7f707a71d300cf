// Large objects: the lobject record and the routines over libpq's
// large-object calls.
#pragma once

#include "connection/connection.hpp"

// Bits of lobject.mode_flags.
namespace lo_mode {
constexpr int read = 1;    // opened for reading
constexpr int write = 2;   // opened for writing
constexpr int binary = 4;  // read() returns bytes
constexpr int text = 8;    // read() returns str
}  // namespace lo_mode

struct lobjectObject {
    PyObject_HEAD
    connectionObject* conn;    // owned; null until initialised
    int64_t transaction_mark;  // the connection's mark when opened
    const char* mode;          // normalised mode, static text; null until opened
    int mode_flags;
    int fd;                    // libpq descriptor, -1 when not open
    Oid oid;
};

extern PyTypeObject lobjectType;

// No descriptor, no connection, or the connection is closed.
inline bool lobject_is_closed(const lobjectObject* self)
{
    return self->fd < 0 || !self->conn || self->conn->closed != conn_closed::open;
}

// The transaction that opened the object has ended.
inline bool lobject_is_stale(const lobjectObject* self)
{
    return self->conn->transaction_mark != self->transaction_mark;
}

// lobject_int.cpp. Each takes the connection's lock with the interpreter
// released and raises, after unlocking, on failure: 0 (or the value) on
// success, -1 with the exception set otherwise.
int lobject_open(lobjectObject* self, connectionObject* conn, Oid oid, const char* mode,
                 Oid new_oid, const char* new_file);
int lobject_close(lobjectObject* self);
// At deallocation: never waits for the lock (skips closing if it is busy).
int lobject_close_at_dealloc(lobjectObject* self);
Py_ssize_t lobject_read(lobjectObject* self, char* buf, Py_ssize_t len);
Py_ssize_t lobject_write(lobjectObject* self, const char* buf, Py_ssize_t len);
int64_t lobject_seek(lobjectObject* self, int64_t offset, int whence);
int64_t lobject_tell(lobjectObject* self);
int lobject_truncate(lobjectObject* self, int64_t len);
int lobject_unlink(lobjectObject* self);
int lobject_export(lobjectObject* self, const char* filename);

// The connection's lobject() method (conn_lobject.cpp).
PyObject* conn_lobject(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char conn_lobject_doc[];
