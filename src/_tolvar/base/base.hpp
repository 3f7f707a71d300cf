// The bottom layer of the core: owned references, scoped guards, owned
// libpq memory and texts, the trace facility, the process-wide slots, and the
// string and encoding helpers that need no connection. Includes nothing of
// the other folders.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <libpq-fe.h>
#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#define TOLVAR_VERSION "2.9.13 (dt dec pq3 ext lo64)"

#if defined(__GNUC__)
#define TV_EXPORT extern "C" __attribute__((visibility("default")))
#define TV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TV_EXPORT extern "C"
#define TV_PRINTF(f, a)
#endif

// Method-table entries for functions taking keywords (or other signatures).
#define TV_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// ---------------------------------------------------------------------------
// Tracing

extern int tolvar_debug_enabled;
void debug_write(const char* fmt, ...) TV_PRINTF(1, 2);

// A macro so that, with tracing off, the arguments are never evaluated.
#define debug_trace(...)                                                      \
    do {                                                                      \
        if (tolvar_debug_enabled) debug_write(__VA_ARGS__);                   \
    } while (0)

// Whether this thread has the interpreter attached. Checked (in builds with
// assertions: the sanitizer build) wherever a Python object's reference
// count changes, so that touching one with the interpreter released fails
// at once instead of corrupting memory some time later.
#define TV_ASSERT_ATTACHED() assert(PyGILState_Check())

namespace tv {

// ---------------------------------------------------------------------------
// An owned reference to a Python object.

class ref {
public:
    ref() noexcept = default;
    ref(std::nullptr_t) noexcept {}
    ~ref() { if (p_) { TV_ASSERT_ATTACHED(); Py_DECREF(p_); } }

    // Take over a reference the caller owns (a new reference, or null).
    static ref steal(PyObject* p) noexcept { ref r; r.p_ = p; return r; }
    // Take a new reference to a borrowed object.
    static ref borrow(PyObject* p) noexcept {
        if (p) { TV_ASSERT_ATTACHED(); Py_INCREF(p); }
        return steal(p);
    }

