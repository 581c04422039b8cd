// vonta_shared._utilities: the Utilities service object (system date, object
// size, record ids, name slugs) and its route GET /time/utc.
#include "ids.hpp"
#include "native/native.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;
using native::Args;
using native::param;

// Builds the Python class Utilities from native functions when the module is first imported.
// utilities_body pairs each function with a description from method_info and hands the list to
// new_class. Creating an instance runs init, which puts the bound get_system_date on the given app
// and stores a Faker object in _fake; get_name_slug reads that object later, while the other
// methods need no instance state.
constexpr const char *module_name = "vonta_shared._utilities";

// Registers the route first: if that fails the instance is left without a
// name generator, so a half-built service is not mistaken for a working one.
py::object init(Args &a) {
    py::object self = a[0];
    py::list tags;
    tags.append("utilities");
    a[1].attr("get")("/time/utc", py::arg("tags") = tags)(self.attr("get_system_date"));
    self.attr("_fake") = vonta::import_attr("faker", "Faker")();
    return py::none();
}

// Looked up once: it answers every GET /time/utc.
PYBIND11_CONSTINIT vonta::Cached utcnow;

py::object get_system_date(Args &) {
    return utcnow.get([] { return vonta::import_attr("datetime", "datetime").attr("utcnow"); })();
}

py::object size_of(Args &a) { return vonta::import_attr("sys", "getsizeof")(a[1]); }

py::object get_new_id(Args &) { return vonta::new_record_id(); }

py::object get_name_slug(Args &a) {
    py::object name = a[0].attr("_fake").attr("name")();
    return vonta::import_attr("slugify", "slugify")(name);
}

void utilities_body(py::module_ &m) {
    py::object integer = vonta::builtin("int"), text = vonta::builtin("str");
    py::object fastapi_app = vonta::import_attr("fastapi", "FastAPI");

    native::Class cls({"Utilities", "", module_name});
    cls.def("__init__", {param("self"), param("app_api", fastapi_app)}, {}, init)
        .def("get_system_date", {param("self")}, {}, get_system_date, "Returns the system date in UTC")
        // sys.getsizeof, as intended: the object's own size, not what it refers to.
        .def("size_of", {param("self"), param("obj")}, integer, size_of, "Returns the memory usage of an object")
        .def_static("get_new_id", {}, text, get_new_id, vonta::new_id_doc)
        .def("get_name_slug", {param("self")}, text, get_name_slug, vonta::name_slug_doc);
    m.attr("Utilities") = cls.build();
}

vonta::Submodule utilities_module{module_name, &utilities_body};

}  // namespace
