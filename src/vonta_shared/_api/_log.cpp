// vonta_shared._api._log: read access to the database-backed log.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"
#include "vonta_shared/types/log_rows.hpp"

#include <optional>
#include <string>

namespace {
namespace py = pybind11;
using namespace vonta::api;
using native::Args;
using native::param;

constexpr const char *module_name = "vonta_shared._api._log";

py::object log_entry_type() { return import_attr("vonta_shared.types", "LogEntry"); }

// Row limit: none and 0 mean the log's default; any other value goes to the
// query unchanged as long as the database takes it as a LIMIT: 64 bits, and
// negative (no limit) on SQLite only; other servers refuse it with an error.
std::string dialect_name(const py::object &session) {
    return session.attr("get_bind")().attr("dialect").attr("name").cast<std::string>();
}

py::object row_limit(const py::object &max_records, const py::object &session) {
    if (max_records.is_none() || !py::bool_(max_records))
        return import_attr("vonta_shared.types", "Log").attr("MAX_RECORDS");
    py::object as_int = builtin("int");
    bool sqlite = dialect_name(session) == "sqlite";
    const char *lowest = sqlite ? "-9223372036854775808" : "1";
    const char *highest = "9223372036854775807";
    if (max_records < as_int(lowest) || max_records > as_int(highest))
        raise_value_error(std::string("max_records must be between ") + lowest + " and " + highest +
                          " on this database, got " + py::str(max_records).cast<std::string>());
    return max_records;
}

// A field's value as the framework's JSON encoder gives it. The column types
// give texts, numbers, flags and date-times; anything else an entry holds
// goes to the encoder itself.
PYBIND11_CONSTINIT vonta::CachedAttr datetime_type{"datetime", "datetime"};
PYBIND11_CONSTINIT vonta::CachedAttr jsonable_encoder{"fastapi.encoders", "jsonable_encoder"};

py::object plain(py::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v))
        return py::reinterpret_borrow<py::object>(value);
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(datetime_type().ptr())) return value.attr("isoformat")();
    return jsonable_encoder()(value);
}

// The answer the framework makes of the list of entries when the route names
// no response model: its encoder turns each entry into the fields it holds
// (none of the mapper's own "_sa" state), and its JSON response renders them.
// Its generic encoder spends about half of each request on 100 entries; this
// gives the same bytes.
py::object entries_answer(const py::list &entries) {
    py::list items;
    for (py::handle entry : entries) {
        py::dict fields;
        py::object held = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(entry.ptr(), nullptr));
        if (!held) throw py::error_already_set();
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(held)) {
            if (py::isinstance<py::str>(key) && key.cast<std::string>().rfind("_sa", 0) == 0) continue;
            fields[key] = plain(value);
        }
        items.append(fields);
    }
    py::object body = import_attr("json", "dumps")(items, py::arg("ensure_ascii") = false, py::arg("allow_nan") = false,
                                                   py::arg("indent") = py::none(),
                                                   py::arg("separators") = py::make_tuple(",", ":"));
    return import_attr("starlette.responses", "Response")(body.attr("encode")("utf-8"),
                                                          py::arg("media_type") = "application/json");
}

py::object read_and_encode(const py::object &session, const py::object &vonta_id, const py::object &for_display,
                           const py::object &limit) {
    bool by_id = py::isinstance<py::str>(vonta_id) && py::len(vonta_id) > 0;
    bool by_display = py::isinstance<py::bool_>(for_display);
    return entries_answer(vonta::types::read_log(session, by_id ? vonta_id : py::none(),
                                                 by_display ? for_display : py::none(), limit, false));
}

// The query, the loading of its rows and their encoding block. The
// session's connection goes back to the engine's pool as soon as the rows
// are read: a request that kept it while its answer is sent would hold one of
// the pool's few connections, and under many concurrent requests the others
// would wait for it on every worker thread, which its own closing also needs.
py::object query_log(py::object session, py::object vonta_id, py::object for_display, py::object limit) {
    native::Finally release([&] { session.attr("close")(); });
    return read_and_encode(session, vonta_id, for_display, limit);
}

bool is_lock_error(py::error_already_set &e) {
    if (!e.matches(import_attr("sqlalchemy.exc", "OperationalError"))) return false;
    return py::str(e.value().attr("orig")).cast<std::string>().find("locked") != std::string::npos;
}

// A SQLite read on the event loop, where it runs at its own speed: the
// driver hands the interpreter lock back at every row, and on a worker thread
// each row then waits for the busy loop to yield it (a query of 1 ms took
// hundreds under load). The loop must not wait for a writer's lock, though:
// the read does not wait at all, and none when the database is locked.
std::optional<py::object> sqlite_read_on_loop(const py::object &session, const py::object &vonta_id,
                                              const py::object &for_display, const py::object &limit) {
    py::object cursor = session.attr("connection")().attr("connection").attr("cursor")();
    cursor.attr("execute")("PRAGMA busy_timeout");
    long long waited = py::int_(cursor.attr("fetchone")()[py::int_(0)]).cast<long long>();
    cursor.attr("execute")("PRAGMA busy_timeout = 0");
    std::optional<py::object> answer;
    {
        // The connection may serve other sessions later: it keeps its own wait.
        native::Finally restore([&] {
            cursor.attr("execute")("PRAGMA busy_timeout = " + std::to_string(waited));
            cursor.attr("close")();
        });
        try {
            answer = read_and_encode(session, vonta_id, for_display, limit);
        } catch (py::error_already_set &e) {
            if (!is_lock_error(e)) throw;
        }
    }
    if (answer) session.attr("close")();
    else session.attr("rollback")();
    return answer;
}

native::Task log_body(Args a) {
    const py::object &session = a["session"];
    py::object limit = row_limit(a["max_records"], session);
    // A server's driver waits on the network once per query, which a worker
    // thread overlaps with other work; so does a SQLite read that must wait
    // for a lock.
    if (dialect_name(session) == "sqlite")
        if (auto answer = sqlite_read_on_loop(session, a["vonta_id"], a["for_display"], limit)) co_return *answer;
    py::object query = py::cpp_function(&query_log);
    py::object run_in_threadpool = import_attr("starlette.concurrency", "run_in_threadpool");
    py::object answer = co_await run_in_threadpool(query, session, a["vonta_id"], a["for_display"], limit);
    co_return answer;
}

py::object get_log(py::object get_db) {
    native::FunctionInfo info{"get_log", "", module_name, "Gets a filtered log.",
                              {param("vonta_id", optional(builtin("str")), py::none()),
                               param("max_records", optional(builtin("int")), py::none()),
                               param("for_display", optional(builtin("bool")), py::none()),
                               param("session", session_type(), depends(get_db))},
                              list_of(log_entry_type())};
    return native::coroutine_function(std::move(info), [](Args &a) { return log_body(a); });
}

void body(py::module_ &m) {
    m.attr("Depends") = import_attr("fastapi", "Depends");
    m.attr("app_api") = app_api();
    m.attr("LogEntry") = log_entry_type();
    m.attr("Log") = import_attr("vonta_shared.types", "Log");
    py::object get_db = import_attr("vonta_shared._api._api_shared", "get_db");
    m.attr("get_db") = get_db;
    m.attr("get_log") = route("get", "/log", get_log(get_db),
                              py::dict(py::arg("tags") = tags({"logging"}), py::arg("response_model") = py::none()));
    refresh_application();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
