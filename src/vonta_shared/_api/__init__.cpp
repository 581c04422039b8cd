// vonta_shared._api: importing it completes the HTTP API. Its route modules
// load in a fixed order, which is the order of the routes on the application.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"

namespace {
namespace py = pybind11;
using vonta::api::mod;

void reexport(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = mod(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

void body(py::module_ &m) {
    reexport(m, "vonta_shared.types", {"get_name_slug", "get_new_id"});
    reexport(m, "vonta_shared._api._api", {"app_redirect", "get_current_user", "say_hello"});
    reexport(m, "vonta_shared._api._api_shared", {"get_db"});
    reexport(m, "vonta_shared._api._data", {"data_upload", "data_upload_supported_types"});
    reexport(m, "vonta_shared._api._log", {"get_log"});
    py::list all;
    for (const char *name : {"app_redirect", "get_current_user", "get_db", "get_log", "get_name_slug", "get_new_id",
                             "say_hello", "data_upload", "data_upload_supported_types"})
        all.append(name);
    m.attr("__all__") = all;
}

vonta::Submodule reg{"vonta_shared._api", &body, vonta::Kind::package};

}  // namespace
