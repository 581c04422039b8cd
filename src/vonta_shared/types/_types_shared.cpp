// vonta_shared.types._types_shared: the label makers that records and the
// HTTP API share: record ids and memorable name slugs.
#include "common.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/ids.hpp"

namespace {
namespace py = pybind11;
using vonta::types::builtin;
using vonta::types::import_attr;
using vonta::types::make_function;

constexpr const char *module_name = "vonta_shared.types._types_shared";

void body(py::module_ &m) {
    // One generator per process: name slugs come from its single random stream.
    m.attr("fake") = import_attr("faker", "Faker")();

    m.attr("get_new_id") = make_function(
        module_name, "get_new_id", {}, builtin("str"),
        [](native::Args &) -> py::object { return vonta::new_record_id(); },
        "Return a new record id.\n\n"
        "Ids are alphanumeric, non-sequential and unique, and avoid commonly\n"
        "transposed characters (no 0, 1, O or U).");

    py::object slugify = import_attr("slugify", "slugify");
    py::object module = m;
    m.attr("get_name_slug") = make_function(
        module_name, "get_name_slug", {}, builtin("str"),
        [slugify, module](native::Args &) -> py::object {
            return slugify(module.attr("fake").attr("name")());
        },
        "Return a memorable name slug made from a fake personal name.\n\n"
        "Slugs are easy to understand and discuss. They are generally unique\n"
        "within a collection of a few thousand, but that is not guaranteed.");
}

vonta::Submodule reg{module_name, &body};

}  // namespace
