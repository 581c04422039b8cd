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
    "  accepts only the pair APP_AUTH_USERNAME / APP_AUTH_PASSWORD.\n"
    "  A value must have its setting's type, and TOML gives it: in a file 8080 is\n"
    "  an integer, true a boolean and \"8080\" a text. A variable's text is read\n"
    "  as a TOML value too (8080, true, [1, 2]), or else as a text (eighty,\n"
    "  127.0.0.1); @none is none. A text setting also takes a whole number, as\n"
    "  its digits. A value of another type is refused.\n"
    "  An error that stops the start is one line; with DEBUG_MODE = true it\n"
    "  shows its traceback.";

// Settings, not options, configure the server, so the command line knows only
// --help and --version; both answer before anything is opened or bound (the
// settings are read and checked first, so a wrong one is reported here too), and
// anything else is a usage error (exit status 2).
void parse_command_line(const std::string &version) {
    py::object parser = import_attr("argparse", "ArgumentParser")(
        py::arg("prog") = program, py::arg("description") = description, py::arg("epilog") = epilog,
        py::arg("formatter_class") = import_attr("argparse", "RawDescriptionHelpFormatter"));
    parser.attr("add_argument")("--version", py::arg("action") = "version",
                                py::arg("version") = "vonta_shared " + version);
    parser.attr("parse_args")();
}

// A fault of the set-up, not of the program: one line on stderr, exit status 1.
[[noreturn]] void fail(const std::string &message) {
    import_attr("sys", "stderr").attr("write")(std::string(program) + ": error: " + message + "\n");
    import_attr("sys", "exit")(1);
    throw std::logic_error("sys.exit returned");
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// A driver's message over several lines, as one.
std::string one_line(const std::string &text) {
    std::string out;
    for (py::handle part : py::str(text).attr("split")()) out += (out.empty() ? "" : " ") + text_of(part);
    return out;
}

// The settings, read before anything is built from them: a wrong one (or a
// settings file that does not parse) is its own one-line error.
py::object read_settings() {
    try {
        return import_attr("vonta_shared._config", "Config")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        fail(text_of(e.value()));
    }
}

// What the server would otherwise take as it is: a port past 65535 wraps
// round to another one, and an empty host serves on every interface.
void check_server_settings(const py::object &config) {
    py::object port = config.attr("APP_PORT");
    if (port < py::int_(1) || port > py::int_(65535))
        fail("APP_PORT must be a port number from 1 to 65535, not " + text_of(port));
    if (py::len(config.attr("APP_HOST")) == 0)
        fail("APP_HOST must name the host or address to serve on (such as localhost, or 0.0.0.0 for every "
             "interface), not the empty text");
    py::object folder = import_attr("pathlib", "Path")(config.attr("APP_PATH"));
    if (!vonta::truthy(folder.attr("is_dir")()))
        fail("APP_PATH must be the folder of the web application, not " + text_of(py::repr(py::str(folder))) +
             (vonta::truthy(folder.attr("exists")()) ? ", which is not a folder" : ", which does not exist"));
}

// The URL is never repeated in a message: it may hold a password.
void check_database_url(const py::object &url) {
    if (url.is_none()) return;
    try {
        import_attr("sqlalchemy.engine", "make_url")(url).attr("get_dialect")();
    } catch (py::error_already_set &e) {
        if (e.matches(import_attr("sqlalchemy.exc", "NoSuchModuleError")))
            fail("DB_ENGINE_URL names a database that SQLAlchemy does not know: " + text_of(e.value()));
        // make_url raises a ValueError for a port that is no number.
        if (!e.matches(import_attr("sqlalchemy.exc", "ArgumentError")) && !e.matches(PyExc_ValueError)) throw;
        fail("DB_ENGINE_URL is not a database URL such as sqlite:///vonta.db or "
             "postgresql://user:password@host:5432/database");
    }
}

// SQLite cannot make the folders of its file; say which one is missing.
std::string missing_folder(const py::object &url) {
    if (url.is_none()) return "";
    py::object parsed = import_attr("sqlalchemy.engine", "make_url")(url);
    if (text_of(parsed.attr("get_backend_name")()) != "sqlite" || parsed.attr("database").is_none()) return "";
    py::object folder = import_attr("pathlib", "Path")(parsed.attr("database")).attr("parent");
    if (vonta::truthy(folder.attr("is_dir")())) return "";
    return " (the folder " + text_of(py::repr(py::str(folder))) + " does not exist)";
}

// The REST routes, when this build has them; loading them opens the
// database (by default the SQLite file in the working folder).
void open_database(const py::object &config, bool debug) {
    py::object url = config.attr("DB_ENGINE_URL");
    check_database_url(url);
    try {
        if (vonta::find_submodule("vonta_shared._api") != nullptr) py::module_::import("vonta_shared._api");
    } catch (py::error_already_set &e) {
        if (debug) throw;
        // The usual cause: a database URL whose driver is not installed.
        if (e.matches(PyExc_ModuleNotFoundError))
            fail(text_of(e.value()) +
                 "; a PostgreSQL or MySQL database in DB_ENGINE_URL needs its driver, "
                 "the extra \"postgresql\" or \"mysql\" of vonta_shared");
        // The driver's own words name the host and port, never the password.
        if (!e.matches(import_attr("sqlalchemy.exc", "DBAPIError"))) throw;
        fail("DB_ENGINE_URL: the database could not be opened: " + one_line(text_of(e.value().attr("orig"))) +
             missing_folder(url));
    }
}

// The setting behind a server that could not start, where its cause tells:
// a host that does not resolve, or is no address of this machine.
std::string setting_behind(const py::object &error) {
    py::object cause = error.attr("__cause__");
    constexpr int address_not_available = 99;
    if (vonta::is_instance(cause, import_attr("socket", "gaierror"))) return " (APP_HOST)";
    if (vonta::is_instance(cause, vonta::builtin("OSError")) &&
        py::object(cause.attr("errno")).equal(py::int_(address_not_available)))
        return " (APP_HOST)";
    return "";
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
    py::object config = read_settings();
    check_server_settings(config);
    vonta::run_package_body_once();
    py::module_ root = py::module_::import("vonta_shared");
    parse_command_line(text_of(root.attr("__version__")));
    // With DEBUG_MODE an error that stops the start shows its traceback.
    bool debug = vonta::truthy(config.attr("DEBUG_MODE"));
    open_database(config, debug);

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
        if (debug || !e.matches(PyExc_RuntimeError)) throw;
        fail(text_of(e.value()) + setting_behind(e.value()));
    }
    // The first line is the root URL alone, for scripts that read it.
    std::string url = text_of(app.attr("root_url")());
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

// Standalone: the package body runs inside serve(), so that what stops it
// (a wrong setting) is reported as one line too.
vonta::Submodule reg{vonta::SubmoduleDef{"vonta_shared.__main__", &body, vonta::Kind::module, "", &serve, true}};

}  // namespace
