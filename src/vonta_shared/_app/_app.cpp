// vonta_shared._app._app: App, the embedded HTTP server that serves the REST
// application, the web application and the API documentation on a thread.
#include "native/native.hpp"
#include "vonta_shared/python.hpp"
#include "vonta_shared/registry.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
namespace py = pybind11;
using native::Args;
using native::param;
using vonta::import_attr;
using vonta::truthy;

// Runs a uvicorn server on a thread of its own and hands control back to the caller once it is up
// or has failed. Construction mounts the static sites on the given application and then
// initialises the uvicorn base class. Both start() and run_in_thread() reset the base's flags,
// build a Run, start its thread and wait on `started`; the server thread and its callers talk
// through the flags `started` and `should_exit`. A failed start-up becomes one RuntimeError put
// together from the logged errors and the exception that ended the thread. start() keeps its
// thread in `_global_thread` for stop() to join, while run_in_thread() keeps its own and joins it
// itself.
constexpr const char *module_name = "vonta_shared._app._app";

py::object server_type() { return import_attr("uvicorn", "Server"); }

// Reads the `config` that the uvicorn constructor stores on the server, so it works only after
// __init__ has finished.
std::string root_url_of(const py::handle &self) {
    py::object config = self.attr("config");
    std::string scheme = truthy(config.attr("is_ssl")) ? "https" : "http";
    return scheme + "://" + py::str(config.attr("host")).cast<std::string>() + ":" +
           py::str(config.attr("port")).cast<std::string>();
}

[[noreturn]] void raise_runtime_error(const std::string &text, const py::object &cause = {}) {
    py::object exc = vonta::builtin("RuntimeError")(text);
    if (cause) exc.attr("__cause__") = cause;
    vonta::raise(exc);
}

// ------------------------------------------------------------------ serving

// glibc gives each new thread that allocates at once with others an arena of
// its own, up to eight per core, and memory freed in an arena stays with it:
// under uploads on the framework's worker threads the resident size grows to
// several times what the requests hold. A few arenas shared by every thread
// keep it bounded. Set before the server's threads exist (glibc fixes the
// limit once it has made more than eight).
constexpr int server_malloc_arenas = 2;

// glibc serves a large block from a mapping of its own, given back when the
// block is freed, but raises that size to the largest block freed so far (up
// to 32 MiB): after the first uploads, a decoded file's buffers and columns
// come from the heaps and stay there between trims, and a few uploads at once
// leave the resident size far above what they hold. A fixed size keeps
// blocks from it up (a column of some 60 000 numbers) in mappings of their own.
// It stays above the event loop's receive buffer (256 KiB, taken and shrunk
// for every read of a socket): at or below it, every request would map and
// unmap that buffer and fault its pages in again.
constexpr int server_mmap_threshold = 512 * 1024;

// A fixed mapping size also fixes the size of free memory at the top of a
// heap that glibc gives back at once (128 KiB), again below that buffer: every
// read would give its pages back and fault them in again. Twice the mapping
// size, as glibc's own rule would make it; a trim after a large body still
// gives back the rest.
constexpr int server_trim_threshold = 2 * server_mmap_threshold;

// A setting the user gave glibc (its variable, or GLIBC_TUNABLES) holds.
bool user_set_malloc(const char *variable, const char *tunable) {
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    return std::getenv(variable) != nullptr || (tunables && std::strstr(tunables, tunable));
}

void bound_malloc() {
#ifdef __GLIBC__
    if (!user_set_malloc("MALLOC_ARENA_MAX", "arena_max")) mallopt(M_ARENA_MAX, server_malloc_arenas);
    if (!user_set_malloc("MALLOC_MMAP_THRESHOLD_", "mmap_threshold")) mallopt(M_MMAP_THRESHOLD, server_mmap_threshold);
    if (!user_set_malloc("MALLOC_TRIM_THRESHOLD_", "trim_threshold")) mallopt(M_TRIM_THRESHOLD, server_trim_threshold);
#endif
}

