// The generator object that a bridge generator function returns: Python's
// generator protocol over a C++20 coroutine body.
#include "native/frame.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <optional>

namespace native {

// The self check keeps an object assigned to itself from destroying the frame it is about to keep.
// Emptying other's handle leaves one owner, so the frame is destroyed once.
Generator &Generator::operator=(Generator &&other) noexcept {
    if (this != &other) {
        if (handle_) handle_.destroy();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

Generator::~Generator() {
    if (handle_) handle_.destroy();
}

namespace {

struct GeneratorObject : detail::Frame {
    static constexpr const char *kind = "generator";
    std::optional<Generator> body;  // empty once finished: the frame is gone

    GeneratorObject(py::object fn, Args &&args) : Frame(std::move(fn), std::move(args)) {}
    ~GeneratorObject() { finish_quietly(); }
    void finish_quietly() noexcept;
    // The promise lives in the coroutine frame, which Python's cycle collector cannot look into,
    // so the objects it holds are reported here. Once the body is gone, just the base's references
    // remain.
    int visit(visitproc visit, void *arg) const noexcept {
        if (body) {
            auto &p = body->handle().promise();
            Py_VISIT(p.yielded.ptr());
            Py_VISIT(p.sent.ptr());
        }
        return Frame::visit(visit, arg);
    }
    bool finished() const { return !body; }
    Generator::promise_type &promise() { return body->handle().promise(); }
};

const char *const executing = "generator already executing";

// Runs the body to its next co_yield, or to its end.
detail::Outcome step(GeneratorObject &g) {
    auto handle = g.body->handle();
    g.resume(handle);
    // Moving the value out leaves the promise empty, so a suspended generator does not keep its
    // last yielded object alive.
    if (!handle.done()) return {false, std::exchange(handle.promise().yielded, py::object())};
    // The error must be taken before the reset below, which destroys the promise holding it. The
    // reset in turn comes before the rethrow, so the generator already counts as finished when the
    // caller sees the exception.
    auto error = std::exchange(handle.promise().error, nullptr);
    g.body.reset();
    if (error) detail::rethrow(error, "generator raised StopIteration");
    return {true, py::none()};
}

detail::Outcome send(GeneratorObject &g, py::object value) {
    g.check_not_running(executing);
    if (g.finished()) return {true, py::none()};
    // A body that has not started has no co_yield waiting to receive a value. This follows the
    // finished test, so a generator closed before its first step reports its end here, not a
    // TypeError.
    if (!g.started && !value.is_none()) throw py::type_error("can't send non-None value to a just-started generator");
    g.promise().sent = std::move(value);
    return step(g);
}

// The exception is built before the running check, so bad arguments are reported first, even while
// the body is executing.
detail::Outcome throw_in(GeneratorObject &g, py::handle type, py::handle value, py::handle traceback) {
    py::object exc = detail::thrown_exception(type, value, traceback);
    g.check_not_running(executing);
    // Thrown into a generator that never ran, the exception ends it at once.
    if (!g.started) g.body.reset();
    if (g.finished()) std::rethrow_exception(detail::as_exception_ptr(exc));
    g.promise().injected = detail::as_exception_ptr(exc);
    return step(g);
}

// A body that never started is dropped without running any of it. Otherwise GeneratorExit is
// injected: ending or letting it escape counts as closed, another exception reaches the caller,
// and a further yield becomes a RuntimeError.
void close(GeneratorObject &g) {
    g.check_not_running(executing);
    if (!g.started) g.body.reset();
    if (g.finished()) return;
    g.promise().injected = detail::as_exception_ptr(py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)());
    try {
        if (step(g).finished) return;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return;
        throw;
    }
    PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
    throw py::error_already_set();
}

// Dropping a suspended generator closes it, as Python does; its frame is
// then destroyed, which runs the body's remaining destructors.
void GeneratorObject::finish_quietly() noexcept {
    // Destroying a coroutine that is not suspended is undefined behaviour, so a running body is
    // left alone here.
    if (running) return;
    if (body && started) close_quietly([this] { close(*this); });
    body.reset();
}

using Slots = detail::FrameSlots<GeneratorObject, send, throw_in, close>;

PyObject *no_yield_from(PyObject *, void *) noexcept { return Py_NewRef(Py_None); }

py::handle generator_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            // The tp_iter slot makes iter() on a generator return the generator itself.
            return Slots::make_type("Generator", "gi_running", "gi_yieldfrom", no_yield_from,
                                    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)});
        })
        .get_stored();
}

}  // namespace

py::object detail::make_generator(py::object fn, Args &&args, const GeneratorBody &body) {
    return start<GeneratorObject>(generator_type(), std::move(fn), std::move(args), body);
}

}  // namespace native
