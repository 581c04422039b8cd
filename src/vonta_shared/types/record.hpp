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

// The exports and the summary/display members of VontaType, defined on its
// class builder (persistence is defined in _vonta_type.cpp).
void define_export_methods(native::Class &cls);
void define_summary_methods(native::Class &cls, const Module &mod);

}  // namespace vonta::types::record
