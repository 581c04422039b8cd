// What the generator and coroutine objects share: the running body's
// function and arguments, and the started / running state.
#pragma once

#include "native/detail.hpp"

#include <pybind11/pybind11.h>

namespace native::detail {

// The C++ object inside one of our pybind11 instances, without a type
// lookup; null while pybind11 has not made it yet (or has destroyed it).
template <class T> T *constructed(PyObject *self) {
    auto vh = reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder();
    return vh.holder_constructed() ? static_cast<T *>(vh.value_ptr()) : nullptr;
}

template <class T> T &frame_of(PyObject *self) {
    auto vh = reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder();
    return *static_cast<T *>(vh.value_ptr());
}

struct Frame {
    py::object fn;  // keeps the body, and what its lambda captured, alive
    // The body's arguments, for as long as its C++ frame exists (the rule
    // stated at native::Args): the derived object holds the body, which is
    // destroyed before this base, and drop_references() waits for its end.
    Args args;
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
    template <class F> void close_quietly(F &&close) noexcept { quietly(fn.ptr(), close); }
    int visit(visitproc visit, void *arg) const noexcept {
        Py_VISIT(fn.ptr());
        for (std::size_t i = 0; i < args.size(); ++i) Py_VISIT(args[i].ptr());
        return 0;
    }
    // Drops the references that may close a cycle, once the body is gone.
    void drop_references() noexcept {
        static const std::vector<Param> no_params;
        args = Args({}, &no_params);
        fn = py::none();
    }
};

// Lets the cycle collector see through generator and coroutine objects, as
// it sees through Python's: T::finish_quietly() ends a suspended body (run
// as the finaliser, before any reference is cleared), T::visit() shows the
// objects T holds.
template <class T> void collectable(PyHeapTypeObject *heap) {
    auto *type = &heap->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) noexcept -> int {
        Py_VISIT(Py_TYPE(self));
        T *frame = constructed<T>(self);
        return frame ? frame->visit(visit, arg) : 0;
    };
    type->tp_finalize = [](PyObject *self) noexcept {
        if (T *frame = constructed<T>(self)) frame->finish_quietly();
    };
    type->tp_clear = [](PyObject *self) noexcept -> int {
        T *frame = constructed<T>(self);
        if (frame == nullptr) return 0;
        frame->finish_quietly();
        // A body still running (the collector never clears one) keeps its Args.
        if (frame->finished()) frame->drop_references();
        return 0;
    };
}

// Where a step of a generator or coroutine left it: `value` is what it
// yielded, or (finished) what it returned.
struct Outcome {
    bool finished = false;
    py::object value;
};

// The Python-facing form of an outcome: the yielded value, or StopIteration.
inline py::object yielded_or_stop(Outcome o) {
    if (o.finished) raise_stop_iteration(o.value);
    return std::move(o.value);
}


// Sets StopIteration for a finished body's result: bare for None, else
// StopIteration(result) made explicitly, so that a tuple stays whole.
inline void set_stop_iteration(PyObject *result) noexcept {
    if (result == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    if (stop != nullptr) PyErr_SetObject(PyExc_StopIteration, stop);
    Py_XDECREF(stop);
}

// send(), iternext and am_send straight to C++: the steps an event loop, a
// for loop or a Python `await` make on every item, without pybind11's
// dispatch, and without a C++ exception for the StopIteration at the end.
template <class T, Outcome (*send)(T &, py::object)> struct FastSlots {
    static PySendResult am_send(PyObject *self, PyObject *arg, PyObject **result) noexcept {
        *result = nullptr;
        return guarded(PYGEN_ERROR, [&] {
            Outcome o = send(frame_of<T>(self), py::reinterpret_borrow<py::object>(arg ? arg : Py_None));
            *result = (o.value ? o.value : py::none()).release().ptr();
            return o.finished ? PYGEN_RETURN : PYGEN_NEXT;
        });
    }
    static PyObject *send_method(PyObject *self, PyObject *value) noexcept {
        PyObject *result = nullptr;
        if (am_send(self, value, &result) != PYGEN_RETURN) return result;
        set_stop_iteration(result);
        Py_DECREF(result);
        return nullptr;
    }
    static PyObject *iternext(PyObject *self) noexcept {
        PyObject *result = nullptr;
        if (am_send(self, Py_None, &result) != PYGEN_RETURN) return result;
        if (result != Py_None) set_stop_iteration(result);  // plain exhaustion needs no exception
        Py_DECREF(result);
        return nullptr;
    }
    static void install(py::handle type) {
        static PyMethodDef send_def = {"send", send_method, METH_O, "send(value) -> the next yielded value"};
        auto *heap = reinterpret_cast<PyHeapTypeObject *>(type.ptr());
        heap->ht_type.tp_iternext = iternext;
        heap->as_async.am_send = am_send;
        auto descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(&heap->ht_type, &send_def));
        if (!descriptor || PyDict_SetItemString(heap->ht_type.tp_dict, "send", descriptor.ptr()) < 0)
            throw py::error_already_set();
        PyType_Modified(&heap->ht_type);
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

// The pybind11 type of generator or coroutine objects: the protocol methods,
// repr, names, and the collections.abc registration (isinstance checks).
template <class T, Outcome (*send)(T &, py::object), Outcome (*throw_in)(T &, py::handle, py::handle, py::handle),
          class Close>
py::class_<T> protocol_type(const char *kind, const char *abc, Close close) {
    py::class_<T> cls(home(), kind, py::module_local(), py::custom_type_setup(collectable<T>));
    cls.def("throw",
             [](T &frame, py::handle type, py::handle value, py::handle traceback) {
                 return yielded_or_stop(throw_in(frame, type, value, traceback));
             },
             py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
        .def("close", close)
        .def("__next__", [](T &frame) { return yielded_or_stop(send(frame, py::none())); })
        .def("__repr__", [kind](py::object self) { return frame_repr(kind, self.cast<const T &>(), self); });
    FastSlots<T, send>::install(cls);
    add_names<T>(cls);
    py::module_::import("collections.abc").attr(abc).attr("register")(cls);
    return cls;
}

}  // namespace native::detail
