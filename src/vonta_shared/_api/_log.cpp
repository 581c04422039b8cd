// vonta_shared._api._log: read access to the database-backed log.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"
#include "vonta_shared/types/log_rows.hpp"

#include <algorithm>
#include <string>

namespace {
namespace py = pybind11;
using namespace vonta::api;
using native::Args;
using native::param;

constexpr const char *module_name = "vonta_shared._api._log";

py::object log_entry_type() { return import_attr("vonta_shared.types", "LogEntry"); }

// Row limit: none and 0 mean the log's default; a positive value goes to the
// query unchanged as long as the database takes it as a LIMIT (64 bits).
// Below 0 is refused on every database alike: only SQLite would take it (as
// no limit at all), and an answer must not depend on the database behind it.
py::object row_limit(const py::object &max_records) {
    if (max_records.is_none() || !py::bool_(max_records))
        return import_attr("vonta_shared.types", "Log").attr("MAX_RECORDS");
    const char *highest = "9223372036854775807";
    if (max_records < py::int_(1) || max_records > builtin("int")(highest))
        raise_value_error(std::string("max_records must be between 1 and ") + highest + " on this database, got " +
                          py::str(max_records).cast<std::string>());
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

// Lets a thread that waits for the interpreter lock (the event loop) take
// it, as the interpreter's own loop does between bytecodes: the C++ loops
// below run no bytecode and would otherwise keep it to their end.
void let_waiting_threads_run() {
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}

// Entries encoded per piece of the JSON text, between two chances for others
// to run: the encoder holds the lock for a whole call.
constexpr std::size_t entries_per_piece = 1000;

py::dict entry_fields(py::handle entry) {
    py::dict fields;
    py::object held = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(entry.ptr(), nullptr));
    if (!held) throw py::error_already_set();
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(held)) {
        if (py::isinstance<py::str>(key) && key.cast<std::string>().rfind("_sa", 0) == 0) continue;
        fields[key] = plain(value);
    }
    return fields;
}

// The JSON text of the entries from `first`, one piece of the array: its
// items led by "[" (the first piece) or "," (any other), and the closing "]"
// after the last piece's items.
py::bytes json_piece(const py::list &entries, std::size_t first) {
    py::list items;
    std::size_t count = py::len(entries);
    std::size_t end = std::min(count, first + entries_per_piece);
    for (std::size_t i = first; i < end; ++i) items.append(entry_fields(entries[i]));
    py::object text = import_attr("json", "dumps")(items, py::arg("ensure_ascii") = false, py::arg("allow_nan") = false,
                                                   py::arg("indent") = py::none(),
                                                   py::arg("separators") = py::make_tuple(",", ":"));
    py::bytes encoded = text.attr("encode")("utf-8");
    if (first == 0 && end == count) return encoded;
    py::bytes inner = encoded[py::slice(1, -1, 1)];
    return py::bytes(first == 0 ? "[" : ",") + inner + py::bytes(end == count ? "]" : "");
}

// The answer the framework makes of the list of entries when the route names
// no response model: its encoder turns each entry into the fields it holds
// (none of the mapper's own "_sa" state), and its JSON response renders them.
// Its generic encoder spends about half of each request on 100 entries; this
// gives the same bytes and headers. A long answer leaves in its pieces, under
// the length of the whole: as one body, the server's copies of tens of
// megabytes would hold the event loop for as many milliseconds.
py::object entries_answer(const py::list &entries) {
    py::list pieces;
    std::size_t length = 0;
    for (std::size_t first = 0; first == 0 || first < py::len(entries); first += entries_per_piece) {
        py::bytes piece = json_piece(entries, first);
        length += static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr()));
        pieces.append(std::move(piece));
        let_waiting_threads_run();
    }
    if (py::len(pieces) == 1)
        return import_attr("starlette.responses", "Response")(pieces[0], py::arg("media_type") = "application/json");
    py::dict headers;
    headers["content-length"] = std::to_string(length);
    return import_attr("starlette.responses", "StreamingResponse")(
        builtin("iter")(pieces), py::arg("headers") = headers, py::arg("media_type") = "application/json");
}

// Runs on a worker thread: the query, the loading of its rows and their
// encoding block, on every database alike. The session's
// connection goes back to the engine's pool as soon as the rows are read: a
// request that kept it while its answer is sent would hold one of the pool's
// few connections, and under many concurrent requests the others would wait
// for it on every worker thread, which its own closing also needs.
py::object query_log(py::object session, py::object vonta_id, py::object for_display, py::object limit) {
    // The records, their fields and their texts are many objects, none of
    // them garbage: a collection while they live would only walk them all,
    // holding the lock for hundreds of milliseconds. Collections resume once
    // they are gone.
    int collecting = PyGC_Disable();
    native::Finally resume([collecting] {
        if (collecting) PyGC_Enable();
    });
    bool by_id = py::isinstance<py::str>(vonta_id) && py::len(vonta_id) > 0;
    bool by_display = py::isinstance<py::bool_>(for_display);
    py::list entries;
    {
        native::Finally release([&] { session.attr("close")(); });
        entries = vonta::types::read_log(session, by_id ? vonta_id : py::none(),
                                         by_display ? for_display : py::none(), limit, false);
    }
    py::object answer = entries_answer(entries);
    entries = py::list();
    return answer;
}

native::Task log_body(Args a) {
    py::object limit = row_limit(a["max_records"]);
    py::object query = py::cpp_function(&query_log);
    py::object run_in_threadpool = import_attr("starlette.concurrency", "run_in_threadpool");
    py::object answer = co_await run_in_threadpool(query, a["session"], a["vonta_id"], a["for_display"], limit);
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
                              py::dict(py::arg("tags") = tags({"logging"}), py::arg("response_model") = py::none(),
                                       py::arg("responses") = error_responses({400})));
    refresh_application();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
