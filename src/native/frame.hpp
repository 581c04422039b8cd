// What the generator and coroutine objects share: the running body's
// function and arguments, and the started / running state.
#pragma once

#include "native/detail.hpp"

#include <pybind11/pybind11.h>

namespace native::detail {

struct Frame {
    py::object fn;  // keeps the body, and what its lambda captured, alive
    Args args;      // bodies may take Args by reference: it lives here
    bool started = false;
    bool running = false;

    Frame(py::object f, Args a) : fn(std::move(f)), args(std::move(a)) {}

    void check_not_running(const char *text) const {
        if (running) throw py::value_error(text);
    }
    template <class Handle> void resume(Handle handle) {
        started = true;
        running = true;
        handle.resume();  // the promise catches what the body throws
        running = false;
    }
    // For destructors: errors go to sys.unraisablehook, the error indicator is kept.
    template <class F> void close_quietly(F &&close) {
        py::error_scope keep;
        try {
            close();
        } catch (...) {
            set_python_error(std::current_exception());
            PyErr_WriteUnraisable(fn.ptr());
        }
    }
};

// "<generator object Outer.f at 0x...>", as Python writes it.
inline py::str frame_repr(const char *kind, const Frame &frame, py::handle self) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_FromFormat("<%s object %U at %p>", kind, function_qualname(frame.fn).ptr(), self.ptr()));
}

// __name__ and __qualname__ of the function, on the generator or coroutine.
// They go straight into the type's dict: type.__setattr__ would take them for
// the type's own name.
template <class T> void add_names(py::class_<T> &cls) {
    auto *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    py::object property = py::module_::import("builtins").attr("property");
    py::object name = property(py::cpp_function([](const T &f) { return function_name(f.fn); }));
    py::object qualname = property(py::cpp_function([](const T &f) { return function_qualname(f.fn); }));
    if (PyDict_SetItemString(dict, "__name__", name.ptr()) < 0 ||
        PyDict_SetItemString(dict, "__qualname__", qualname.ptr()) < 0)
        throw py::error_already_set();
    PyType_Modified(reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

}  // namespace native::detail
