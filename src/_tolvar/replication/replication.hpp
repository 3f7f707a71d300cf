// Streaming replication: the replication connection and cursor records
// (extensions of the connection and cursor records), the message record,
// and the routines that read the stream and send feedback.
#pragma once

#include "cursor/cursor.hpp"

#include <cstdint>

// The module constants REPLICATION_PHYSICAL and REPLICATION_LOGICAL.
enum class replication_kind : long { physical = 12345678, logical = 87654321 };

struct replicationConnectionObject {
    connectionObject conn;
    long replication_type;
};

// Times are microseconds: `last_io` and `last_feedback` on the wall clock
// since the POSIX epoch (they are reported to the program and the server),
// `feedback_sent` on the monotonic clock, which schedules the periodic
// feedback (a step of the wall clock can then neither hold it back nor
// flood the server with it).
struct replicationCursorObject {
    cursorObject cur;
    unsigned consuming : 1;
    unsigned decode : 1;
    // The server ended the stream of a non-blocking connection and its
    // last results are still on their way.
    unsigned stream_ending : 1;
    int64_t last_io;
    int64_t status_interval;
    uint64_t write_lsn;
    uint64_t flush_lsn;
    uint64_t apply_lsn;
    uint64_t wal_end;
    uint64_t last_data_start;
    int64_t last_feedback;
    uint64_t reported_flush_lsn;
    int64_t feedback_sent;
};

struct replicationMessageObject {
    PyObject_HEAD
    PyObject* cursor;
    PyObject* payload;
    int data_size;
    uint64_t data_start;
    uint64_t wal_end;
    int64_t send_time;  // microseconds since 2000-01-01 00:00:00 UTC
};

extern PyTypeObject replicationConnectionType;
extern PyTypeObject replicationCursorType;
extern PyTypeObject replicationMessageType;

// A new message of `cursor` carrying `payload` (both borrowed), its
// positions and time zero; null with an exception set.
PyObject* repl_message_new(PyObject* cursor, PyObject* payload);

// Clocks, in microseconds.
int64_t repl_wall_clock_us();
int64_t repl_monotonic_us();
inline constexpr int64_t repl_usecs_per_sec = 1000000;
// Microseconds from the POSIX epoch to the PostgreSQL one, 2000-01-01.
inline constexpr int64_t repl_pg_epoch_offset_us = INT64_C(946684800000000);

// An interval argument of at least one second, as microseconds: -1 with
// ProgrammingError "<what> must be >= 1 (sec)" raised with the cursor.
int64_t repl_interval_us(cursorObject* curs, double seconds, const char* what);
// An O& converter for LSN arguments: an int from 0 to 2**64-1, or the text
// form "X/Y" (two hexadecimal halves).
int repl_lsn_converter(PyObject* obj, void* out);

// The stream (stream.cpp). Called with the interpreter attached and the
// connection's lock not held; each takes the lock around its libpq calls.
//
// Reads at most one data message without blocking: 0 with *msg the new
// message, or null when none is available; 1 with *msg null once the
// server has ended the stream; -1 with an exception set.
int pq_read_replication_message(replicationCursorObject* repl, PyObject** msg);
// Sends one standby status update: 0, or -1 with an exception set.
int pq_send_replication_feedback(replicationCursorObject* repl, int reply);
// The consume loop: hands every message to `consumer` until it raises
// (-1), an error occurs (-1) or the server ends the stream (0).
int pq_copy_both(replicationCursorObject* repl, PyObject* consumer);

int replication_cursor_datetime_setup();
int replication_message_datetime_setup();
