// The errors layer: the exception classes, the SQLSTATE mapping, the Error
// record with the server's report attached, Diagnostics, and raising an
// exception from a failed libpq result.
#pragma once

#include "base/base.hpp"

// The records an error is raised for. Only the record headers of
// connection/ and cursor/ are included, and only by the .cpp files.
struct connectionObject;
struct cursorObject;

struct errorObject {
    PyBaseExceptionObject exc;
    PyObject* pgerror;
    PyObject* pgcode;
    PyObject* cursor;
    PyObject* codec_decoder;
    tv::pgresult_ptr pgres;   // the failed result, moved in by pq_raise
};

extern PyTypeObject errorType;
extern PyTypeObject diagnosticsType;

PyObject* base_exception_for_sqlstate(const char* code);
PyObject* exception_for_sqlstate(const char* code);

// Raises `exc_class` with `msg` (decoded with the cursor's connection codec)
// and, for an Error, the cursor attached. Returns the exception (borrowed:
// the pending exception keeps it alive), or null.
PyObject* raise_with_cursor(PyObject* exc_class, cursorObject* curs, const char* msg);
// Raises the exception for a failed result and moves the result into it:
// the result in `holder`, or the cursor's when `holder` is null.
void pq_raise(connectionObject* conn, cursorObject* curs, tv::pgresult_ptr* holder);
// Raises the failure a command left on the connection (its failed result,
// or else its saved error text), taking it over under the connection's
// lock. Called with the interpreter held and the lock not held.
void pq_complete_error(connectionObject* conn);

int basic_exceptions_init(PyObject* module);
int sqlstate_errors_init(PyObject* module);
int error_type_setup();

TV_EXPORT PyObject* error_setstate(PyObject* self, PyObject* state);
