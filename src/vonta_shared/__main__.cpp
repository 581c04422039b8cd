// vonta_shared.__main__: `python -m vonta_shared` serves the package's REST
// application, web application and API docs until Ctrl+C (or SIGTERM).
#include "native/native.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

#include <stdexcept>
#include <string>

namespace {
namespace py = pybind11;
using vonta::import_attr;

constexpr const char *program = "python -m vonta_shared";

constexpr const char *description =
    "Serves the vonta_shared REST API, its web application (/app/) and its API\n"
    "documentation (/apidocs/) until Ctrl+C or SIGTERM. The first line printed is\n"
    "the root URL alone.";

constexpr const char *epilog =
    "settings:\n"
    "  Read from settings.toml and .secrets.toml in the working folder (table\n"
    "  [default]) and from VONTA_-prefixed environment variables, e.g.\n"
    "    VONTA_APP_HOST=127.0.0.1 VONTA_APP_PORT=8080 python -m vonta_shared\n"
    "  The database is VONTA_DB_ENGINE_URL, by default the SQLite file\n"
    "  vonta-<version>.db in the working folder. The sign-in check of GET /me\n"
    "  accepts only the pair APP_AUTH_USERNAME / APP_AUTH_PASSWORD.";

// Settings, not options, configure the server, so the command line knows only
// --help and --version; both answer before anything is opened or bound, and
// anything else is a usage error (exit status 2).
py::object parse_command_line(const std::string &version) {
    py::object parser = import_attr("argparse", "ArgumentParser")(
        py::arg("prog") = program, py::arg("description") = description, py::arg("epilog") = epilog,
        py::arg("formatter_class") = import_attr("argparse", "RawDescriptionHelpFormatter"));
    parser.attr("add_argument")("--version", py::arg("action") = "version",
                                py::arg("version") = "vonta_shared " + version);
    parser.attr("parse_args")();
    return parser;
}

// A fault of the set-up, not of the program: one line on stderr, exit status 1.
[[noreturn]] void fail(const py::object &parser, const std::string &message) {
    parser.attr("exit")(1, std::string(program) + ": error: " + message + "\n");
    throw std::logic_error("ArgumentParser.exit returned");
}

// While the server starts, its console log is held back: on success the URL
// lines below say all of it, and on failure start() raises one error that
// already carries the logged cause, so the user reads it once.
class QuietStart {
public:
    QuietStart()
        : handlers_(import_attr("logging", "getLogger")("uvicorn").attr("handlers")),
          drop_(native::function({"drop", "", "vonta_shared.__main__", "", {native::param("record")}},
                                 [](native::Args &) -> py::object { return py::bool_(false); })) {
        for (py::handle handler : handlers_) handler.attr("addFilter")(drop_);
    }
    QuietStart(const QuietStart &) = delete;
    QuietStart &operator=(const QuietStart &) = delete;
    ~QuietStart() {
        // removeFilter of a filter that was added cannot fail; nothing may
        // escape a destructor that runs while start()'s error unwinds.
        try {
            for (py::handle handler : handlers_) handler.attr("removeFilter")(drop_);
        } catch (py::error_already_set &) {
        }
    }

private:
    py::list handlers_;
    py::object drop_;
};

void serve() {
    py::module_ root = py::module_::import("vonta_shared");
    py::object parser = parse_command_line(py::str(root.attr("__version__")).cast<std::string>());
    // The REST routes, when this build has them; loading them opens the
    // database (by default the SQLite file in the working folder).
    try {
        if (vonta::find_submodule("vonta_shared._api") != nullptr) py::module_::import("vonta_shared._api");
    } catch (py::error_already_set &e) {
        // The usual cause: a database URL whose driver is not installed. The
        // URL is not repeated, as it may hold a password.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        fail(parser, py::str(e.value()).cast<std::string>() +
                         "; a PostgreSQL or MySQL database in DB_ENGINE_URL needs its driver, "
                         "the extra \"postgresql\" or \"mysql\" of vonta_shared");
    }

    py::object signal = py::module_::import("signal");
    signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("default_int_handler"));

    py::object app = root.attr("app");
    try {
        QuietStart quiet;
        app.attr("start")();
    } catch (py::error_already_set &e) {
        // A server that cannot start (a port in use, a host that does not
        // resolve) is the user's setting, not a fault of ours: one line that
        // names the URL and the cause, and no traceback.
        if (!e.matches(PyExc_RuntimeError)) throw;
        fail(parser, py::str(e.value()).cast<std::string>());
    }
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
