// The coroutine object that a bridge coroutine function returns. The C++
// body runs until it co_awaits something that is not ready; from then on
// send/throw go to that awaitable's __await__() iterator, whose yields travel
// out to the event loop, until it finishes and the body resumes with its
// result (or its error raised at the co_await).
#include "native/frame.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <optional>

namespace native {

Task &Task::operator=(Task &&other) noexcept {
    if (this != &other) {
        if (handle_) handle_.destroy();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

Task::~Task() {
    if (handle_) handle_.destroy();
}

namespace {

bool is_iterable_coroutine(py::handle obj) {
    // A generator marked by types.coroutine (asyncio uses them) is awaited as it is.
    if (!PyGen_CheckExact(obj.ptr())) return false;
    return (py::cast<int>(obj.attr("gi_code").attr("co_flags")) & CO_ITERABLE_COROUTINE) != 0;
}

// What `await obj` iterates, with the checks and texts of Python's own await.
py::object awaitable_iterator(py::handle obj) {
    if (PyCoro_CheckExact(obj.ptr()) || is_iterable_coroutine(obj)) return py::reinterpret_borrow<py::object>(obj);
    auto *async_slots = Py_TYPE(obj.ptr())->tp_as_async;
    if (async_slots == nullptr || async_slots->am_await == nullptr)
        throw py::type_error(std::string("object ") + Py_TYPE(obj.ptr())->tp_name + " can't be used in 'await' expression");
    PyObject *it = async_slots->am_await(obj.ptr());
    if (it == nullptr) throw py::error_already_set();
    auto iterator = py::reinterpret_steal<py::object>(it);
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(iterator)) throw py::type_error("__await__() returned a coroutine");
    if (!PyIter_Check(it))
        throw py::type_error(std::string("__await__() returned non-iterator of type '") + Py_TYPE(it)->tp_name + "'");
    return iterator;
}

enum class Sent { yielded, returned, failed };

// One step of the awaited iterator: send(value), or throw(exc) when `exc` is set.
Sent step_iterator(Task::promise_type &p, py::handle value, py::handle exc = {}) {
    PyObject *result = nullptr;
    if (exc) {
        result = PyObject_CallMethodOneArg(p.iterator.ptr(), py::str("throw").ptr(), exc.ptr());
    } else {
        switch (PyIter_Send(p.iterator.ptr(), value.ptr(), &result)) {
        case PYGEN_NEXT: break;
        case PYGEN_RETURN:
            p.resume_value = py::reinterpret_steal<py::object>(result);
            return Sent::returned;
        case PYGEN_ERROR: result = nullptr; break;
        }
    }
    if (result != nullptr) {
        p.pending_yield = py::reinterpret_steal<py::object>(result);
        return Sent::yielded;
    }
    py::error_already_set error;
    if (error.matches(PyExc_StopIteration)) {
        p.resume_value = error.value().attr("value");
        return Sent::returned;
    }
    p.resume_error = std::make_exception_ptr(error);
    return Sent::failed;
}

}  // namespace

bool Task::awaiter::await_ready() {
    try {
        promise->iterator = awaitable_iterator(awaitable);
        // The iterator holds what it needs; a reference kept here, in the
        // C++ frame, would be one the cycle collector cannot see.
        awaitable = py::object();
    } catch (...) {
        // Raised at the co_await as a Python error, like every other outcome.
        detail::set_python_error(std::current_exception());
        promise->resume_error = std::make_exception_ptr(py::error_already_set());
        return true;
    }
    if (step_iterator(*promise, py::none()) == Sent::yielded) return false;
    promise->iterator = py::object();
    return true;
}

py::object Task::awaiter::await_resume() {
    promise->iterator = py::object();
    if (promise->resume_error) std::rethrow_exception(std::exchange(promise->resume_error, nullptr));
    py::object value = std::exchange(promise->resume_value, py::object());
    return value ? value : py::none();
}

namespace {

struct CoroutineObject : detail::Frame {
    static constexpr const char *kind = "coroutine";
    std::optional<Task> body;  // empty once finished: the frame is gone

    CoroutineObject(py::object fn, Args &&args) : Frame(std::move(fn), std::move(args)) {}
    ~CoroutineObject() { finish_quietly(); }
    void finish_quietly() noexcept;
    int visit(visitproc visit, void *arg) const noexcept {
        if (body) {
            auto &p = body->handle().promise();
            for (const py::object *o : {&p.result, &p.iterator, &p.pending_yield, &p.resume_value}) Py_VISIT(o->ptr());
        }
        return Frame::visit(visit, arg);
    }
    bool finished() const { return !body; }
    Task::promise_type &promise() { return body->handle().promise(); }
};

const char *const reused = "cannot reuse already awaited coroutine";
const char *const executing = "coroutine already executing";

// Resumes the C++ body until it waits on an awaitable that yielded (that
// yield goes to the event loop) or ends (its result, or its error raised).
detail::Outcome run_body(CoroutineObject &c) {
    auto handle = c.body->handle();
    c.resume(handle);
    auto &p = handle.promise();
    if (!handle.done()) return {false, std::exchange(p.pending_yield, py::object())};
    auto error = std::exchange(p.error, nullptr);
    py::object result = std::exchange(p.result, py::object());
    c.body.reset();
    if (error) detail::rethrow(error, "coroutine raised StopIteration");
    return {true, result ? result : py::none()};
}

// Hands the awaited iterator's outcome to the body, or its yield to the loop.
detail::Outcome after_step(CoroutineObject &c, Sent sent) {
    if (sent == Sent::yielded) return {false, std::exchange(c.promise().pending_yield, py::object())};
    return run_body(c);
}

struct Running {
    bool &flag;
    explicit Running(bool &f) : flag(f) { flag = true; }
    ~Running() { flag = false; }
};

[[noreturn]] void raise_reused() {
    PyErr_SetString(PyExc_RuntimeError, reused);
    throw py::error_already_set();
}

detail::Outcome send(CoroutineObject &c, py::object value) {
    c.check_not_running(executing);
    if (c.finished()) raise_reused();
    if (!c.started) {
        if (!value.is_none()) throw py::type_error("can't send non-None value to a just-started coroutine");
        return run_body(c);
    }
    Sent sent;
    {
        Running running(c.running);
        sent = step_iterator(c.promise(), value);
    }
    return after_step(c, sent);
}

// Closes the awaited iterator (as `yield from` does on GeneratorExit); what
// reaches the body is its error, or GeneratorExit.
void close_iterator(Task::promise_type &p, py::handle exit) {
    p.resume_error = detail::as_exception_ptr(exit);
    if (!py::hasattr(p.iterator, "close")) return;
    try {
        p.iterator.attr("close")();
    } catch (py::error_already_set &) {
        p.resume_error = std::current_exception();
    }
}

detail::Outcome throw_in(CoroutineObject &c, py::handle type, py::handle value, py::handle traceback) {
    py::object exc = detail::thrown_exception(type, value, traceback);
    c.check_not_running(executing);
    if (c.finished()) raise_reused();
    if (!c.started) {  // thrown into a coroutine that never ran: it ends at once
        c.body.reset();
        std::rethrow_exception(detail::as_exception_ptr(exc));
    }
    auto &p = c.promise();
    Sent sent = Sent::failed;
    {
        Running running(c.running);
        if (detail::is_instance(exc, PyExc_GeneratorExit)) close_iterator(p, exc);
        else if (py::hasattr(p.iterator, "throw")) sent = step_iterator(p, py::none(), exc);
        else p.resume_error = detail::as_exception_ptr(exc);
    }
    return after_step(c, sent);
}

void close(CoroutineObject &c) {
    c.check_not_running(executing);
    if (!c.started) c.body.reset();
    if (c.finished()) return;
    {
        Running running(c.running);
        close_iterator(c.promise(), py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)());
    }
    try {
        if (run_body(c).finished) return;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return;
        throw;
    }
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    throw py::error_already_set();
}

// As with Python's coroutines: a dropped, never-started one warns; a
// suspended one is closed, then its frame is destroyed (RAII clean-ups).
void CoroutineObject::finish_quietly() noexcept {
    if (running) return;
    if (body && !started) {
        detail::quietly(fn.ptr(), [this] {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                                 detail::function_qualname(fn).ptr()) < 0)
                throw py::error_already_set();
        });
    } else if (body) {
        close_quietly([this] { close(*this); });
    }
    body.reset();
}

using Slots = detail::FrameSlots<CoroutineObject, send, throw_in, close>;

PyObject *awaited(PyObject *self, void *) noexcept {
    auto &c = detail::frame_of<CoroutineObject>(self);
    if (c.finished() || !c.promise().iterator) return Py_NewRef(Py_None);
    return Py_NewRef(c.promise().iterator.ptr());
}

py::handle coroutine_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            // `await c` and c.__await__() give c itself, which steps like an iterator.
            return Slots::make_type("Coroutine", "cr_running", "cr_await", awaited,
                                    {Py_am_await, reinterpret_cast<void *>(PyObject_SelfIter)});
        })
        .get_stored();
}

}  // namespace

py::object detail::make_coroutine(py::object fn, Args &&args, const CoroutineBody &body) {
    return start<CoroutineObject>(coroutine_type(), std::move(fn), std::move(args), body);
}

}  // namespace native
