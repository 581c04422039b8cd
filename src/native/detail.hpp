// Internals shared by the bridge's source files (not part of the contract).
#pragma once

#include "native/native.hpp"

namespace native::detail {

// Puts e's exception back in the error indicator (the very same object);
// unlike error_already_set::restore() it may be called more than once.
void restore(const py::error_already_set &e);

// Sets the error indicator from any C++ exception: Python errors unchanged,
// others through pybind11's translators.
void set_python_error(std::exception_ptr error) noexcept;

// The body of a C-API slot. The interpreter's C code cannot unwind a C++
// exception, so none may leave a slot: any exception becomes the Python
// error and the slot answers `failed` (nullptr, -1), as nanobind's do.
template <class R, class F> R guarded(R failed, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error(std::current_exception());
        return failed;
    }
}

// For finalisers and destructors, which cannot fail: an error goes to
// sys.unraisablehook (reported against `where`); the error indicator is kept.
template <class F> void quietly(PyObject *where, F &&body) noexcept {
    py::error_scope keep;
    try {
        body();
    } catch (...) {
        set_python_error(std::current_exception());
        PyErr_WriteUnraisable(where);
    }
}

// Raises what a finished body left behind as a Python error. A StopIteration
// leaving a generator or coroutine body becomes RuntimeError(`stop_text`),
// as Python does, so it cannot end the caller's loop by accident.
[[noreturn]] void rethrow(std::exception_ptr error, const char *stop_text);

// Python's argument rules for gen.throw(type[, value[, traceback]]).
py::object thrown_exception(py::handle type, py::handle value, py::handle traceback);

// `exc` as a C++ exception that rethrows it unchanged.
std::exception_ptr as_exception_ptr(py::handle exc);

bool is_instance(py::handle obj, PyObject *type);

// What the function objects of generator and coroutine functions return.
py::object make_generator(py::object fn, Args &&args, const GeneratorBody &body);
py::object make_coroutine(py::object fn, Args &&args, const CoroutineBody &body);

// __name__ / __qualname__ of a bridge function (for its generators and coroutines).
py::str function_name(py::handle fn);
py::str function_qualname(py::handle fn);

}  // namespace native::detail
