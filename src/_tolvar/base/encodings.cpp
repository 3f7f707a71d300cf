// PostgreSQL encoding names and their interpreter codecs.
#include "base/base.hpp"

#include <iterator>

using tv::ref;

// The module's "encodings" dict, mapping a PostgreSQL encoding name to a codec name. It stays null
// until encodings_init runs, and lookup_codec then finds nothing.
PyObject* tolvar_encodings = nullptr;

namespace {

// pgname is the dict key, stored exactly as written; codec is the interpreter codec name stored as
// its value.
struct encoding_row {
    const char* pgname;
    const char* codec;
};

// Inserted exactly as listed; lookups use the normalised spelling.
constexpr encoding_row encodings_table[] = {
    {"ABC", "cp1258"},
    {"ALT", "cp866"},
    {"BIG5", "big5"},
    {"EUC_CN", "euccn"},
    {"EUC_JIS_2004", "euc_jis_2004"},
    {"EUC_JP", "euc_jp"},
    {"EUC_KR", "euc_kr"},
    {"GB18030", "gb18030"},
    {"GBK", "gbk"},
    {"ISO_8859_1", "iso8859_1"},
    {"ISO_8859_2", "iso8859_2"},
    {"ISO_8859_3", "iso8859_3"},
    {"ISO_8859_5", "iso8859_5"},
    {"ISO_8859_6", "iso8859_6"},
    {"ISO_8859_7", "iso8859_7"},
    {"ISO_8859_8", "iso8859_8"},
    {"ISO_8859_9", "iso8859_9"},
    {"ISO_8859_10", "iso8859_10"},
    {"ISO_8859_13", "iso8859_13"},
    {"ISO_8859_14", "iso8859_14"},
    {"ISO_8859_15", "iso8859_15"},
    {"ISO_8859_16", "iso8859_16"},
    {"JOHAB", "johab"},
    {"KOI8", "koi8_r"},
    {"KOI8R", "koi8_r"},
    {"KOI8U", "koi8_u"},
    {"LATIN1", "iso8859_1"},
    {"LATIN2", "iso8859_2"},
    {"LATIN3", "iso8859_3"},
    {"LATIN4", "iso8859_4"},
    {"LATIN5", "iso8859_9"},
    {"LATIN6", "iso8859_10"},
    {"LATIN7", "iso8859_13"},
    {"LATIN8", "iso8859_14"},
    {"LATIN9", "iso8859_15"},
    {"LATIN10", "iso8859_16"},
    {"Mskanji", "cp932"},
    {"ShiftJIS", "cp932"},
    {"SHIFT_JIS_2004", "shift_jis_2004"},
    {"SJIS", "cp932"},
    {"SQL_ASCII", "ascii"},
    {"TCVN", "cp1258"},
    {"TCVN5712", "cp1258"},
    {"UHC", "cp949"},
    {"UNICODE", "utf_8"},
    {"UTF8", "utf_8"},
    {"VSCII", "cp1258"},
    {"WIN", "cp1251"},
    {"WIN866", "cp866"},
    {"WIN874", "cp874"},
    {"WIN932", "cp932"},
    {"WIN936", "gbk"},
    {"WIN949", "cp949"},
    {"WIN950", "cp950"},
    {"WIN1250", "cp1250"},
    {"WIN1251", "cp1251"},
    {"WIN1252", "cp1252"},
    {"WIN1253", "cp1253"},
    {"WIN1254", "cp1254"},
    {"WIN1255", "cp1255"},
    {"WIN1256", "cp1256"},
    {"WIN1257", "cp1257"},
    {"WIN1258", "cp1258"},
    {"Windows932", "cp932"},
    {"Windows936", "gbk"},
    {"Windows949", "cp949"},
    {"Windows950", "cp950"},
};
// Pins the row count, so adding or dropping a row without updating the number fails to compile.
static_assert(std::size(encodings_table) == 67);

// Tests plain ASCII ranges, so it does not depend on the locale as isalnum would. Every byte of
// 0x80 and above counts as non-alphanumeric, so normalisation drops it.
constexpr bool is_ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Looks up the normalised name; a new reference to the codec name, or null
// with OperationalError set (the normalised name stays with the caller).
PyObject* lookup_codec(const char* normalised)
{
    // PyDict_GetItemString gives a borrowed reference and hides lookup errors, so any miss,
    // including one before initialisation, ends in the same OperationalError.
    PyObject* codec = tolvar_encodings
        ? PyDict_GetItemString(tolvar_encodings, normalised) : nullptr;
    if (!codec) {
        PyErr_Format(OperationalError, "no Python encoding for PostgreSQL encoding '%s'",
                     normalised);
        return nullptr;
    }
    // The dict's reference is borrowed, so a new one is taken for the caller.
    return Py_NewRef(codec);
}

}  // namespace

// Keeps only ASCII letters and digits and upper-cases the letters. For example, "utf-8" becomes
// "UTF8" and "Latin_1" becomes "LATIN1". The output is never longer than the input, so strlen+1
// bytes always suffice. The caller frees *out with PyMem_RawFree. name must not be null.
int clear_encoding_name(const char* name, char** out)
{
    char* buf = static_cast<char*>(PyMem_RawMalloc(std::strlen(name) + 1));
    if (!buf) { PyErr_NoMemory(); return -1; }
    char* d = buf;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(name); *s; ++s) {
        if (!is_ascii_alnum(*s)) continue;
        *d++ = static_cast<char>((*s >= 'a' && *s <= 'z') ? *s - 'a' + 'A' : *s);
    }
    *d = '\0';
    debug_trace("clear_encoding_name: %s -> %s\n", name, buf);
    *out = buf;
    return 0;
}

// The normalised name goes to *out only when the lookup succeeds and out is non-null; otherwise it
// is freed here. For example, "utf-8" normalises to "UTF8", which the table maps to "utf_8".
PyObject* codec_for_pg_encoding(const char* name, char** out)
{
    char* norm = nullptr;
    if (clear_encoding_name(name, &norm) < 0) return nullptr;
    PyObject* codec = lookup_codec(norm);
    if (codec && out) *out = norm;
    else PyMem_RawFree(norm);
    return codec;
}

// A second call does nothing. The global is set before the rows go in, so the table is filled into
// the same dict the module exposes.
int encodings_init(PyObject* module)
{
    if (tolvar_encodings) {
        debug_trace("encodings_init(): already called\n");
        return 0;
    }
    ref dict = ref::steal(PyDict_New());
    if (!dict) return -1;
    // PyModule_AddObjectRef does not steal, so the module holds its own reference and the global
    // keeps the one from PyDict_New.
    if (PyModule_AddObjectRef(module, "encodings", dict.get()) < 0) return -1;
    tolvar_encodings = dict.release();
    for (const auto& row : encodings_table) {
        ref value = ref::steal(PyUnicode_FromString(row.codec));
        if (!value || PyDict_SetItemString(tolvar_encodings, row.pgname, value.get()) < 0)
            return -1;
    }
    return 0;
}
