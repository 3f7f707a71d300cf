// The date/time wrapper: dates, times, datetimes and timedeltas as SQL
// literals with an explicit cast; the DB-API constructors and the FromPy
// factories that build wrappers.
#include "base/pydatetime.hpp"
#include "adapt/adapt.hpp"

#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>

using tv::ref;

namespace {

// Every wrapper this file builds is allocated as pydatetimeType, so the cast only reinterprets the
// record; `adapted` and `type` are read through it.
pydatetimeObject* as_pydatetime(PyObject* o) noexcept
{
    return reinterpret_cast<pydatetimeObject*>(o);
}

// Slots handed to tv::interned for the names tzinfo, isoformat and astimezone; they start null.
PyObject* s_tzinfo = nullptr;
PyObject* s_isoformat = nullptr;
PyObject* s_astimezone = nullptr;

// The casts by kind code, naive and aware.
struct kind_casts {
    const char* naive;
    const char* aware;
};
// Indexed by the kind code: row 0 time, 1 date, 2 timestamp. The static_assert ties the row count
// to PYDATETIME_INTERVAL, so the table covers every kind below interval and interval itself has no
// row.
constexpr kind_casts casts_by_kind[] = {
    {"'::time", "'::timetz"},             // PYDATETIME_TIME
    {"'::date", "'::date"},               // PYDATETIME_DATE (no tzinfo read)
    {"'::timestamp", "'::timestamptz"},   // PYDATETIME_TIMESTAMP
};
static_assert(std::size(casts_by_kind) == PYDATETIME_INTERVAL);

// A new wrapper around `obj` (stolen) with kind `code`.
PyObject* pydatetime_wrap(PyObject* obj, int code)
{
    // Taking ownership before allocating means `obj` is released if tp_alloc fails, and a null
    // `obj` from a failed constructor call returns null with that call's exception still set.
    ref adapted = ref::steal(obj);
    if (!adapted) return nullptr;
    PyObject* w = pydatetimeType.tp_alloc(&pydatetimeType, 0);
    if (!w) return nullptr;
    as_pydatetime(w)->adapted = adapted.release();
    as_pydatetime(w)->type = code;
    return w;
}

// '<days> days <seconds>.<micro> seconds'::interval from the normalised
// fields, which need no quoting.
PyObject* interval_literal(PyObject* adapted)
{
    if (!PyDelta_Check(adapted)) {
        PyErr_Format(PyExc_TypeError, "an interval wrapper needs a datetime.timedelta, not %s",
                     Py_TYPE(adapted)->tp_name);
        return nullptr;
    }
    // The fields are normalised: seconds 0..86399 and microseconds 0..999999 are never negative,
    // and only days carry a sign, so 80 bytes hold any of them. Example: timedelta(hours=-1) is
    // days -1, seconds 82800, giving '-1 days 82800.000000 seconds'::interval.
    char buf[80];
    const int n = std::snprintf(buf, sizeof(buf), "'%d days %d.%06d seconds'::interval",
                                PyDateTime_DELTA_GET_DAYS(adapted),
                                PyDateTime_DELTA_GET_SECONDS(adapted),
                                PyDateTime_DELTA_GET_MICROSECONDS(adapted));
    return PyBytes_FromStringAndSize(buf, n);
}

// 'isoformat()'<cast>. The text goes inside quotes unescaped, which is
// sound for what the datetime types produce; an isoformat() override
// producing quotes or backslashes is refused rather than spliced in.
PyObject* iso_literal(PyObject* adapted, const char* cast)
{
    // tv::interned yields the name or null, and null means an exception is already set.
    PyObject* name = tv::interned(s_isoformat, "isoformat");
    if (!name) return nullptr;
    ref iso = ref::steal(PyObject_CallMethodNoArgs(adapted, name));
    if (!iso) return nullptr;
    const char* text = nullptr;
    Py_ssize_t len = 0;
    // A str is read in place. Any other result is passed to as_utf8_bytes, and `iso` then holds
    // the bytes that `text` points into, keeping them alive to the end.
    if (PyUnicode_Check(iso.get())) {
        // The UTF-8 form of an ASCII str is its own data: nothing allocated.
        if (!(text = PyUnicode_AsUTF8AndSize(iso.get(), &len))) return nullptr;
    } else {
        iso = ref::steal(as_utf8_bytes(iso.release()));
        if (!iso) return nullptr;
        text = PyBytes_AS_STRING(iso.get());
        len = PyBytes_GET_SIZE(iso.get());
    }
    // A quote would close the literal early, a backslash can act as an escape under some server
    // string settings, and a NUL would cut the query text short.
    for (Py_ssize_t i = 0; i < len; ++i) {
        if (text[i] == '\'' || text[i] == '\\' || text[i] == '\0') {
            PyErr_Format(PyExc_ValueError,
                         "isoformat() of %s returned text that cannot be quoted as a literal",
                         Py_TYPE(adapted)->tp_name);
            return nullptr;
        }
    }
    const Py_ssize_t cast_len = static_cast<Py_ssize_t>(std::strlen(cast));
    // One byte for the opening quote; the closing quote is the first character of every cast.
    // Example: "12:30:00" with "'::time" needs 1 + 8 + 7 = 16 bytes, giving '12:30:00'::time.
    if (len > PY_SSIZE_T_MAX - 1 - cast_len) return PyErr_NoMemory();
    PyObject* out = PyBytes_FromStringAndSize(nullptr, 1 + len + cast_len);
    if (!out) return nullptr;
    char* p = PyBytes_AS_STRING(out);
    *p++ = '\'';
    std::memcpy(p, text, static_cast<size_t>(len));
    std::memcpy(p + len, cast, static_cast<size_t>(cast_len));
    return out;
}

PyObject* pydatetime_getquoted(PyObject* o, PyObject*)
{
    pydatetimeObject* self = as_pydatetime(o);
    PyObject* adapted = self->adapted;
    if (!adapted) return raise_uninitialised(o);
    const int code = self->type;
    // -1 is the kind pydatetime_init stores when no kind was given, and the `type` member is
    // read-only, so such a wrapper is refused here.
    if (code < 0) {
        PyErr_Format(PyExc_ValueError,
                     "a datetime wrapper of kind %d cannot be quoted: the kind must be "
                     "0 (time), 1 (date), 2 (timestamp) or 3 (interval)", code);
        return nullptr;
    }
    // Every code from PYDATETIME_INTERVAL up takes the interval path, so the table below is only
    // indexed with 0, 1 or 2.
    if (code >= PYDATETIME_INTERVAL) return interval_literal(adapted);

    const kind_casts& casts = casts_by_kind[code];
    const char* cast = casts.naive;
    // Only time and datetime values are asked for tzinfo; a non-None tzinfo picks the aware cast.
    // Example: a datetime with tzinfo=timezone.utc quotes as '...'::timestamptz.
    if (code != PYDATETIME_DATE) {
        PyObject* name = tv::interned(s_tzinfo, "tzinfo");
        if (!name) return nullptr;
        ref tz = ref::steal(PyObject_GetAttr(adapted, name));
        if (!tz) return nullptr;
        if (tz.get() != Py_None) cast = casts.aware;
    }
    return iso_literal(adapted, cast);
}

int pydatetime_init(PyObject* o, PyObject* args, PyObject* kwargs)
{
    // Both parameters are positional-only (their keyword names are empty), and the kind defaults
    // to -1.
    static const char* kwlist[] = {"", "", nullptr};
    PyObject* obj = nullptr;
    int code = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|i", const_cast<char**>(kwlist), &obj,
                                     &code))
        return -1;
    pydatetimeObject* self = as_pydatetime(o);
    // set_slot takes the new reference, so a repeated __init__ replaces the earlier object.
    tv::set_slot(self->adapted, Py_NewRef(obj));
    self->type = code;
    return 0;
}

