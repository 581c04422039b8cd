// vonta_shared._app: the application server package.
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;

void body(py::module_ &m) { vonta::reexport(m, {{"vonta_shared._app._app", {"App"}}}, {"App"}); }

vonta::Submodule reg{"vonta_shared._app", &body, vonta::Kind::package};

}  // namespace
