// vonta_shared.types._log_level: severity levels of the database-backed log.
#include "common.hpp"
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;
using namespace vonta::types;

constexpr const char *module_name = "vonta_shared.types._log_level";

void body(py::module_ &m) {
    py::module_ logging = py::module_::import("logging");
    native::ClassInfo info;
    info.name = "LogLevel";
    info.module = module_name;
    info.doc = "Enum class denoting log level.";
    info.bases = {import_attr("enum", "IntEnum")};
    // The standard levels are read from logging, so the two always agree;
    // VERBOSE is ours and is not registered with logging.
    native::Members members = {
        {"VERBOSE", py::int_(5)},
        {"DEBUG", logging.attr("DEBUG")},
        {"INFO", logging.attr("INFO")},
        {"WARNING", logging.attr("WARNING")},
        {"ERROR", logging.attr("ERROR")},
        {"CRITICAL", logging.attr("CRITICAL")},
    };
    // A level prints as its number wherever it is shown or stored as text.
    py::object int_type = builtin("int");
    native::Members methods = {
        {"__str__", int_type.attr("__repr__")},
        {"__format__", int_type.attr("__format__")},
    };
    m.attr("LogLevel") = native::new_class(info, members, methods);
}

vonta::Submodule reg{module_name, &body};

}  // namespace
