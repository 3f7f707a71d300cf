// The text conversions that follow a connection's client encoding, and
// the escaping that depends on the connection's settings.
#include "connection/connection.hpp"

using tv::ref;

namespace {

PyObject* decode_utf8(const char* s, Py_ssize_t n, const char* errors)
{
    return PyUnicode_DecodeUTF8(s, n, errors);
}
PyObject* decode_latin1(const char* s, Py_ssize_t n, const char* errors)
{
    return PyUnicode_DecodeLatin1(s, n, errors);
}

void conn_set_fast_codec(connectionObject* conn)
{
    const char* name = conn->encoding.get();
    if (std::strcmp(name, "UTF8") == 0) conn->fast_decoder = decode_utf8;
    else if (std::strcmp(name, "LATIN1") == 0) conn->fast_decoder = decode_latin1;
    else conn->fast_decoder = nullptr;
}

}  // namespace

int conn_apply_encoding(connectionObject* conn, const char* name)
{
    char* norm = nullptr;
    ref codec = ref::steal(codec_for_pg_encoding(name, &norm));
    if (!codec) return -1;
    tv::record_text owned(norm);
    ref codec_bytes = ref::steal(as_utf8_bytes(codec.release()));
    if (!codec_bytes) return -1;
    const char* cname = PyBytes_AS_STRING(codec_bytes.get());
    ref encoder = ref::steal(PyCodec_Encoder(cname));
    if (!encoder) return -1;
    ref decoder = ref::steal(PyCodec_Decoder(cname));
    if (!decoder) return -1;

    conn->encoding = std::move(owned);
    tv::set_slot(conn->codec_encoder, encoder.release());
    tv::set_slot(conn->codec_decoder, decoder.release());
    conn_set_fast_codec(conn);
    conn->encoding_uncoded = false;
    ++conn->encoding_generation;
    return 0;
}

namespace {

void remember_reported(connectionObject* conn, const char* reported)
{
    // PostgreSQL's names are short; one too long to keep would only be
    // followed again after every command.
    std::snprintf(conn->reported_encoding, sizeof(conn->reported_encoding), "%s", reported);
}

// ASCII reads the same in every client encoding PostgreSQL has: what an
// encoding without a Python codec still lets through.
PyObject* raise_uncoded(connectionObject* conn)
{
    PyErr_Format(OperationalError,
                 "no Python encoding for PostgreSQL encoding '%s': only ASCII text can be "
                 "sent or read until the client encoding is changed",
                 conn->encoding ? conn->encoding.get() : conn->reported_encoding);
    return nullptr;
}

bool all_ascii(const char* s, Py_ssize_t n)
{
    for (Py_ssize_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

}  // namespace

int conn_adopt_server_encoding(connectionObject* conn, const char* reported)
{
    if (conn_apply_encoding(conn, reported) < 0) return -1;
    remember_reported(conn, reported);
    return 0;
}

bool conn_encoding_current(connectionObject* conn) noexcept
{
    if (!conn->pgconn) return true;
    const char* now = PQparameterStatus(conn->pgconn, "client_encoding");
    return !now || std::strcmp(now, conn->reported_encoding) == 0;
}

void conn_follow_encoding(connectionObject* conn)
{
    if (conn_encoding_current(conn)) return;
    // Copied: the codec lookups run Python code, which may reach libpq.
    char reported[sizeof(conn->reported_encoding)];
    std::snprintf(reported, sizeof(reported), "%s",
                  PQparameterStatus(conn->pgconn, "client_encoding"));
    debug_trace("conn_follow_encoding: %s -> %s\n", conn->reported_encoding, reported);
    // An exception on its way out (a wait callback's) is kept aside.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (conn_apply_encoding(conn, reported) < 0) {
        // The server uses it all the same: exchanging text by another
        // codec would corrupt it, so only ASCII goes through until the
        // encoding changes again.
        PyErr_Clear();
        char* norm = nullptr;
        if (clear_encoding_name(reported, &norm) == 0) conn->encoding = tv::record_text(norm);
        else PyErr_Clear();
        tv::clear_slot(conn->codec_encoder);
        tv::clear_slot(conn->codec_decoder);
        conn->fast_decoder = nullptr;
        conn->encoding_uncoded = true;
        ++conn->encoding_generation;
    }
    remember_reported(conn, reported);
    PyErr_Restore(type, value, traceback);
}

void conn_follow_encoding_locked(connectionObject* conn, tv::without_gil& gil)
{
    if (conn_encoding_current(conn)) return;
    const bool detached = gil.released();
    gil.reacquire();
    conn_follow_encoding(conn);
    if (detached) gil.release();
}

PyObject* conn_encode_text(connectionObject* conn, PyObject* text)
{
    // Every str query comes this way: the encodings that have a native
    // decoder have a native encoder too, with the same strict errors as the
    // codec, and skip the call into Python.
    if (conn && PyUnicode_Check(text)) {
        if (conn->fast_decoder == decode_utf8) return PyUnicode_AsUTF8String(text);
        if (conn->fast_decoder == decode_latin1) return PyUnicode_AsLatin1String(text);
    }
    if (conn && conn->codec_encoder) {
        ref res = ref::steal(PyObject_CallOneArg(conn->codec_encoder, text));
        if (!res) return nullptr;
        return PySequence_GetItem(res.get(), 0);
    }
    if (conn && conn->encoding_uncoded) {
        if (PyUnicode_Check(text) && PyUnicode_IS_ASCII(text)) return PyUnicode_AsASCIIString(text);
        if (!PyUnicode_Check(text)) {
            PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(text)->tp_name);
            return nullptr;
        }
        return raise_uncoded(conn);
    }
    return PyUnicode_AsUTF8String(text);
}

