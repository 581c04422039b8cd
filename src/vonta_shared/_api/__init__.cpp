// vonta_shared._api: importing it completes the HTTP API. Its route modules
// load in a fixed order, which is the order of the routes on the application.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"

namespace {
namespace py = pybind11;

void body(py::module_ &m) {
    vonta::reexport(m,
                    {
                        {"vonta_shared.types", {"get_name_slug", "get_new_id"}},
                        {"vonta_shared._api._api", {"app_redirect", "get_current_user", "say_hello"}},
                        {"vonta_shared._api._api_shared", {"get_db"}},
                        {"vonta_shared._api._data", {"data_upload", "data_upload_supported_types"}},
                        {"vonta_shared._api._log", {"get_log"}},
                    },
                    {"app_redirect", "get_current_user", "get_db", "get_log", "get_name_slug", "get_new_id",
                     "say_hello", "data_upload", "data_upload_supported_types"});
}

vonta::Submodule reg{"vonta_shared._api", &body, vonta::Kind::package};

}  // namespace
