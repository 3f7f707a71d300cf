// The description of a result and the typecaster chosen for each of its
// columns: what the cursor needs before it can build rows.
#include "cursor/cursor.hpp"
#include "typecast/typecast.hpp"

using tv::ref;

namespace {

PyObject* long_or_null(long v) { return PyLong_FromLong(v); }

}  // namespace

int curs_describe_result(cursorObject* curs)
{
    connectionObject* conn = curs->connection;
    tv::without_gil gil;
    tv::mutex_guard guard(conn->lock);
    gil.reacquire();
    // Read only now: while this thread waited for the lock, another one
    // sharing the cursor may have replaced the result.
    PGresult* res = curs->pgres.get();
    if (!res) {
        gil.release();
        guard.unlock();
        gil.reacquire();
        PyErr_SetString(ProgrammingError, "the cursor result was replaced by another thread");
        return -1;
    }

    const int n = PQnfields(res);
    curs->no_tuples = 0;
    tv::clear_slot(curs->description);
    tv::clear_slot(curs->column_casts);

    ref description = ref::steal(PyTuple_New(n));
    ref casts = ref::steal(PyTuple_New(n));
    bool ok = description && casts;
    if (ok) curs->column_count = n;

    for (int i = 0; ok && i < n; ++i) {
        const Oid ftype = PQftype(res, i);
        const int fsize = PQfsize(res, i);
        const int fmod = PQfmod(res, i);
        const Oid ftable = PQftable(res, i);
        const int ftablecol = PQftablecol(res, i);

        ref column = ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&columnType)));
        ref type_code = ref::steal(PyLong_FromUnsignedLong(ftype));
        ref name = ref::steal(conn_decode_message(conn, PQfname(res, i)));
        if (!column || !type_code || !name) { ok = false; break; }
        auto* col = reinterpret_cast<columnObject*>(column.get());
        tv::set_slot(col->type_code, type_code.new_ref());
        tv::set_slot(col->name, name.release());
        tv::set_slot(col->display_size, Py_NewRef(Py_None));

        const int m = fmod > 0 ? fmod - 4 : fmod;
        if (ftype == 1700) {  // NUMERIC: precision and scale live in the modifier
            if (fsize == -1) tv::set_slot(col->internal_size, long_or_null(m >> 16));
            else tv::set_slot(col->internal_size, long_or_null(fsize));
            tv::set_slot(col->precision,
                         PyLong_FromUnsignedLong((static_cast<uint32_t>(m) >> 16) & 0xFFFFu));
            tv::set_slot(col->scale, long_or_null(m & 0xFFFF));
            if (!col->precision || !col->scale) { ok = false; break; }
        } else {
            tv::set_slot(col->internal_size, long_or_null(fsize != -1 ? fsize : m));
        }
        if (!col->internal_size) { ok = false; break; }
        if (ftable != InvalidOid) {
            tv::set_slot(col->table_oid, PyLong_FromUnsignedLong(ftable));
            if (!col->table_oid) { ok = false; break; }
        }
        if (ftablecol > 0) {
            tv::set_slot(col->table_column, long_or_null(ftablecol));
            if (!col->table_column) { ok = false; break; }
        }
        PyTuple_SET_ITEM(description.get(), i, column.release());

        PyObject* cast = curs_get_cast(curs, type_code.get());
        if (!cast) { ok = false; break; }
        if (cast == bytea_typecaster && PQbinaryTuples(res)) cast = default_typecaster;
        PyTuple_SET_ITEM(casts.get(), i, Py_NewRef(cast));
    }

    if (ok) {
        tv::set_slot(curs->description, description.release());
        tv::set_slot(curs->column_casts, casts.release());
    }
    gil.release();
    guard.unlock();
    gil.reacquire();
    return ok ? 0 : -1;
}
