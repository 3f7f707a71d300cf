// Transaction identifiers for two-phase commit, and the connection's
// two-phase methods.
#pragma once

#include "connection/connection.hpp"

// An XA identifier (format id, global transaction id, branch qualifier) or,
// with format_id None, any transaction id the server holds ("unparsed").
struct xidObject {
    PyObject_HEAD
    PyObject* format_id;
    PyObject* gtrid;
    PyObject* bqual;
    PyObject* prepared;
    PyObject* owner;
    PyObject* database;
};

extern PyTypeObject xidType;

// All return a new reference, or null with an exception set.
PyObject* xid_coerce(PyObject* obj);             // an Xid as is, else parsed from a string
PyObject* xid_parse_string(PyObject* s);         // Xid.from_string
PyObject* xid_transaction_id(xidObject* xid);    // the id sent to the server (str)
PyObject* xid_recover_list(connectionObject* conn);

// Connection methods (tpc.cpp), in the connection's method table.
PyObject* conn_xid(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* conn_tpc_begin(PyObject* self, PyObject* args);
PyObject* conn_tpc_prepare(PyObject* self, PyObject* noargs);
PyObject* conn_tpc_commit(PyObject* self, PyObject* args);
PyObject* conn_tpc_rollback(PyObject* self, PyObject* args);
PyObject* conn_tpc_recover(PyObject* self, PyObject* noargs);

extern const char conn_xid_doc[];
extern const char conn_tpc_begin_doc[];
extern const char conn_tpc_prepare_doc[];
extern const char conn_tpc_commit_doc[];
extern const char conn_tpc_rollback_doc[];
extern const char conn_tpc_recover_doc[];

// While a two-phase transaction is open only the tpc_*() methods may end
// it: false with ProgrammingError set otherwise.
inline bool conn_check_no_tpc(connectionObject* c, const char* cmd)
{
    if (c->tpc_xid) {
        PyErr_Format(ProgrammingError, "%s cannot be used during a two-phase transaction", cmd);
        return false;
    }
    return true;
}
