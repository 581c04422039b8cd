// Small helpers shared by the modules of vonta_shared.types.
#pragma once

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vonta::types {
namespace py = pybind11;
// A record module's `using namespace vonta::types` brings the package-wide
// Python helpers along.
using namespace vonta;

// format(value, ""): the text an f-string gives for a plain placeholder.
inline py::str format_plain(py::handle value) {
    PyObject *r = PyObject_Format(value.ptr(), nullptr);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// A console cell that shows `value` exactly as its text: never parsed as
// markup, so "[x](y)" from a Markdown log text stays visible. None is empty.
inline py::object plain_text(py::handle value) {
    PYBIND11_CONSTINIT static CachedAttr text_type{"rich.text", "Text"};
    if (value.is_none()) return text_type()("");
    return text_type()(py::str(value));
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