// The objects that exist when the server starts (the modules, classes and
// functions of the package and its libraries, some 170 000) live as long as
// the process, yet each full pass of the cycle collector walks all of them:
// over 100 ms with the event loop stopped, about twice a second under load.
// Frozen once garbage is collected, they are left out of those passes; the
// server hands them back when it stops. A process that froze objects itself,
// or turned the collector off, keeps its own arrangement.
bool froze_objects = false;  // read and written with the GIL held

void freeze_long_lived_objects() {
    py::module_ gc = py::module_::import("gc");
    if (froze_objects || !truthy(gc.attr("isenabled")()) || gc.attr("get_freeze_count")().cast<long long>() != 0)
        return;
    gc.attr("collect")();
    gc.attr("freeze")();
    froze_objects = true;
}

void unfreeze_long_lived_objects() {
    if (!froze_objects) return;
    froze_objects = false;
    py::module_::import("gc").attr("unfreeze")();
}

// Before the server's threads exist.
void prepare_process_for_serving() {
    bound_malloc();
    freeze_long_lived_objects();
}

// Serving from this process: started and not asked to exit, on a thread that
// still runs (a thread of start() that died on its own no longer counts).
bool is_serving(const py::handle &self) {
    if (!truthy(self.attr("started")) || truthy(self.attr("should_exit"))) return false;
    py::object thread = self.attr("_global_thread");
    // No stored thread still counts as serving: run_in_thread() does not fill `_global_thread`, so
    // for its server the two flags alone decide.
    return thread.is_none() || truthy(thread.attr("is_alive")());
}

// The base class leaves its flags set after a shutdown; a new run starts
// from the state the base's constructor gives.
void reset_for_new_run(const py::handle &self) {
    self.attr("started") = false;
    self.attr("should_exit") = false;
    self.attr("force_exit") = false;
    self.attr("server_state") = import_attr("uvicorn.server", "ServerState")();
}

// What one run of the server thread reports back: the error that ended it
// before the server started, and the error lines uvicorn logged meanwhile
// (it logs the cause of a failed bind or start-up, then exits).
struct Run {
    py::object thread;
    // Python dicts are held by reference, so the copy captured by the thread's function and this
    // field are the same dict. The key "error" is present only if run() raised before the server
    // was up.
    py::dict outcome;
    py::object log_buffer;
};

Run new_run(const py::object &self) {
    Run run;
    py::dict outcome = run.outcome;
    py::object target = native::function(
        {"run", "App.run", module_name, "", {}, {}},
        [self, outcome](Args &) -> py::object {
            try {
                self.attr("run")();
            } catch (py::error_already_set &e) {
                // Before the server is up the caller of start() reports the
                // cause; after that the thread's usual error report applies.
                if (truthy(self.attr("started"))) throw;
                outcome["error"] = e.value();
            }
            return py::none();
        });
    run.thread = import_attr("threading", "Thread")(py::arg("target") = target);
    py::object logging = py::module_::import("logging");
    run.log_buffer = import_attr("logging.handlers", "BufferingHandler")(1000);
    run.log_buffer.attr("setLevel")(logging.attr("ERROR"));
    logging.attr("getLogger")("uvicorn.error").attr("addHandler")(run.log_buffer);
    return run;
}

void end_log_capture(const Run &run) {
    import_attr("logging", "getLogger")("uvicorn.error").attr("removeHandler")(run.log_buffer);
}

// The last non-blank line of a logged message: the error line of a traceback.
std::string last_line(const std::string &text) {
    auto end = text.find_last_not_of(" \n\r\t");
    if (end == std::string::npos) return {};
    // Searching backwards from the last visible character skips trailing newlines. For "ab\ncd\n",
    // end is 4 and newline is 2, so start is 3 and the two characters "cd" are returned.
    auto newline = text.rfind('\n', end);
    auto start = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(start, end - start + 1);
}

