// vonta_shared._ui._logo: the logo object. A notebook draws the SVG picture;
// a console shows the product name as a heading.
#include "vonta_shared/registry.hpp"
#include "native/native.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;
using native::param;

constexpr const char *module_name = "vonta_shared._ui._logo";

// Set once the class exists: __call__ is annotated with the class itself.
void define_logo_methods(py::handle logo_cls) {
    py::object markdown_type = vonta::import_attr("rich.markdown", "Markdown");
    native::def(logo_cls, "__call__", {param("self")}, py::reinterpret_borrow<py::object>(logo_cls),
                [](native::Args &a) { return a[0]; });
    native::def(logo_cls, "_ipython_display_", {param("self")}, py::none(), [](native::Args &a) -> py::object {
        auto display = py::module_::import("IPython.display");
        display.attr("display")(display.attr("Markdown")(a[0].attr("HTML")));
        return py::none();
    });
    native::def(logo_cls, "__str__", {param("self")}, vonta::builtin("str"),
                [](native::Args &a) { return a[0].attr("TEXT"); });
    native::def(logo_cls, "__rich__", {param("self")}, markdown_type, [](native::Args &a) {
        py::object heading = py::str("# ") + a[0].attr("TEXT");
        return vonta::import_attr("rich.markdown", "Markdown")(heading);
    });
}

void logo_body(py::module_ &m) {
    py::object html = vonta::import_attr("vonta_shared._ui._html", "Html");
    m.attr("Html") = html;
    native::ClassInfo info;
    info.name = "Logo";
    info.module = module_name;
    // TEXT is written here as a literal: the logo names the product whatever
    // the product constants say.
    py::object cls = native::new_class(info, {{"HTML", html.attr("LOGO_SVG")}, {"TEXT", py::str("Vontaro")}});
    define_logo_methods(cls);
    m.attr("Logo") = cls;
}

vonta::Submodule logo_module{module_name, &logo_body};

}  // namespace
