// The description of a result and the typecaster chosen for each of its
// columns: what the cursor needs before it can build rows.
//
// The typecasters are chosen when the statement completes, as the registries
// stand then. The Column objects of `description` are made only when the
// attribute is first read, from what was copied out of the result (the
// result itself may be gone by then): most statements' descriptions are
// never looked at, and making them was most of the cost of a short query.
#include "cursor/cursor.hpp"
#include "typecast/typecast.hpp"

using tv::ref;

namespace {

bool is_ascii(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// Copies what `description` needs of column `i`. A name that is not plain
// ASCII, or whose encoding has no native decoder, is decoded now: by the
// client encoding of this moment, as it would have been at once.
int read_column(connectionObject* conn, PGresult* res, int i, column_info& info)
{
    info.type = PQftype(res, i);
    info.size = PQfsize(res, i);
    info.mod = PQfmod(res, i);
    info.table = PQftable(res, i);
    info.table_column = PQftablecol(res, i);
    const char* name = PQfname(res, i);
    if (!name) name = "";
    const size_t n = std::strlen(name);
    try {
        info.name.assign(name, n);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    if (conn->fast_decoder && is_ascii(name, n)) {
        info.decoded.reset();
        return 0;
    }
    info.decoded = ref::steal(conn_decode_message(conn, name));
    return info.decoded ? 0 : -1;
}

PyObject* long_or_null(long v) { return PyLong_FromLong(v); }

// One Column, filled as a freshly made Column(): the type is called with no
// arguments by nobody else, and its __init__ does nothing without them.
PyObject* make_column(const column_info& info)
{
    ref column = ref::steal(columnType.tp_alloc(&columnType, 0));
    ref type_code = ref::steal(PyLong_FromUnsignedLong(info.type));
    ref name = info.decoded ? info.decoded
                            : ref::steal(PyUnicode_DecodeASCII(
                                  info.name.data(), static_cast<Py_ssize_t>(info.name.size()),
                                  nullptr));
    if (!column || !type_code || !name) return nullptr;
    auto* col = reinterpret_cast<columnObject*>(column.get());
    tv::set_slot(col->type_code, type_code.release());
    tv::set_slot(col->name, name.release());
    tv::set_slot(col->display_size, Py_NewRef(Py_None));

    const int m = info.mod > 0 ? info.mod - 4 : info.mod;
    if (info.type == 1700) {  // NUMERIC: precision and scale live in the modifier
        if (info.size == -1) tv::set_slot(col->internal_size, long_or_null(m >> 16));
        else tv::set_slot(col->internal_size, long_or_null(info.size));
        tv::set_slot(col->precision,
                     PyLong_FromUnsignedLong((static_cast<uint32_t>(m) >> 16) & 0xFFFFu));
        tv::set_slot(col->scale, long_or_null(m & 0xFFFF));
        if (!col->precision || !col->scale) return nullptr;
    } else {
        tv::set_slot(col->internal_size, long_or_null(info.size != -1 ? info.size : m));
    }
    if (!col->internal_size) return nullptr;
    if (info.table != InvalidOid) {
        tv::set_slot(col->table_oid, PyLong_FromUnsignedLong(info.table));
        if (!col->table_oid) return nullptr;
    }
    if (info.table_column > 0) {
        tv::set_slot(col->table_column, long_or_null(info.table_column));
        if (!col->table_column) return nullptr;
    }
    return column.release();
}

}  // namespace

int curs_describe_result(cursorObject* curs)
{
    // The interpreter stays attached throughout: the result claim held by
    // every statement keeps the cursor's result from being replaced while
    // the lookups below run (they may run Python code), so the connection's
    // lock has nothing to guard here.
    connectionObject* conn = curs->connection;
    PGresult* res = curs->pgres.get();
    if (!res) {
        PyErr_SetString(ProgrammingError, "the cursor result was replaced by another thread");
        return -1;
    }

    const int n = PQnfields(res);
    curs->no_tuples = 0;
    curs_clear_description(curs);
    tv::clear_slot(curs->column_casts);

    ref casts = ref::steal(PyTuple_New(n));
    if (!casts) return -1;
    try {
        curs->columns.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    curs->column_count = n;
    const bool binary = PQbinaryTuples(res) != 0;

    for (int i = 0; i < n; ++i) {
        column_info& info = curs->columns[static_cast<size_t>(i)];
        if (read_column(conn, res, i, info) < 0) return -1;
        ref type_code = ref::steal(PyLong_FromUnsignedLong(info.type));
        if (!type_code) return -1;
        PyObject* cast = curs_get_cast(curs, type_code.get());
        if (cast == bytea_typecaster && binary) cast = default_typecaster;
        PyTuple_SET_ITEM(casts.get(), i, Py_NewRef(cast));
    }

    tv::set_slot(curs->column_casts, casts.release());
    curs->description_pending = true;
    return 0;
}

PyObject* curs_description(cursorObject* curs)
{
    while (curs->description_pending) {
        const size_t n = curs->columns.size();
        ref description = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
        if (!description) return nullptr;
        // A collection started by that allocation may have run finalizers
        // that used this cursor: start again from what it holds now.
        if (!curs->description_pending || curs->columns.size() != n) continue;
        // Nothing below allocates a container the collector tracks, so no
        // Python code runs until the description is in place.
        for (size_t i = 0; i < n; ++i) {
            PyObject* column = make_column(curs->columns[i]);
            if (!column) return nullptr;
            PyTuple_SET_ITEM(description.get(), static_cast<Py_ssize_t>(i), column);
        }
        curs->description_pending = false;
        tv::set_slot(curs->description, description.release());
    }
    return curs->description ? curs->description : Py_None;
}

void curs_clear_description(cursorObject* curs)
{
    curs->description_pending = false;
    tv::clear_slot(curs->description);
}