// Splits seconds into whole seconds and microseconds rounded to nearest,
// halves away from zero; false with ValueError for what no int holds.
bool split_seconds(double seconds, int* whole, int* micro)
{
    // floor, not truncation, keeps microseconds non-negative: -1.25 gives whole -2 and micro
    // 750000, and 30.25 gives 30 and 250000. NaN fails both comparisons and is rejected with the
    // out-of-range values.
    const double w = std::floor(seconds);
    if (!(w >= std::numeric_limits<int>::min() && w <= std::numeric_limits<int>::max())) {
        PyErr_SetString(PyExc_ValueError, "seconds value out of range");
        return false;
    }
    *whole = static_cast<int>(w);
    *micro = static_cast<int>(std::round((seconds - w) * 1000000.0));
    return true;
}

// The constructors' common parts; `tz` null when the caller gave none.
PyObject* make_time(int hour, int minute, double seconds, PyObject* tz)
{
    int whole = 0, micro = 0;
    if (!split_seconds(seconds, &whole, &micro)) return nullptr;
    // An omitted tz becomes None, making a naive time. If the fields are invalid, Time_FromTime
    // returns null with an exception set, and pydatetime_wrap passes that on.
    return pydatetime_wrap(
        PyDateTimeAPI->Time_FromTime(hour, minute, whole, micro, tz ? tz : Py_None,
                                     PyDateTimeAPI->TimeType),
        PYDATETIME_TIME);
}

