// vonta_shared._ui._ipython: a ready notebook display item of the logo.
// The class shares its name with the notebook library on purpose; users reach
// it as ui.ipython.
#include "vonta_shared/registry.hpp"
#include "native/native.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;

constexpr const char *module_name = "vonta_shared._ui._ipython";

void ipython_body(py::module_ &m) {
    py::object markdown = vonta::import_attr("IPython.display", "Markdown");
    py::object html = vonta::import_attr("vonta_shared._ui._html", "Html");
    m.attr("Markdown") = markdown;
    m.attr("Html") = html;
    native::ClassInfo info;
    info.name = "IPython";
    info.module = module_name;
    m.attr("IPython") = native::new_class(info, {{"logo", markdown(html.attr("LOGO_SVG"))}});
}

vonta::Submodule ipython_module{module_name, &ipython_body};

}  // namespace
