// vonta_shared._api._log: read access to the database-backed log.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"
#include "vonta_shared/types/log_rows.hpp"

#include <string>

namespace {
namespace py = pybind11;
using namespace vonta::api;
using native::Args;
using native::param;

constexpr const char *kModule = "vonta_shared._api._log";

py::object log_entry_type() { return import_attr("vonta_shared.types", "LogEntry"); }

// Row limit: none and 0 mean the log's default; any other value goes to the
// query unchanged as long as the database takes it as a LIMIT: 64 bits, and
// negative (no limit) on SQLite only; other servers refuse it with an error.
py::object row_limit(const py::object &max_records, const py::object &session) {
    if (max_records.is_none() || !py::bool_(max_records))
        return import_attr("vonta_shared.types", "Log").attr("MAX_RECORDS");
    py::object as_int = builtin("int");
    bool sqlite = session.attr("get_bind")().attr("dialect").attr("name").cast<std::string>() == "sqlite";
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

// Runs on a worker thread: the query, the loading of its rows and their
// encoding block.
py::object query_log(py::object session, py::object vonta_id, py::object for_display, py::object limit) {
    bool by_id = py::isinstance<py::str>(vonta_id) && py::len(vonta_id) > 0;
    bool by_display = py::isinstance<py::bool_>(for_display);
    return entries_answer(vonta::types::read_log(session, by_id ? vonta_id : py::none(),
                                                 by_display ? for_display : py::none(), limit, false));
}

// Takes its arguments by value: the coroutine frame outlives the call.
native::Task log_body(Args a) {
    py::object limit = row_limit(a["max_records"], a["session"]);
    py::object query = py::cpp_function(&query_log);
    py::object run_in_threadpool = import_attr("starlette.concurrency", "run_in_threadpool");
    py::object rows = co_await run_in_threadpool(query, a["session"], a["vonta_id"], a["for_display"], limit);
    co_return rows;
}

py::object get_log(py::object get_db) {
    native::FunctionInfo info{"get_log", "", kModule, "Gets a filtered log.",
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

vonta::Submodule reg{"vonta_shared._api._log", &body};

}  // namespace
