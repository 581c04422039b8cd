// What the generator and coroutine objects share: the running body's
// function and arguments, the started / running state, and their Python
// type. Like the function type, it is written against the C API: a
// generator or coroutine is made on every call of its function (and on
// every HTTP request that reaches one), so it must cost what Python's own do.
#pragma once

#include "native/detail.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <new>
#include <structmember.h>

namespace native::detail {

// The Python object around a frame T (a GeneratorObject or CoroutineObject).
template <class T> struct Instance {
    PyObject_HEAD
    PyObject *weakrefs;
    T *frame;  // in `storage` once made; null before, and after it is destroyed
    alignas(T) unsigned char storage[sizeof(T)];
};

template <class T> T *constructed(PyObject *self) { return reinterpret_cast<Instance<T> *>(self)->frame; }

template <class T> T &frame_of(PyObject *self) { return *constructed<T>(self); }

struct Frame {
    py::object fn;  // keeps the body, and what its lambda captured, alive
    // The body's arguments, for as long as its C++ frame exists (the rule
    // stated at native::Args): the derived object holds the body, which is
    // destroyed before this base, and drop_references() waits for its end.
    Args args;
    bool started = false;
    bool running = false;

    Frame(py::object f, Args &&a) : fn(std::move(f)), args(std::move(a)) {}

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
        args = Args(std::vector<py::object>{}, &no_params);
        fn = py::none();
    }
};

// Where a step of a generator or coroutine left it: `value` is what it
// yielded, or (finished) what it returned.
struct Outcome {
    bool finished = false;
    py::object value;
};

// Sets StopIteration for a finished body's result, as Python's generators
// do: bare for None; made later, when caught, for most values; made at once
// for a tuple (which would be spread over its arguments) or an exception.
inline void set_stop_iteration(PyObject *result) noexcept {
    if (result == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    if (!PyTuple_Check(result) && !PyExceptionInstance_Check(result)) {
        PyErr_SetObject(PyExc_StopIteration, result);
        return;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    if (stop != nullptr) PyErr_SetObject(PyExc_StopIteration, stop);
    Py_XDECREF(stop);
}

// "<generator object Outer.f at 0x...>", as Python writes it.
inline py::str frame_repr(const char *kind, const Frame &frame, py::handle self) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_FromFormat("<%s object %U at %p>", kind, function_qualname(frame.fn).ptr(), self.ptr()));
}

// The slots of the type of T's objects. `send` and `throw_in` step the body
// (see generator.cpp, coroutine.cpp); `close` ends it.
template <class T, Outcome (*send)(T &, py::object), Outcome (*throw_in)(T &, py::handle, py::handle, py::handle),
          void (*close)(T &)>
struct FrameSlots {
    // Lets the cycle collector see through the objects, as it sees through
    // Python's: finalize ends a suspended body (before any reference is
    // cleared), traverse shows what T holds.
    static int traverse(PyObject *self, visitproc visit, void *arg) noexcept {
        Py_VISIT(Py_TYPE(self));
        T *frame = constructed<T>(self);
        return frame ? frame->visit(visit, arg) : 0;
    }
    static void finalize(PyObject *self) noexcept {
        if (T *frame = constructed<T>(self)) frame->finish_quietly();
    }
    static int clear(PyObject *self) noexcept {
        T *frame = constructed<T>(self);
        if (frame == nullptr) return 0;
        frame->finish_quietly();
        // A body still running (the collector never clears one) keeps its Args.
        if (frame->finished()) frame->drop_references();
        return 0;
    }
    static void dealloc(PyObject *self) noexcept {
        auto *instance = reinterpret_cast<Instance<T> *>(self);
        PyTypeObject *type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        if (instance->weakrefs) PyObject_ClearWeakRefs(self);
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the finaliser resurrected it
        PyObject_GC_UnTrack(self);
        if (T *frame = std::exchange(instance->frame, nullptr)) frame->~T();
        type->tp_free(self);
        Py_DECREF(type);
    }