[[noreturn]] void raise_not_started(const py::handle &self, const Run &run) {
    std::string causes;
    for (py::handle record : run.log_buffer.attr("buffer")) {
        std::string line = last_line(record.attr("getMessage")().cast<std::string>());
        if (line.empty()) continue;
        causes += (causes.empty() ? "" : "; ") + line;
    }
    // Stays empty when run() returned without raising, in which case the logged lines are the only
    // clue.
    py::object error = run.outcome.contains("error") ? py::object(run.outcome["error"]) : py::object();
    py::object cause = error;
    if (error && PyErr_GivenExceptionMatches(error.ptr(), PyExc_SystemExit)) {
        // uvicorn exits with SystemExit(1) from inside the handler of the real error.
        py::object context = error.attr("__context__");
        cause = context.is_none() ? py::object() : context;
    }
    // Logged lines are preferred because they name the real failure; next comes the exception's
    // repr, and the fixed phrase serves when neither exists.
    if (causes.empty()) causes = cause ? py::repr(cause).cast<std::string>() : "the server thread ended before serving";
    raise_runtime_error("The server did not start on " + root_url_of(self) + ": " + causes, cause);
}

// The flag has to be set before the join, or the join would wait on a server that has no reason to
// end. Must not be called from the server thread, which cannot join itself.
void exit_and_join(const py::handle &self, const py::object &thread) {
    self.attr("should_exit") = true;
    thread.attr("join")();
}

// Polls `started` every millisecond with the GIL released, until the server
// is up or its thread has ended without starting it. Ctrl+C ends the wait.
void wait_until_started(const py::object &self, const Run &run) {
    {
        native::Finally stop_capture([&] { end_log_capture(run); });
        native::wait_until([&] {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            return truthy(self.attr("started")) || !truthy(run.thread.attr("is_alive")());
        });
    }
    if (!truthy(self.attr("started"))) {
        run.thread.attr("join")();
        raise_not_started(self, run);
    }
}

// The process is prepared just before the thread starts, and left as it was
// if the thread cannot start.
void start_serving_thread(const Run &run) {
    prepare_process_for_serving();
    try {
        run.thread.attr("start")();
    } catch (...) {
        unfreeze_long_lived_objects();
        throw;
    }
}

py::object start(Args &a) {
    const py::object &self = a[0];
    if (is_serving(self)) return py::none();
    py::object previous = self.attr("_global_thread");
    if (!previous.is_none() && truthy(previous.attr("is_alive")())) previous.attr("join")();
    reset_for_new_run(self);
    Run run = new_run(self);
    self.attr("_global_thread") = run.thread;
    start_serving_thread(run);
    try {
        wait_until_started(self, run);
    } catch (...) {
        exit_and_join(self, run.thread);
        self.attr("_global_thread") = py::none();
        unfreeze_long_lived_objects();
        throw;
    }
    return py::none();
}

py::object stop(Args &a) {
    const py::object &self = a[0];
    self.attr("should_exit") = true;
    py::object thread = self.attr("_global_thread");
    // Called from a handler on the server thread itself: the thread ends on
    // its own once the serving loop sees should_exit; it cannot join itself.
    if (!thread.is_none() && !thread.is(import_attr("threading", "current_thread")())) thread.attr("join")();
    self.attr("_global_thread") = py::none();
    unfreeze_long_lived_objects();
    return py::none();
}

native::Generator run_in_thread(Args a) {
    py::object self = a[0];
    if (is_serving(self))
        raise_runtime_error("The server is already running on " + root_url_of(self) +
                            "; stop() it before run_in_thread()");
    reset_for_new_run(self);
    Run run = new_run(self);
    start_serving_thread(run);
    native::Finally stop_server([&] {
        exit_and_join(self, run.thread);
        unfreeze_long_lived_objects();
    });
    wait_until_started(self, run);
    co_yield py::none();
}