PyObject* make_timestamp(int year, int month, int day, int hour, int minute, double seconds,
                         PyObject* tz)
{
    int whole = 0, micro = 0;
    if (!split_seconds(seconds, &whole, &micro)) return nullptr;
    return pydatetime_wrap(
        PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, hour, minute, whole, micro,
                                                tz ? tz : Py_None, PyDateTimeAPI->DateTimeType),
        PYDATETIME_TIMESTAMP);
}

// The local-time breakdown of floor(ticks); `fraction` gets the rest.
bool ticks_localtime(double ticks, std::tm* tm, double* fraction)
{
    // Flooring leaves `fraction` in [0, 1): for ticks 1.75, t is 1 and the 0.75 is added to tm_sec
    // by the callers.
    const double whole = std::floor(ticks);
    // Outside time_t (or NaN) there is nothing localtime could break down.
    constexpr double lo = static_cast<double>(std::numeric_limits<std::time_t>::min());
    // The largest time_t may round up when converted to double, so the upper bound is exclusive.
    // NaN fails both comparisons.
    constexpr double hi = static_cast<double>(std::numeric_limits<std::time_t>::max());
    if (whole >= lo && whole < hi) {
        const std::time_t t = static_cast<std::time_t>(whole);
        // localtime_r breaks the value down in the process's local zone into the caller's tm, with
        // no shared static buffer.
        if (localtime_r(&t, tm)) {
            *fraction = ticks - whole;
            return true;
        }
    }
    PyErr_SetString(InterfaceError, "failed localtime call");
    return false;
}

PyMethodDef pydatetime_methods[] = {
    {"getquoted", pydatetime_getquoted, METH_NOARGS,
     "getquoted($self, /)\n--\n\n"
     "getquoted() -> wrapped object value as SQL date/time"},
    {"__conform__", adapter_conform, METH_O, adapter_conform_doc},
    {nullptr, nullptr, 0, nullptr},
};
static_assert(std::size(pydatetime_methods) == 2 + 1);

PyMemberDef pydatetime_members[] = {
    {"adapted", T_OBJECT, offsetof(pydatetimeObject, adapted), READONLY, nullptr},
    {"type", T_INT, offsetof(pydatetimeObject, type), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
static_assert(std::size(pydatetime_members) == 2 + 1);

}  // namespace

// ---------------------------------------------------------------------------
// Module functions

PyObject* tolvar_Date(PyObject*, PyObject* args)
{
    int year = 0, month = 0, day = 0;
    if (!PyArg_ParseTuple(args, "iii", &year, &month, &day)) return nullptr;
    // An invalid date makes PyDate_FromDate return null with an exception set, and pydatetime_wrap
    // passes that on.
    return pydatetime_wrap(PyDate_FromDate(year, month, day), PYDATETIME_DATE);
}

PyObject* tolvar_Time(PyObject*, PyObject* args)
{
    int hour = 0, minute = 0;
    double seconds = 0.0;
    PyObject* tz = nullptr;
    if (!PyArg_ParseTuple(args, "iid|O", &hour, &minute, &seconds, &tz)) return nullptr;
    return make_time(hour, minute, seconds, tz);
}

PyObject* tolvar_Timestamp(PyObject*, PyObject* args)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double seconds = 0.0;
    PyObject* tz = nullptr;
    // Hour, minute, seconds and tz are optional but positional, so a tz can only be given after
    // the seconds.
    if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hour, &minute, &seconds, &tz))
        return nullptr;
    return make_timestamp(year, month, day, hour, minute, seconds, tz);
}

PyObject* tolvar_DateFromTicks(PyObject*, PyObject* args)
{
    double ticks = 0.0;
    if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
    std::tm tm{};
    double fraction = 0.0;
    if (!ticks_localtime(ticks, &tm, &fraction)) return nullptr;
    // tm counts years from 1900 and months from 0.
    return pydatetime_wrap(PyDate_FromDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                           PYDATETIME_DATE);
}

PyObject* tolvar_TimeFromTicks(PyObject*, PyObject* args)
{
    double ticks = 0.0;
    if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
    std::tm tm{};
    double fraction = 0.0;
    if (!ticks_localtime(ticks, &tm, &fraction)) return nullptr;
    // No tz is passed, so the time is naive and quotes as ::time.
    return make_time(tm.tm_hour, tm.tm_min, tm.tm_sec + fraction, nullptr);
}

