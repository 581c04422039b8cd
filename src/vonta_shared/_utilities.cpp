// vonta_shared._utilities: the Utilities service object (system date, object
// size, record ids, name slugs) and its route GET /time/utc.
#include "ids.hpp"
#include "native/native.hpp"
#include "registry.hpp"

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

// Only the qualified name is derived: "size_of" becomes "Utilities.size_of".
native::FunctionInfo method_info(const char *name, std::vector<native::Param> params, py::object returns = {},
                                 const char *doc = "") {
    native::FunctionInfo info;
    info.name = name;
    info.qualname = std::string("Utilities.") + name;
    info.module = module_name;
    info.doc = doc;
    info.params = std::move(params);
    info.returns = std::move(returns);
    return info;
}

// Registers the route first: if that fails the instance is left without a
// name generator, so a half-built service is not mistaken for a working one.
py::object init(Args &a) {
    py::object self = a[0];
    py::list tags;
    tags.append("utilities");
    // app.get(...) returns a decorator, which is called at once. The method is fetched through
    // self, so it is already bound and the route sees no self parameter.
    a[1].attr("get")("/time/utc", py::arg("tags") = tags)(self.attr("get_system_date"));
    self.attr("_fake") = py::module_::import("faker").attr("Faker")();
    return py::none();
}

py::object get_system_date(Args &) { return py::module_::import("datetime").attr("datetime").attr("utcnow")(); }

// getsizeof counts the object alone, not the objects it refers to: a list's size leaves out its
// items.
py::object size_of(Args &a) { return py::module_::import("sys").attr("getsizeof")(a[1]); }

py::object get_new_id(Args &) { return vonta::new_record_id(); }

py::object get_name_slug(Args &a) {
    // Needs _fake, so it works only on an instance whose init has finished.
    py::object name = a[0].attr("_fake").attr("name")();
    return py::module_::import("slugify").attr("slugify")(name);
}

void utilities_body(py::module_ &m) {
    auto builtins = py::module_::import("builtins");
    py::object integer = builtins.attr("int"), text = builtins.attr("str");
    py::object fastapi_app = py::module_::import("fastapi").attr("FastAPI");

    // get_new_id is static because the schema takes it from the class, without an instance, as its
    // id default.
    native::Members methods{
        {"__init__", native::function(method_info("__init__", {param("self"), param("app_api", fastapi_app)}), init)},
        {"get_system_date",
         native::function(method_info("get_system_date", {param("self")}, {}, "Returns the system date in UTC"),
                          get_system_date)},
        {"size_of", native::function(method_info("size_of", {param("self"), param("obj")}, integer,
                                                 "Returns the memory usage of an object"),
                                     size_of)},
        {"get_new_id",
         native::staticmethod(native::function(
             method_info("get_new_id", {}, text,
                         vonta::new_id_doc),
             get_new_id))},
        {"get_name_slug",
         native::function(method_info("get_name_slug", {param("self")}, text,
                                      vonta::name_slug_doc),
                          get_name_slug)},
    };

    native::ClassInfo info;
    info.name = "Utilities";
    info.module = module_name;
    m.attr("Utilities") = native::new_class(info, {}, methods);
}

vonta::Submodule utilities_module{module_name, &utilities_body};

}  // namespace
