// The record base VontaType is built in _vonta_type.cpp from three groups of
// members: persistence (there), exports and summary/display (in their own
// units). This header holds what the three share.
#pragma once

#include "common.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vonta::types::record {
namespace py = pybind11;

inline constexpr const char *module_name = "vonta_shared.types._vonta_type";

// Annotations of the record module stay texts, as deferred annotations would.
inline py::str ann(const char *text) { return py::str(text); }

// Everything the methods read from the module at call time, as a Python
// module's functions would read its globals.
struct Module {
    py::object m;
    py::object db() const { return m.attr("db"); }
    py::object ui() const { return m.attr("ui"); }
    py::object level_type() const { return m.attr("LogLevel"); }
    py::object record_type() const { return m.attr("VontaType"); }
};

inline py::object method(const char *name, std::vector<native::Param> params, py::object returns,
                         native::Body body, std::string doc = {}) {
    return make_function(module_name, std::string("VontaType.") + name, std::move(params), std::move(returns),
                         std::move(body), std::move(doc));
}

native::Members export_methods();
native::Members summary_methods(const Module &mod);

}  // namespace vonta::types::record
