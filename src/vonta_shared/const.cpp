// vonta_shared.const: the product's identity texts and default random state.
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;

// Fills the module's attributes when the finder's loader executes it; const_module only stores the
// name and function pointer at load time.
void const_body(py::module_ &m) {
    m.attr("PRODUCT_NAME") = "Vontaro";
    m.attr("PRODUCT_DESCRIPTION") = "Vontaro Data Science Library";
    m.attr("PRODUCT_URL") = "https://vontaro.example.com/";
    m.attr("SUPPORT_EMAIL") = "support@vontaro.example.com";
    m.attr("DEFAULT_RANDOM_STATE") = 41421;
    // Has the effect of an annotated Python assignment: the type is recorded apart from the value.
    py::dict annotations;
    annotations["DEFAULT_RANDOM_STATE"] = vonta::builtin("int");
    m.attr("__annotations__") = annotations;
}

vonta::Submodule const_module{"vonta_shared.const", &const_body};

}  // namespace
