// vonta_shared._ui._logo: the logo object. A notebook draws the SVG picture;
// a console shows the product name as a heading.
#include "../registry.hpp"

namespace {
namespace py = pybind11;

struct Logo {};

void logo_body(py::module_ &m) {
    py::object html = py::module_::import("vonta_shared._ui._html").attr("Html");
    m.attr("Html") = html;
    py::class_<Logo> cls(m, "Logo");
    cls.def(py::init<>());
    cls.attr("HTML") = html.attr("LOGO_SVG");
    // Written here as a literal: the logo names the product whatever the
    // product constants say.
    cls.attr("TEXT") = "Vontaro";
    cls.def("__call__", [](py::object self) { return self; });
    cls.def("_ipython_display_", [](py::object self) {
        auto display = py::module_::import("IPython.display");
        display.attr("display")(display.attr("Markdown")(self.attr("HTML")));
    });
    cls.def("__str__", [](py::object self) { return self.attr("TEXT"); });
    cls.def("__rich__", [](py::object self) {
        py::object heading = py::str("# ") + self.attr("TEXT");
        return py::module_::import("rich.markdown").attr("Markdown")(heading);
    });
}

vonta::Submodule logo_module{"vonta_shared._ui._logo", &logo_body};

}  // namespace
