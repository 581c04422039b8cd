// vonta_shared._ui._html: the logo's SVG text. Read once, while the module
// loads; a missing or unreadable logo.svg fails the package import on purpose
// (no fallback picture).
#include "vonta_shared/registry.hpp"
#include "native/native.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;

constexpr const char *module_name = "vonta_shared._ui._html";

void html_body(py::module_ &m) {
    py::object files = vonta::import_attr("importlib_resources", "files");
    py::object resources = py::module_::import("vonta_shared.resources");
    m.attr("files") = files;
    m.attr("resources") = resources;
    py::object svg = files(resources).attr("joinpath")("logo.svg").attr("read_text")();
    native::ClassInfo info;
    info.name = "Html";
    info.module = module_name;
    m.attr("Html") = native::new_class(info, {{"LOGO_SVG", svg}});
}

vonta::Submodule html_module{module_name, &html_body};

}  // namespace
