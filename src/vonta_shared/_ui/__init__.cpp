// vonta_shared._ui: console and notebook output. Only `Ui` is public; the logo
// classes are reached through its instance (ui.html, ui.logo, ui.ipython).
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;

void ui_package_body(py::module_ &m) { vonta::reexport(m, {{"vonta_shared._ui._ui", {"Ui"}}}, {"Ui"}); }

vonta::Submodule ui_package{"vonta_shared._ui", &ui_package_body, vonta::Kind::package};

}  // namespace
