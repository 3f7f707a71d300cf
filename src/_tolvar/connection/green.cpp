// Green mode: the process-wide wait callback and the execution of a command
// through it. The command goes out through the execution primitive without
// waiting; the callback waits on the socket in its own cooperative way and
// calls poll(), which collects the results into the connection's `pgres`
// exactly as it does for an asynchronous connection.
#include "connection/connection.hpp"
#include "pq/pqpath.hpp"

#include <atomic>

using tv::ref;

namespace {

// Replaced with the interpreter held; tested without it by the command
// layers, which only need to know whether one is there.
std::atomic<PyObject*> wait_callback{nullptr};

// The callback failed with the command unfinished: libpq is somewhere in
// the middle of it and nothing can bring it back to a known state.
void green_panic(connectionObject* conn)
{
    debug_trace("green_panic: closing connection at %p\n", static_cast<void*>(conn));
    if (conn->closed != conn_closed::broken) {
        conn_close_locked(conn);
        return;
    }
    // A connection the server dropped stays reported as broken.
    if (conn->pgconn) {
        PQfinish(conn->pgconn);
        conn->pgconn = nullptr;
    }
}

// Everything a green command set on the connection, undone on every path.
class green_command {
public:
    explicit green_command(connectionObject* conn) noexcept : conn_(conn) {}
    ~green_command()
    {
        if (!started_) return;
        conn_set_result(conn_, nullptr);
        conn_set_async_status(conn_, async_state::done);
        tv::clear_slot(conn_->async_cursor);
        // Blocking paths (large objects, the blocking execution once the
        // callback is gone) expect the connection as they left it.
        if (was_blocking_ && conn_->pgconn) PQsetnonblocking(conn_->pgconn, 0);
    }
    green_command(const green_command&) = delete;
    green_command& operator=(const green_command&) = delete;

    // Marks the connection busy with this command: false with the
    // exception set when it already runs one.
    bool start()
    {
        if (conn_->async_cursor) {
            PyErr_SetString(ProgrammingError,
                            "a single async query can be executed on the same connection");
            return false;
        }
        // A weak reference to the connection itself says "a command runs":
        // the cursors' busy checks look at it.
        PyObject* marker = PyWeakref_NewRef(reinterpret_cast<PyObject*>(conn_), nullptr);
        if (!marker) return false;
        tv::set_slot(conn_->async_cursor, marker);
        started_ = true;
        was_blocking_ = !PQisnonblocking(conn_->pgconn);
        return true;
    }

private:
    connectionObject* conn_;
    bool started_ = false;
    bool was_blocking_ = false;
};

}  // namespace

bool green_mode_active() noexcept
{
    return wait_callback.load(std::memory_order_relaxed) != nullptr;
}

int tolvar_wait(connectionObject* conn)
{
    // Our own reference: the callback may replace itself while it runs.
    ref callback = ref::borrow(wait_callback.load(std::memory_order_relaxed));
    if (!callback) {
        PyErr_SetString(OperationalError, "wait callback not available");
        return -1;
    }
    ref rv = ref::steal(PyObject_CallOneArg(callback.get(), reinterpret_cast<PyObject*>(conn)));
    return rv ? 0 : -1;
}

tv::pgresult_ptr green_execute(connectionObject* conn, const char* query)
{
    debug_trace("green_execute: pgconn = %p, query = %s\n", static_cast<void*>(conn->pgconn),
                query);
    green_command command(conn);
    if (!command.start()) return nullptr;
    if (PQsetnonblocking(conn->pgconn, 1) != 0) return nullptr;
    conn_set_result(conn, nullptr);
    if (pq_send(conn->pgconn, query) < 0) return nullptr;
    // poll() flushes what is left, then reads.
    return green_wait_result(conn, async_state::write);
}

tv::pgresult_ptr green_wait_result(connectionObject* conn, async_state from)
{
    conn_set_result(conn, nullptr);
    conn_set_async_status(conn, from);

    int rv = tolvar_wait(conn);
    // Complete: poll() said POLL_OK and libpq has no more results to give.
    const bool complete =
        conn->pgconn && conn->async_status == async_state::done && !PQisBusy(conn->pgconn);
    conn_set_async_status(conn, async_state::done);
    if (rv == 0 && !complete) {
        PyErr_SetString(OperationalError,
                        "the wait callback returned before the command was complete");
        rv = -1;
    }
    if (rv < 0) {
        // A callback that raised once the command was over (an interrupt it
        // handled by cancelling the query and polling to the end) leaves a
        // usable connection: only its exception is passed on.
        if (!complete) green_panic(conn);
        conn_set_result(conn, nullptr);
        return nullptr;
    }
    return std::move(conn->pgres);
}

int green_copy_wait(connectionObject* conn, copy_step step)
{
    conn->copy_wait = step;
    int rv = tolvar_wait(conn);
    // poll() clears the step once it has done it.
    const bool done = conn->copy_wait == copy_step::none;
    conn->copy_wait = copy_step::none;
    if (rv == 0 && !done) {
        PyErr_SetString(OperationalError,
                        "the wait callback returned before the command was complete");
        rv = -1;
    }
    // Stopped in the middle of a step, the COPY is where nobody can tell.
    if (rv < 0 && !done) green_panic(conn);
    return rv;
}

PyObject* tolvar_set_wait_callback(PyObject*, PyObject* callback)
{
    PyObject* stored = callback == Py_None ? nullptr : Py_NewRef(callback);
    Py_XDECREF(wait_callback.exchange(stored));
    Py_RETURN_NONE;
}

PyObject* tolvar_get_wait_callback(PyObject*, PyObject*)
{
    PyObject* callback = wait_callback.load(std::memory_order_relaxed);
    return Py_NewRef(callback ? callback : Py_None);
}

const char tolvar_set_wait_callback_doc[] =
    "set_wait_callback($module, f, /)\n--\n\n"
    "Register a callback function to block waiting for data.\n\n"
    "While a callback is registered, every operation of a synchronous connection\n"
    "that would block (connecting, queries, transaction commands, each wait of a\n"
    "COPY) is started without waiting and f(conn) is called instead: it must\n"
    "wait on conn.fileno() as conn.poll() asks and call poll() until it returns\n"
    "POLL_OK. If f raises before the operation is complete the connection is\n"
    "closed and the exception propagates. None unregisters the callback.";

const char tolvar_get_wait_callback_doc[] =
    "get_wait_callback($module, /)\n--\n\n"
    "Return the currently registered wait callback.\n\n"
    "None when no callback is registered.";