// ------------------------------------------------------------ construction

py::object init(Args &a) {
    const py::object &self = a[0];
    // Both attributes must exist before the calls below, as _setup_defaults and _synced_config
    // read them. Those two are looked up on self, so a subclass can override them.
    self.attr("vonta_config") = a[2];
    self.attr("api") = a[1];
    self.attr("_setup_defaults")();
    server_type().attr("__init__")(self, self.attr("_synced_config")());
    return py::none();
}

// A path of a site that cannot name a file answers 404 as a missing file.
py::object static_site(const py::object &directory) {
    return import_attr("vonta_shared._app._auth_static_files", "SiteFiles")(py::arg("directory") = directory,
                                                                            py::arg("html") = true);
}

py::object setup_defaults(Args &a) {
    const py::object &self = a[0];
    py::object api = self.attr("api");
    api.attr("mount")("/app", static_site(self.attr("vonta_config").attr("APP_PATH")), py::arg("name") = "app");
    py::object apidocs = import_attr("pathlib", "Path")((vonta::package_dir() / "resources" / "_apidocs").string());
    api.attr("mount")("/apidocs", static_site(apidocs), py::arg("name") = "apidocs");
    return py::none();
}

py::object synced_config(Args &a) {
    const py::object &self = a[0];
    py::object settings = self.attr("vonta_config");
    return import_attr("uvicorn", "Config")(py::arg("app") = self.attr("api"),
                                            py::arg("host") = settings.attr("APP_HOST"),
                                            py::arg("port") = settings.attr("APP_PORT"));
}

// Intended to do nothing: the server runs on a background thread, and Ctrl+C
// and SIGTERM stay with the main thread instead of stopping the server.
py::object install_signal_handlers(Args &) { return py::none(); }

py::object root_url(Args &a) { return py::str(root_url_of(a[0])); }

void body(py::module_ &m) {
    py::object fastapi_type = import_attr("fastapi", "FastAPI");
    py::object config_type = import_attr("vonta_shared._config", "Config");
    py::module_::import("vonta_shared._app._auth_static_files");
    py::object thread_type = import_attr("threading", "Thread");
    py::object none = py::none();

    py::dict annotations;
    annotations["_global_thread"] = vonta::optional(thread_type);
    annotations["vonta_config"] = config_type;
    annotations["api"] = fastapi_type;

    native::Class cls(
        {"App", "", module_name, "The package's embedded HTTP server for the REST application.", {server_type()}});
    cls.field("__annotations__", annotations)
        .field("_global_thread", none)
        .def("__init__", {param("self"), param("api", fastapi_type), param("config", config_type)}, none, &init)
        .def("install_signal_handlers", {param("self")}, none, &install_signal_handlers,
             "Installs nothing: signals stay with the process's main thread.")
        .def("root_url", {param("self")}, vonta::builtin("str"), &root_url,
             "The server's address, e.g. http://localhost:8000.")
        .def("_setup_defaults", {param("self")}, none, &setup_defaults, "Mounts the web application and the API docs.")
        .def("_synced_config", {param("self")}, import_attr("uvicorn", "Config"), &synced_config,
             "The server configuration from the settings.")
        // What the generator function gives before the decorator makes it a
        // context manager, as `-> Iterator[None]` would say in Python.
        .def_generator("run_in_thread", {param("self")}, import_attr("typing", "Iterator")[none],
                       [](Args &a) { return run_in_thread(a); },
                       "Serves on a new thread for the span of a with block, then stops the server and joins the "
                       "thread.")
        .decorate(import_attr("contextlib", "contextmanager"))
        .def("start", {param("self")}, none, &start, "Serves on a background thread; returns once the server is up.")
        .def("stop", {param("self")}, none, &stop, "Asks the server to exit and waits for the thread of start().");
    m.attr("App") = cls.build();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