    // send(), iternext and am_send go straight to C++: the steps an event
    // loop, a for loop or a Python `await` make on every item, without a C++
    // exception for the StopIteration at the end.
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
    // throw(type[, value[, traceback]]), positional as Python's.
    static PyObject *throw_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept {
        if (!_PyArg_CheckPositional("throw", nargs, 1, 3)) return nullptr;
        return guarded<PyObject *>(nullptr, [&] {
            Outcome o = throw_in(frame_of<T>(self), args[0], nargs > 1 ? args[1] : Py_None, nargs > 2 ? args[2] : Py_None);
            if (!o.finished) return o.value.release().ptr();
            set_stop_iteration(o.value.ptr());
            return static_cast<PyObject *>(nullptr);
        });
    }
    static PyObject *close_method(PyObject *self, PyObject *) noexcept {
        return guarded<PyObject *>(nullptr, [&] {
            close(frame_of<T>(self));
            return Py_NewRef(Py_None);
        });
    }
    static PyObject *repr(PyObject *self) noexcept {
        return guarded<PyObject *>(nullptr, [&] {
            return frame_repr(T::kind, frame_of<T>(self), self).release().ptr();
        });
    }
    static PyObject *name(PyObject *self, void *) noexcept {
        return guarded<PyObject *>(nullptr, [&] { return function_name(frame_of<T>(self).fn).release().ptr(); });
    }
    static PyObject *qualname(PyObject *self, void *) noexcept {
        return guarded<PyObject *>(nullptr, [&] { return function_qualname(frame_of<T>(self).fn).release().ptr(); });
    }
    static PyObject *running(PyObject *self, void *) noexcept { return PyBool_FromLong(frame_of<T>(self).running); }

    // The type, "native.<kind>", registered with collections.abc.<abc> for
    // isinstance checks. Of one kind: the names of its running flag and of
    // what it waits on (gi_running, gi_yieldfrom; cr_running, cr_await), and
    // one more slot.
    static py::object make_type(const char *abc, const char *running_name, const char *awaiting_name,
                                getter awaiting, PyType_Slot extra) {
        static PyGetSetDef getset[] = {
            {"__name__", name, nullptr, nullptr, nullptr},
            {"__qualname__", qualname, nullptr, nullptr, nullptr},
            {running_name, running, nullptr, nullptr, nullptr},
            {awaiting_name, awaiting, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMethodDef methods[] = {
            {"send", send_method, METH_O, "send(value) -> the next yielded value"},
            {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method)), METH_FASTCALL,
             "throw(type[, value[, traceback]]) -> the next yielded value"},
            {"close", close_method, METH_NOARGS, "close() -> raise GeneratorExit inside"},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyMemberDef members[] = {
            {"__weaklistoffset__", T_PYSSIZET, offsetof(Instance<T>, weakrefs), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
            {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(clear)},
            {Py_tp_finalize, reinterpret_cast<void *>(finalize)},
            {Py_tp_iternext, reinterpret_cast<void *>(iternext)},
            {Py_am_send, reinterpret_cast<void *>(am_send)},
            {Py_tp_repr, reinterpret_cast<void *>(repr)},
            {Py_tp_methods, methods},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            extra,
            {0, nullptr},
        };
        static std::string name = std::string("native.") + T::kind;
        static PyType_Spec spec = {name.c_str(), sizeof(Instance<T>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                       Py_TPFLAGS_IMMUTABLETYPE,
                                   slots};
        auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
        if (!type) throw py::error_already_set();
        py::module_::import("collections.abc").attr(abc).attr("register")(type);
        return type;
    }
};

// A new object of `type` around a T made from `args`; tracked by the cycle
// collector once T exists.
template <class T, class... A> py::object new_instance(py::handle type, A &&...args) {
    auto *instance = PyObject_GC_New(Instance<T>, reinterpret_cast<PyTypeObject *>(type.ptr()));
    if (instance == nullptr) throw py::error_already_set();
    instance->weakrefs = nullptr;
    instance->frame = nullptr;
    auto self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(instance));
    instance->frame = new (instance->storage) T(std::forward<A>(args)...);
    PyObject_GC_Track(instance);
    return self;
}

// A generator or coroutine object running `body` on `args`.
template <class T, class Body> py::object start(py::handle type, py::object fn, Args &&args, const Body &body) {
    py::object self = new_instance<T>(type, std::move(fn), std::move(args));
    T &frame = frame_of<T>(self.ptr());
    frame.body.emplace(body(frame.args));  // the body's Args lives in the object (see native::Args)
    return self;
}

}  // namespace native::detail
