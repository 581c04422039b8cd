// vonta_shared.types._log_level: severity levels of the database-backed log.
#include "common.hpp"
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;
using namespace vonta::types;

constexpr const char *module_name = "vonta_shared.types._log_level";

void body(py::module_ &m) {
    py::module_ logging = py::module_::import("logging");
    native::Class cls(
        {"LogLevel", "", module_name, "Enum class denoting log level.", {import_attr("enum", "IntEnum")}});
    // The standard levels are read from logging, so the two always agree;
    // VERBOSE is ours and is not registered with logging.
    cls.field("VERBOSE", py::int_(5))
        .field("DEBUG", logging.attr("DEBUG"))
        .field("INFO", logging.attr("INFO"))
        .field("WARNING", logging.attr("WARNING"))
        .field("ERROR", logging.attr("ERROR"))
        .field("CRITICAL", logging.attr("CRITICAL"));
    // A level prints as its number wherever it is shown or stored as text.
    py::object int_type = builtin("int");
    cls.attr("__str__", int_type.attr("__repr__")).attr("__format__", int_type.attr("__format__"));
    m.attr("LogLevel") = cls.build();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
