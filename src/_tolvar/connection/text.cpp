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
    return 0;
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