    ref(const ref& o) noexcept : p_(o.p_) { if (p_) { TV_ASSERT_ATTACHED(); Py_INCREF(p_); } }
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ref& operator=(ref o) noexcept { std::swap(p_, o.p_); return *this; }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    // A new reference for the caller, leaving this one intact.
    PyObject* new_ref() const noexcept {
        if (p_) { TV_ASSERT_ATTACHED(); Py_INCREF(p_); }
        return p_;
    }
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = p_; p_ = stolen;
        if (old) { TV_ASSERT_ATTACHED(); Py_DECREF(old); }
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Replace a struct slot holding an owned reference (the Py_SETREF idiom,
// usable with any pointer type that begins with a PyObject header).
template <class T>
inline void set_slot(T*& slot, PyObject* stolen) noexcept {
    T* old = slot;
    slot = reinterpret_cast<T*>(stolen);
    if (old) { TV_ASSERT_ATTACHED(); Py_DECREF(reinterpret_cast<PyObject*>(old)); }
}
template <class T>
inline void clear_slot(T*& slot) noexcept { set_slot(slot, nullptr); }

// ---------------------------------------------------------------------------
// Scoped guards.

// Releases the interpreter for the lifetime of the object; can re-attach
// temporarily (reacquire/release) while a native lock is held.
class without_gil {
public:
    without_gil() noexcept : state_(PyEval_SaveThread()) {}
    ~without_gil() { if (state_) PyEval_RestoreThread(state_); }
    without_gil(const without_gil&) = delete;
    without_gil& operator=(const without_gil&) = delete;

    void reacquire() noexcept { if (state_) { PyEval_RestoreThread(state_); state_ = nullptr; } }
    void release() noexcept { if (!state_) state_ = PyEval_SaveThread(); }
    bool released() const noexcept { return state_ != nullptr; }

private:
    PyThreadState* state_;
};

// Holds a connection's mutex. Only ever constructed while a without_gil
// guard is alive, which is what keeps the lock order right.
class mutex_guard {
public:
    explicit mutex_guard(pthread_mutex_t& m) noexcept : m_(&m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { unlock(); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;
    void unlock() noexcept { if (m_) { pthread_mutex_unlock(m_); m_ = nullptr; } }

private:
    pthread_mutex_t* m_;
};

// Holds a connection's mutex only if it was free. Never waits, so it may be
// tried with the interpreter held without breaking the lock order.
class try_lock {
public:
    explicit try_lock(pthread_mutex_t& m) noexcept
        : m_(pthread_mutex_trylock(&m) == 0 ? &m : nullptr) {}
    ~try_lock() { if (m_) pthread_mutex_unlock(m_); }
    try_lock(const try_lock&) = delete;
    try_lock& operator=(const try_lock&) = delete;
    explicit operator bool() const noexcept { return m_ != nullptr; }

private:
    pthread_mutex_t* m_;
};

// An interned attribute name kept in `slot`, made on first use, so that
// hot paths look attributes up without building a str each time. Borrowed;
// null with an exception when it cannot be made.
inline PyObject* interned(PyObject*& slot, const char* text)
{
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot;
}

// Holds the cyclic collector off while a batch of rows is built. The rows
// and their values form no cycles, yet each container allocated would count
// towards the next collection, and collections over a growing result cost
// more than building it. Whatever was allocated is examined at the next
// collection once the guard is gone.
class gc_pause {
public:
    gc_pause() noexcept : was_enabled_(PyGC_Disable()) {}
    ~gc_pause() { if (was_enabled_) PyGC_Enable(); }
    gc_pause(const gc_pause&) = delete;
    gc_pause& operator=(const gc_pause&) = delete;

private:
    int was_enabled_;
};

// ---------------------------------------------------------------------------
// Owned memory: one owner type per allocator, so the type of a field or a
// variable says how it is freed.
//
// libpq's own: results (PQclear), connection options (PQconninfoFree) and
// texts libpq allocates, such as escaped identifiers (PQfreemem).
//
// Texts owned by records come in two kinds, one allocator each:
//   record_text    copies a record keeps for its life (the connection's dsn
//                  and encoding, the cursor's name, an adapter's encoding):
//                  the interpreter's raw allocator, which works with the
//                  interpreter released too;
//   released_text  texts produced while the interpreter is released (the
//                  saved error text; the pending notices use the same
//                  allocator): the system allocator, malloc/strdup/free.
//
// Scratch buffers (an escaped literal, a statement built for libpq, room
// for an unescaped value) are plain_buffer: the system allocator too. There
// is deliberately no owner for the interpreter's object allocator
// (PyMem_Malloc): since 3.12 it must not be called, not even to free, with
// the interpreter released, and a buffer's owner cannot know where it will
// be destroyed (a statement outlives the released stretch that sends it).

struct pgresult_deleter { void operator()(PGresult* r) const noexcept { PQclear(r); } };
struct pqmem_deleter { void operator()(void* p) const noexcept { PQfreemem(p); } };
struct conninfo_deleter {
    void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};
struct rawmem_deleter { void operator()(void* p) const noexcept { PyMem_RawFree(p); } };
struct sysmem_deleter { void operator()(void* p) const noexcept { std::free(p); } };

using pgresult_ptr = std::unique_ptr<PGresult, pgresult_deleter>;
using pqmem_ptr = std::unique_ptr<char, pqmem_deleter>;
using conninfo_ptr = std::unique_ptr<PQconninfoOption, conninfo_deleter>;
using record_text = std::unique_ptr<char, rawmem_deleter>;
using released_text = std::unique_ptr<char, sysmem_deleter>;
using plain_buffer = std::unique_ptr<char, sysmem_deleter>;

// A record_text copy of `len` bytes of `text` (all of it when len < 0), or
// null with MemoryError set.
record_text record_text_copy(const char* text, Py_ssize_t len = -1);
// A released_text copy of a non-empty `text`, else null; raises nothing, so
// it can run with the interpreter released.
released_text released_text_copy(const char* text) noexcept;

// Fields of Python records are left zeroed by the type's allocator; the
// owner types among them are constructed by the type's tp_new and destroyed
// by its deallocation.
template <class T>
inline void construct_field(T& field) noexcept { ::new (static_cast<void*>(&field)) T(); }
template <class T>
inline void destroy_field(T& field) noexcept { field.~T(); }

}  // namespace tv

// ---------------------------------------------------------------------------
// Process-wide objects (created at initialisation, never freed). The slots
// are declared here so every layer can raise; errors/ fills the exception
// slots and module/ the others.

extern PyObject* null_literal;         // b"NULL"
extern PyObject* tolvar_encodings;     // the "encodings" dict
extern PyObject* sqlstate_errors;      // the "sqlstate_errors" dict

// Exception classes, one slot per base row.
extern PyObject* Error;
extern PyObject* Warning;
extern PyObject* InterfaceError;
extern PyObject* DatabaseError;
extern PyObject* InternalError;
extern PyObject* OperationalError;
extern PyObject* ProgrammingError;
extern PyObject* IntegrityError;
extern PyObject* DataError;
extern PyObject* NotSupportedError;
extern PyObject* QueryCanceledError;
extern PyObject* TransactionRollbackError;

// ---------------------------------------------------------------------------
// String, text and connection-string helpers (helpers.cpp).

// A record_text copy handed over as a plain pointer (for fields that are
// not owner types): 0, or -1 with MemoryError set. A null text gives null.
int copy_string(char** dest, const char* text, Py_ssize_t len);
PyObject* as_utf8_bytes(PyObject* obj);
PyObject* decode_utf8_replace(PyObject* obj);
PyObject* dict_from_conninfo_options(PQconninfoOption* options, bool include_password);
PyObject* call_make_dsn(PyObject* dsn, PyObject* kwargs);
PyObject* chars_to_text(const char* text, Py_ssize_t len, PyObject* decoder);
// InterfaceError for an object whose __init__ never ran (allocated with
// T.__new__(T) alone); returns null for the caller to pass on.
PyObject* raise_uninitialised(PyObject* self);
PyObject* get_decimal_type();
// Whether `file` is a text file (an io.TextIOBase): 1, 0, or -1 with an
// exception set.
int tolvar_is_text_file(PyObject* file);
PyObject* weakref_target(PyObject* ref);

// ---------------------------------------------------------------------------
// The PostgreSQL encodings table (encodings.cpp). The conversions that
// follow a connection's client encoding live with the connection.

using fast_decoder_fn = PyObject* (*)(const char*, Py_ssize_t, const char*);

// Both hand the normalised name out as a record_text (raw allocator).
int clear_encoding_name(const char* name, char** out);
PyObject* codec_for_pg_encoding(const char* name, char** out);
int encodings_init(PyObject* module);