PyObject* tolvar_TimestampFromTicks(PyObject*, PyObject* args)
{
    double ticks = 0.0;
    if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
    std::tm tm{};
    double fraction = 0.0;
    if (!ticks_localtime(ticks, &tm, &fraction)) return nullptr;
    // The timestamp is first built naive from the local breakdown and made aware afterwards.
    ref w = ref::steal(make_timestamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec + fraction, nullptr));
    if (!w) return nullptr;
    // astimezone() attaches the local zone: the value quotes as timestamptz.
    PyObject* name = tv::interned(s_astimezone, "astimezone");
    if (!name) return nullptr;
    pydatetimeObject* self = as_pydatetime(w.get());
    // astimezone() with no argument reads a naive datetime as local time.
    PyObject* aware = PyObject_CallMethodNoArgs(self->adapted, name);
    if (!aware) return nullptr;
    // The aware value replaces the naive one while the kind stays TIMESTAMP, so getquoted then
    // finds a tzinfo.
    tv::set_slot(self->adapted, aware);
    return w.release();
}

PyObject* tolvar_DateFromPy(PyObject*, PyObject* args)
{
    PyObject* obj = nullptr;
    // O! admits subclasses of the given type as well as the type itself.
    if (!PyArg_ParseTuple(args, "O!", PyDateTimeAPI->DateType, &obj)) return nullptr;
    return pydatetime_wrap(Py_NewRef(obj), PYDATETIME_DATE);
}

PyObject* tolvar_TimeFromPy(PyObject*, PyObject* args)
{
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O!", PyDateTimeAPI->TimeType, &obj)) return nullptr;
    return pydatetime_wrap(Py_NewRef(obj), PYDATETIME_TIME);
}

PyObject* tolvar_TimestampFromPy(PyObject*, PyObject* args)
{
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O!", PyDateTimeAPI->DateTimeType, &obj)) return nullptr;
    return pydatetime_wrap(Py_NewRef(obj), PYDATETIME_TIMESTAMP);
}

PyObject* tolvar_IntervalFromPy(PyObject*, PyObject* args)
{
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O!", PyDateTimeAPI->DeltaType, &obj)) return nullptr;
    return pydatetime_wrap(Py_NewRef(obj), PYDATETIME_INTERVAL);
}

// These return null until pydatetime_capsule_setup has filled PyDateTimeAPI.
PyTypeObject* pydatetime_date_type() { return PyDateTimeAPI ? PyDateTimeAPI->DateType : nullptr; }
PyTypeObject* pydatetime_time_type() { return PyDateTimeAPI ? PyDateTimeAPI->TimeType : nullptr; }
PyTypeObject* pydatetime_datetime_type()
{
    return PyDateTimeAPI ? PyDateTimeAPI->DateTimeType : nullptr;
}
PyTypeObject* pydatetime_delta_type() { return PyDateTimeAPI ? PyDateTimeAPI->DeltaType : nullptr; }

// ---------------------------------------------------------------------------
// The wrapper type and its set-up

// `adapted` leads the record as in the single-value adapters, so their
// destructor, __conform__ and str() serve this type too.
static_assert(offsetof(pydatetimeObject, adapted) == offsetof(adapterObject, adapted));

// Construction goes through the shared adapter_new and then pydatetime_init. The factories above
// instead call tp_alloc directly and set both fields themselves.
PyTypeObject pydatetimeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvar2._tolvar.datetime",
    .tp_basicsize = sizeof(pydatetimeObject),
    .tp_dealloc = adapter_dealloc,
    .tp_str = adapter_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "datetime(obj, type=-1, /)\n--\n\n"
              "datetime(datetime, type) -> new datetime wrapper object",
    .tp_methods = pydatetime_methods,
    .tp_members = pydatetime_members,
    .tp_init = pydatetime_init,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = adapter_new,
};

// PyDateTimeAPI must be filled by this call before any constructor or factory in this file runs,
// since they all call through it.
int pydatetime_capsule_setup()
{
    return tolvar_import_datetime(PyDateTimeAPI);
}

int pydatetime_type_setup()
{
    // The static type object was initialised with a null type, so its metatype is set before
    // PyType_Ready.
    Py_SET_TYPE(&pydatetimeType, &PyType_Type);
    return PyType_Ready(&pydatetimeType);
}
