// The small Python helpers every module of the package uses, in one
// vocabulary. Everything here is called with the GIL held.
//
//   import_attr("pandas", "DataFrame")    from pandas import DataFrame
//   builtin("str")                        the builtin str
//   truthy(x)                             bool(x); raises what __bool__ raises
//   is_instance(x, t)                     isinstance(x, t); raises on error
//   raise(error)                          raise error (that very object)
//   optional(t)                           typing.Optional[t]
//   attr_or_none(x, "name")               getattr(x, "name", None)
//   Cached, CachedAttr, CachedValue<T>    an object (or struct) made once per process
//   intern("name"), Interned, call_method  names made once, method calls for hot paths
//   ModuleGlobal                          an object a module body sets for C++ code
//
// A Python object kept in a C++ static is always a `Cached`: a function-local
// static initialised by an import can deadlock (the import
// releases the GIL while the static's guard is held) and is destroyed after
// the interpreter is gone.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace vonta {
namespace py = pybind11;

// `from module import name`, looked up at each call (sys.modules makes a
// repeated import cheap). For a hot path use `Cached`.
inline py::object import_attr(const char *module, const char *name) { return py::module_::import(module).attr(name); }

inline py::object builtin(const char *name) { return import_attr("builtins", name); }

// bool(value), as Python's `if` decides it: an error raised by __bool__ or
// __len__ propagates instead of counting as false.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_instance(py::handle value, py::handle type) {
    int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `raise error`: the caller receives that very object (its type, attributes
// and cause), not a copy made from its text.
[[noreturn]] inline void raise(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// typing.Optional[type_], for annotations.
inline py::object optional(py::handle type_) { return import_attr("typing", "Optional")[type_]; }

// getattr(value, name, None): only a missing attribute counts as None; any
// other error raised by a property reaches the caller.
inline py::object attr_or_none(py::handle value, py::handle name) {
    PyObject *r = PyObject_GetAttr(value.ptr(), name.ptr());
    if (r != nullptr) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}
inline py::object attr_or_none(py::handle value, const char *name) { return attr_or_none(value, py::str(name)); }

// A Python object looked up once per process and kept to the end of it
// (never released after the interpreter has gone). Safe while other threads
// wait for the GIL during the first lookup: declare it constinit at namespace
// or function scope and give it the lookup at each use.
//
//   PYBIND11_CONSTINIT static vonta::Cached text_type;
//   text_type.get([] { return vonta::import_attr("rich.text", "Text"); })("x");
//
// Or name the attribute up front: `PYBIND11_CONSTINIT static vonta::CachedAttr
// frame{"pandas", "DataFrame"};` then `frame()`. A struct of several objects
// made together is a `CachedValue<Struct>`.
template <class T> class CachedValue {
public:
    constexpr CachedValue() = default;
    template <class Lookup> T &get(Lookup &&lookup) {
        return storage_.call_once_and_store_result(std::forward<Lookup>(lookup)).get_stored();
    }

private:
    py::gil_safe_call_once_and_store<T> storage_;
};

using Cached = CachedValue<py::object>;

class CachedAttr {
public:
    constexpr CachedAttr(const char *module, const char *name) : module_(module), name_(name) {}
    const py::object &operator()() {
        return cached_.get([this] { return import_attr(module_, name_); });
    }

private:
    const char *module_;
    const char *name_;
    Cached cached_;
};

// A name or text made once and interned, as the constants of Python code are,
// for paths that run on every request: a name made anew at each call is
// hashed, and compared by value, at each lookup.
//
//   PYBIND11_CONSTINIT static vonta::Interned headers{"headers"};
//   response.attr(headers())
inline py::str intern(const char *text) {
    PyObject *made = PyUnicode_InternFromString(text);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(made);
}

class Interned {
public:
    constexpr explicit Interned(const char *text) : text_(text) {}
    const py::object &operator()() {
        return cached_.get([this] { return py::object(intern(text_)); });
    }

private:
    const char *text_;
    Cached cached_;
};

// self.<name>(args...) through the vectorcall protocol: no bound method and no
// argument tuple are made, as for a method call in Python code.
template <class... A> py::object call_method(py::handle self, py::handle name, const A &...args) {
    PyObject *all[] = {self.ptr(), py::handle(args).ptr()...};
    PyObject *result =
        PyObject_VectorcallMethod(name.ptr(), all, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// An object a module body makes and C++ code of that module reads later (on
// any thread, with the GIL held), as a Python function reads a global of its
// module. A second run of the body (a reload) replaces it and releases the
// one before; the last one is kept to the end of the process (never released
// after the interpreter has gone). Declare it constinit at namespace scope.
class ModuleGlobal {
public:
    constexpr explicit ModuleGlobal(const char *name) : name_(name) {}
    ModuleGlobal(const ModuleGlobal &) = delete;

    // Returns `value`.
    py::object set(py::object value) {
        PyObject *previous = ptr_;
        ptr_ = value.inc_ref().ptr();
        Py_XDECREF(previous);  // last: releasing may run Python code
        return value;
    }
    // The object, or a RuntimeError naming it while the body has not run.
    py::object get() const {
        if (ptr_ == nullptr) throw std::runtime_error(std::string(name_) + " is used before its module has loaded");
        return py::reinterpret_borrow<py::object>(ptr_);
    }

private:
    const char *name_;
    PyObject *ptr_ = nullptr;  // owned; never released at process exit
};

}  // namespace vonta
