// vonta_shared._ui._html: the logo's SVG text. Read once, while the module
// loads; a missing or unreadable logo.svg fails the package import on purpose
// (no fallback picture).
#include "../registry.hpp"
#include "native/native.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;

void html_body(py::module_ &m) {
    py::object files = vonta::import_attr("importlib_resources", "files");
    py::object resources = py::module_::import("vonta_shared.resources");
    m.attr("files") = files;
    m.attr("resources") = resources;
    py::object svg = files(resources).attr("joinpath")("logo.svg").attr("read_text")();
    native::ClassInfo info;
    info.name = "Html";
    info.module = "vonta_shared._ui._html";
    m.attr("Html") = native::new_class(info, {{"LOGO_SVG", svg}});
}

vonta::Submodule html_module{"vonta_shared._ui._html", &html_body};

}  // namespace
