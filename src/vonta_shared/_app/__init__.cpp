// vonta_shared._app: the application server package.
#include "../registry.hpp"

namespace {
namespace py = pybind11;

void body(py::module_ &m) {
    m.attr("App") = py::module_::import("vonta_shared._app._app").attr("App");
    py::list all;
    all.append("App");
    m.attr("__all__") = all;
}

vonta::Submodule reg{"vonta_shared._app", &body, vonta::Kind::package};

}  // namespace
