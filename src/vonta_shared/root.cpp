// The package body: loads the first sub-modules and publishes the package's
// process-wide objects.
#include "root.hpp"

namespace vonta {
namespace py = pybind11;

void run_package_body(py::module_ &root) {
    py::module_::import("vonta_shared.const");
    root.attr("__version__") = "3.0.6";
}

}  // namespace vonta
