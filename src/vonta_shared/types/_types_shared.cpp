// vonta_shared.types._types_shared: the label makers that records and the
// HTTP API share: record ids and memorable name slugs.
#include "common.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/ids.hpp"

namespace {
namespace py = pybind11;
using namespace vonta::types;

constexpr const char *module_name = "vonta_shared.types._types_shared";

// Looked up on every GET /name/new.
PYBIND11_CONSTINIT vonta::Interned fake_name{"fake"}, name_name{"name"};

void body(py::module_ &m) {
    // One generator per process: name slugs come from its single random stream.
    m.attr("fake") = import_attr("faker", "Faker")();

    m.attr("get_new_id") =
        native::function({"get_new_id", "", module_name, vonta::new_id_doc, {}, builtin("str")},
                         [](native::Args &) -> py::object { return vonta::new_record_id(); });

    py::object slugify = import_attr("slugify", "slugify");
    py::object module = m;
    m.attr("get_name_slug") =
        native::function({"get_name_slug", "", module_name, vonta::name_slug_doc, {}, builtin("str")},
                         [slugify, module](native::Args &) -> py::object {
                             return slugify(vonta::call_method(module.attr(fake_name()), name_name()));
                         });
}

vonta::Submodule reg{module_name, &body};

}  // namespace