PyObject* conn_decode_text(connectionObject* conn, const char* text, Py_ssize_t len)
{
    if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(text));
    if (conn && conn->fast_decoder) return conn->fast_decoder(text, len, nullptr);
    if (conn && conn->codec_decoder) {
        ref bytes = ref::steal(PyBytes_FromStringAndSize(text, len));
        if (!bytes) return nullptr;
        ref res = ref::steal(PyObject_CallOneArg(conn->codec_decoder, bytes.get()));
        if (!res) return nullptr;
        return PySequence_GetItem(res.get(), 0);
    }
    if (conn && conn->encoding_uncoded) {
        if (all_ascii(text, len)) return PyUnicode_DecodeASCII(text, len, nullptr);
        return raise_uncoded(conn);
    }
    return PyUnicode_DecodeUTF8(text, len, nullptr);
}

PyObject* conn_decode_message(connectionObject* conn, const char* text)
{
    // Every query's status and column names come this way: the encodings
    // decoded natively skip the call into the Python codec (same result,
    // same "replace" handling).
    if (text && conn && conn->fast_decoder)
        return conn->fast_decoder(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    return chars_to_text(text, -1, conn ? conn->codec_decoder : nullptr);
}

PyObject* conn_decode_message_again(connectionObject* conn, const char* text, PyObject* previous)
{
    // Only where ASCII decodes to itself for certain; an exact str only, so
    // nothing of a subclass's making is handed back.
    if (text && previous && conn && conn->fast_decoder && PyUnicode_CheckExact(previous) &&
        PyUnicode_IS_COMPACT_ASCII(previous)) {
        const size_t n = std::strlen(text);
        if (static_cast<size_t>(PyUnicode_GET_LENGTH(previous)) == n &&
            std::memcmp(PyUnicode_DATA(previous), text, n) == 0)
            return Py_NewRef(previous);
    }
    return conn_decode_message(conn, text);
}

char* escape_string_literal(connectionObject* conn, const char* text, Py_ssize_t len,
                            char* buffer, Py_ssize_t* out_len)
{
    // The setting can change during the session (SET standard_conforming_strings):
    // follow what the server reports now, or backslashes would be mis-escaped.
    const bool live = conn && conn->pgconn;
    if (live) conn->needs_e_quotes = server_needs_e_quotes(conn->pgconn);
    const size_t n = std::strlen(text);
    // Without a connection libpq would escape by whatever encoding and
    // quoting setting the last connection in the process had: escape here
    // instead, in a form every server reads the same way (backslashes only
    // ever inside E'').
    const bool own_backslashes = !live && std::memchr(text, '\\', n) != nullptr;
    const bool eflag = live ? conn->needs_e_quotes != 0 : own_backslashes;
    if (len >= 0 && static_cast<size_t>(len) != n) {
        PyErr_SetString(PyExc_ValueError,
                        "A string literal cannot contain NUL (0x00) characters.");
        return nullptr;
    }
    char* out = buffer;
    if (!out) {
        out = static_cast<char*>(std::malloc(2 * n + 4));
        if (!out) { PyErr_NoMemory(); return nullptr; }
    }
    char* p = out;
    if (eflag) *p++ = 'E';
    *p++ = '\'';
    size_t m;
    if (conn && conn->pgconn) {
        int err = 0;
        m = PQescapeStringConn(conn->pgconn, p, text, n, &err);
    } else {
        m = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = text[i];
            if (c == '\'' || (c == '\\' && own_backslashes)) p[m++] = c;
            p[m++] = c;
        }
    }
    p[m] = '\'';
    p[m + 1] = '\0';
    if (out_len) *out_len = static_cast<Py_ssize_t>(m + 2 + (eflag ? 1 : 0));
    return out;
}

char* escape_identifier(connectionObject* conn, const char* text, Py_ssize_t len)
{
    if (!conn || !conn->pgconn) {
        PyErr_SetString(InterfaceError, "connection not valid");
        return nullptr;
    }
    if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(text));
    char* rv = PQescapeIdentifier(conn->pgconn, text, static_cast<size_t>(len));
    if (!rv) {
        const char* msg = PQerrorMessage(conn->pgconn);
        if (!msg || !*msg) msg = "no message provided";
        PyErr_Format(InterfaceError, "failed to escape identifier: %s", msg);
    }
    return rv;
}


PyObject* conn_sql_bytes(connectionObject* conn, PyObject* text, const char* what)
{
    ref bytes;
    if (PyUnicode_Check(text)) {
        bytes = ref::steal(conn_encode_text(conn, text));
        if (!bytes) return nullptr;
    } else if (PyBytes_Check(text)) {
        bytes = ref::borrow(text);
    } else {
        PyErr_Format(PyExc_TypeError, "Expected bytes or unicode string, got %s instead",
                     Py_TYPE(text)->tp_name);
        return nullptr;
    }
    // Handed to libpq as a C string, which would end at the NUL.
    if (std::memchr(PyBytes_AS_STRING(bytes.get()), '\0',
                    static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())))) {
        PyErr_Format(PyExc_ValueError, "%s cannot contain NUL (0x00) characters.", what);
        return nullptr;
    }
    return bytes.release();
}

char* conn_quote_identifier(connectionObject* conn, PyObject* name, const char* what)
{
    if (!conn || !conn->pgconn) {
        PyErr_SetString(InterfaceError, "connection not valid");
        return nullptr;
    }
    // By the client encoding: libpq escapes by it, and the server reads the
    // name by it.
    ref bytes = ref::steal(conn_sql_bytes(conn, name, what));
    if (!bytes) return nullptr;
    return escape_identifier(conn, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
}
