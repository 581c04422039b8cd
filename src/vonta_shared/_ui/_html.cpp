// vonta_shared._ui._html: the logo's SVG text. Read once, while the module
// loads; a missing or unreadable logo.svg fails the package import on purpose
// (no fallback picture).
#include "../registry.hpp"

namespace {
namespace py = pybind11;

struct Html {};

void html_body(py::module_ &m) {
    py::object files = py::module_::import("importlib_resources").attr("files");
    py::object resources = py::module_::import("vonta_shared.resources");
    m.attr("files") = files;
    m.attr("resources") = resources;
    py::class_<Html> cls(m, "Html");
    cls.def(py::init<>());
    cls.attr("LOGO_SVG") = files(resources).attr("joinpath")("logo.svg").attr("read_text")();
}

vonta::Submodule html_module{"vonta_shared._ui._html", &html_body};

}  // namespace
