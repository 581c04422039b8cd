// vonta_shared._ui._logo: the logo object. A notebook draws the SVG picture;
// a console shows the product name as a heading.
#include "../registry.hpp"
#include "method.hpp"

namespace {
namespace py = pybind11;
using native::param;

const char *const MODULE = "vonta_shared._ui._logo";

// Each body built here can count on a single argument, the Logo instance, at a[0], because self is
// the only parameter declared.
py::object logo_method(const char *name, native::Body body, py::object returns) {
    return vonta::ui::method("Logo", MODULE, name, {param("self")}, std::move(body), std::move(returns));
}

// Needs the finished class: logo_cls becomes the return annotation of __call__, which hands back
// the instance itself. The classes fetched here serve as annotations only.
native::Members logo_methods(py::handle logo_cls) {
    auto builtins = py::module_::import("builtins");
    py::object rich_markdown = py::module_::import("rich.markdown").attr("Markdown");
    return {
        {"__call__", logo_method("__call__", [](native::Args &a) { return a[0]; },
                                 py::reinterpret_borrow<py::object>(logo_cls))},
        {"_ipython_display_", logo_method("_ipython_display_", [](native::Args &a) -> py::object {
             // Imported inside the body, so display and Markdown are looked up afresh at each
             // call. The SVG text travels as Markdown, the same wrapper the ready-made logo item
             // uses.
             auto display = py::module_::import("IPython.display");
             display.attr("display")(display.attr("Markdown")(a[0].attr("HTML")));
             return py::none();
         }, py::none())},
        {"__str__", logo_method("__str__", [](native::Args &a) { return a[0].attr("TEXT"); }, builtins.attr("str"))},
        {"__rich__", logo_method("__rich__", [](native::Args &a) {
             // With TEXT set to "Vontaro" this gives "# Vontaro", which rich renders as a
             // top-level heading.
             py::object heading = py::str("# ") + a[0].attr("TEXT");
             return py::module_::import("rich.markdown").attr("Markdown")(heading);
         }, rich_markdown)},
    };
}

void logo_body(py::module_ &m) {
    py::object html = py::module_::import("vonta_shared._ui._html").attr("Html");
    m.attr("Html") = html;
    native::ClassInfo info;
    info.name = "Logo";
    info.module = MODULE;
    // TEXT is written here as a literal: the logo names the product whatever
    // the product constants say.
    py::object cls = native::new_class(info, {{"HTML", html.attr("LOGO_SVG")}, {"TEXT", py::str("Vontaro")}});
    // Methods are attached after creation, since one signature refers to the class itself and so
    // cannot be built before it.
    for (auto &[name, fn] : logo_methods(cls)) cls.attr(name.c_str()) = fn;
    m.attr("Logo") = cls;
}

vonta::Submodule logo_module{MODULE, &logo_body};

}  // namespace
