// Small helpers shared by the modules of vonta_shared.types.
#pragma once

#include "native/native.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vonta::types {
namespace py = pybind11;

inline py::object import_attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// A Python object looked up once per process and kept to the end (never
// released after the interpreter has gone). Safe while other threads wait
// for the GIL during the first lookup.
template <class Lookup>
const py::object &cached(py::gil_safe_call_once_and_store<py::object> &storage, Lookup lookup) {
    return storage.call_once_and_store_result(lookup).get_stored();
}

inline py::object builtin(const char *name) { return import_attr("builtins", name); }

// A function of one of our modules; its name is the last part of `qualname`.
inline py::object make_function(const std::string &module, const std::string &qualname,
                                std::vector<native::Param> params, py::object returns, native::Body body,
                                std::string doc = {}) {
    native::FunctionInfo info;
    auto dot = qualname.rfind('.');
    info.name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    info.qualname = qualname;
    info.module = module;
    info.doc = std::move(doc);
    info.params = std::move(params);
    info.returns = std::move(returns);
    return native::function(std::move(info), std::move(body));
}

// format(value, ""): the text an f-string gives for a plain placeholder.
inline py::str format_plain(py::handle value) {
    PyObject *r = PyObject_Format(value.ptr(), nullptr);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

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

// A console cell that shows `value` exactly as its text: never parsed as
// markup, so "[x](y)" from a Markdown log text stays visible. None is empty.
inline py::object plain_text(py::handle value) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    const py::object &text_type = cached(storage, [] { return import_attr("rich.text", "Text"); });
    if (value.is_none()) return text_type("");
    return text_type(py::str(value));
}

// The name of a stored log level, such as "INFO". A value that is no level
// (a row written before levels were checked at save) is given back as it
// is stored, so that the views show it instead of failing.
inline py::object level_label(py::handle level_type, py::handle value) {
    try {
        return level_type(value).attr("name");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::reinterpret_borrow<py::object>(value);
    }
}

// `from module import a, b`: the names in order, an ImportError naming the
// first one missing, as the import statement reports it.
std::vector<py::object> from_import(const char *module, std::initializer_list<const char *> names);

}  // namespace vonta::types
