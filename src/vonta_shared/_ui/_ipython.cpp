// vonta_shared._ui._ipython: a ready notebook display item of the logo.
// The class shares its name with the notebook library on purpose; users reach
// it as ui.ipython.
#include "../registry.hpp"

namespace {
namespace py = pybind11;

struct IPython {};

void ipython_body(py::module_ &m) {
    py::object markdown = py::module_::import("IPython.display").attr("Markdown");
    py::object html = py::module_::import("vonta_shared._ui._html").attr("Html");
    m.attr("Markdown") = markdown;
    m.attr("Html") = html;
    py::class_<IPython> cls(m, "IPython");
    cls.def(py::init<>());
    cls.attr("logo") = markdown(html.attr("LOGO_SVG"));
}

vonta::Submodule ipython_module{"vonta_shared._ui._ipython", &ipython_body};

}  // namespace
