// vonta_shared.__main__: `python -m vonta_shared` serves the package's REST
// application, web application and API docs until Ctrl+C (or SIGTERM).
#include "native/native.hpp"
#include "registry.hpp"
#include "vonta_shared/python.hpp"

#include <string>

namespace {
namespace py = pybind11;

void serve() {
    py::module_ root = py::module_::import("vonta_shared");
    // The REST routes, when this build has them; loading them opens the
    // database (by default the SQLite file in the working folder).
    if (vonta::find_submodule("vonta_shared._api") != nullptr) py::module_::import("vonta_shared._api");

    py::object signal = py::module_::import("signal");
    signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("default_int_handler"));

    py::object app = root.attr("app");
    app.attr("start")();
    // The first line is the root URL alone, for scripts that read it.
    std::string url = py::str(app.attr("root_url")()).cast<std::string>();
    py::print(url);
    py::print("Web application: " + url + "/app/  API documentation: " + url + "/apidocs/  (Ctrl+C stops the server)",
              py::arg("flush") = true);
    try {
        native::wait_until(
            [&] {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                py::object thread = app.attr("_global_thread");
                return thread.is_none() || !vonta::truthy(thread.attr("is_alive")());
            },
            50.0);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    app.attr("stop")();
}

void body(py::module_ &) {}

vonta::Submodule reg{vonta::SubmoduleDef{"vonta_shared.__main__", &body, vonta::Kind::module, "", &serve}};

}  // namespace
