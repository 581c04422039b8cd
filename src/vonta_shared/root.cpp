// The package body: loads the first sub-modules and builds the package's
// process-wide objects in one dependency container, in a fixed order (later
// objects are built from earlier ones, and the route order of the REST
// application follows from it).
#include "root.hpp"

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vonta {
namespace py = pybind11;
using native::Args;
using native::param;

namespace {

constexpr const char *version = "3.0.6";
constexpr const char *source_repository = "https://source.vontaro.example.com/vonta_shared";

// Operation ids read "<first tag>-<handler name>"; a route without tags is
// refused with the list's own IndexError.
py::object custom_generate_unique_id(Args &a) {
    py::object first_tag = a[0].attr("tags")[py::int_(0)];
    return py::str("{}-{}").format(first_tag, a[0].attr("name"));
}

// The names and texts every request uses.
PYBIND11_CONSTINIT Interned headers_name{"headers"}, raw_headers_name{"raw_headers"}, scope_name{"scope"},
    background_name{"background"}, get_name{"get"}, content_type_name{"content-type"}, empty_text{""},
    javascript_text{"text/javascript; charset=utf-8"};
PYBIND11_CONSTINIT Cached javascript_pair, trim_task;
constexpr std::string_view json_type = "application/json";
constexpr std::string_view javascript_type = "text/javascript; charset=utf-8";

// ------------------------------------------------------------ header lists

// The framework keeps a message's headers as a list of (name, value) byte
// pairs, names in lower case; reading that list directly spares each request
// a header map. Anything else there is read through the framework's own API.
bool is_byte_pair_list(PyObject *list) {
    if (!PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *pair = PyList_GET_ITEM(list, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 0)) ||
            !PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 1)))
            return false;
    }
    return true;
}

std::string_view bytes_view(PyObject *bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

// The value of the first header `name` in a list of byte pairs.
std::optional<std::string_view> header_value(PyObject *list, std::string_view name) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *pair = PyList_GET_ITEM(list, i);
        if (bytes_view(PyTuple_GET_ITEM(pair, 0)) == name) return bytes_view(PyTuple_GET_ITEM(pair, 1));
    }
    return std::nullopt;
}

// As the framework's header map sets a header: the first pair of that name
// takes the new value, later pairs of that name go.
void replace_header(PyObject *list, std::string_view name, const py::object &pair) {
    bool replaced = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list);) {
        if (bytes_view(PyTuple_GET_ITEM(PyList_GET_ITEM(list, i), 0)) != name) {
            ++i;
        } else if (!replaced) {
            if (PyList_SetItem(list, i++, pair.inc_ref().ptr()) != 0) throw py::error_already_set();
            replaced = true;
        } else if (PySequence_DelItem(list, i) != 0) {
            throw py::error_already_set();
        }
    }
}

// ------------------------------------------------------ memory after a request

// A request or answer body from this size on leaves much freed memory behind.
constexpr long long large_body_bytes = 1 << 20;

bool is_large_length(std::optional<std::string_view> length) {
    if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string_view::npos) return false;
    long long value = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    return error == std::errc::result_out_of_range || value >= large_body_bytes;
}

// A body whose length is declared large, or not declared (chunked).
bool has_large_body(PyObject *headers) {
    if (headers == nullptr || !is_byte_pair_list(headers)) return false;
    return is_large_length(header_value(headers, "content-length")) ||
           header_value(headers, "transfer-encoding").has_value();
}

// glibc keeps the pages of freed memory inside its heaps, so the resident
// size stays at its highest after large bodies were decoded; a trim gives
// them back. Queued at most once: a request that ends while a trim runs
// queues the next, which also sees what that request freed.
std::atomic<bool> trim_queued{false};

py::object trim_allocator(Args &) {
    trim_queued.store(false);
    py::gil_scoped_release unlocked;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return py::none();
}

// The trim runs as the answer's background task: on a worker thread, after
// the whole body has been sent.
void trim_after(const py::object &response) {
    if (trim_queued.exchange(true)) return;
    py::object task = trim_task.get([] {
        py::object trim = native::function({"trim_allocator", "", "vonta_shared", "", {}, {}}, &trim_allocator);
        return import_attr("starlette.background", "BackgroundTask")(trim);
    });
    PyObject *existing = PyObject_GetAttr(response.ptr(), background_name().ptr());
    if (existing == nullptr) throw py::error_already_set();
    bool free_slot = existing == Py_None;
    Py_DECREF(existing);
    if (!free_slot) {
        trim_queued.store(false);
        return;
    }
    response.attr(background_name()) = task;
}

// ------------------------------------------------------------ the middleware

// Answers labelled exactly "application/json" go out as "text/javascript",
// their bytes unchanged. The label says UTF-8 because every JSON answer is
// UTF-8, and clients that follow the old default for text/* (ISO-8859-1)
// would otherwise garble every non-ASCII letter.
void relabel_json(const py::object &response) {
    PyObject *raw = PyObject_GetAttr(response.ptr(), raw_headers_name().ptr());
    if (raw == nullptr) PyErr_Clear();
    py::object list = py::reinterpret_steal<py::object>(raw);
    if (list && is_byte_pair_list(list.ptr())) {
        if (header_value(list.ptr(), "content-type") != json_type) return;
        py::object pair = javascript_pair.get([] {
            return py::object(py::make_tuple(py::bytes("content-type"), py::bytes(std::string(javascript_type))));
        });
        replace_header(list.ptr(), "content-type", pair);
        return;
    }
    py::object headers = response.attr(headers_name());
    py::object content_type = call_method(headers, get_name(), content_type_name(), empty_text());
    if (PyUnicode_Check(content_type.ptr()) && PyUnicode_CompareWithASCIIString(content_type.ptr(), "application/json") == 0)
        headers[content_type_name()] = javascript_text();
}

bool request_is_large(const py::object &request) {
    py::object scope = request.attr(scope_name());
    PyObject *headers = PyDict_Check(scope.ptr()) ? PyDict_GetItemString(scope.ptr(), "headers") : nullptr;
    return has_large_body(headers);
}

bool response_is_large(const py::object &response) {
    PyObject *raw = PyObject_GetAttr(response.ptr(), raw_headers_name().ptr());
    if (raw == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object list = py::reinterpret_steal<py::object>(raw);
    return has_large_body(list.ptr());
}

native::Task add_content_type_header(Args &a) {
    bool large = request_is_large(a[0]);
    PyObject *next = PyObject_CallOneArg(a[1].ptr(), a[0].ptr());  // call_next(request)
    if (next == nullptr) throw py::error_already_set();
    py::object response = co_await py::reinterpret_steal<py::object>(next);
    relabel_json(response);
    if (large || response_is_large(response)) trim_after(response);
    co_return response;
}

py::object build_app_api(const py::module_ &root, const py::object &unique_id) {
    py::object constants = py::module_::import("vonta_shared.const");
    py::dict contact;
    contact["email"] = constants.attr("SUPPORT_EMAIL");
    contact["url"] = source_repository;
    py::str title = py::str("{} REST API").format(constants.attr("PRODUCT_NAME"));
    return import_attr("fastapi", "FastAPI")(
        py::arg("title") = title, py::arg("description") = constants.attr("PRODUCT_DESCRIPTION"),
        py::arg("version") = root.attr("__version__"), py::arg("contact") = contact,
        py::arg("generate_unique_id_function") = unique_id);
}

void add_cross_origin_middleware(const py::object &app_api) {
    py::list everything;
    everything.append("*");
    // Any origin may call the API, but browsers never send it the user's
    // cookies or credentials on another site's behalf.
    app_api.attr("add_middleware")(import_attr("fastapi.middleware.cors", "CORSMiddleware"),
                                   py::arg("allow_origins") = everything, py::arg("allow_credentials") = false,
                                   py::arg("allow_methods") = everything, py::arg("allow_headers") = everything);
}

// Registered through the framework's decorator, which hands the function back.
py::object register_content_type_middleware(const py::object &app_api, const py::object &request_type) {
    py::object middleware = native::coroutine_function(
        {"add_content_type_header", "", "vonta_shared", "",
         {param("request", request_type), param("call_next")}, {}},
        add_content_type_header);
    return app_api.attr("middleware")("http")(middleware);
}

}  // namespace

void run_package_body(py::module_ &root) {
    py::object fastapi_type = import_attr("fastapi", "FastAPI");
    py::object route_type = import_attr("fastapi.routing", "APIRoute");
    py::object request_type = import_attr("starlette.requests", "Request");
    py::object lagom = py::module_::import("lagom");
    py::object singleton = lagom.attr("Singleton");

    py::module_::import("vonta_shared.const");
    py::object app_type = import_attr("vonta_shared._app", "App");
    py::object config_type = import_attr("vonta_shared._config", "Config");
    py::object database_type = import_attr("vonta_shared._db", "Database");
    py::object ui_type = import_attr("vonta_shared._ui._ui", "Ui");
    py::object utilities_type = import_attr("vonta_shared._utilities", "Utilities");

    root.attr("__version__") = version;

    py::object container = lagom.attr("Container")();
    root.attr("container") = container;

    container[config_type] = singleton(config_type);
    root.attr("CONFIG") = container[config_type];

    container[ui_type] = singleton(ui_type);
    root.attr("ui") = container[ui_type];

    py::object unique_id = native::function(
        {"custom_generate_unique_id", "", "vonta_shared", "", {param("route", route_type)},
         builtin("str")},
        &custom_generate_unique_id);
    root.attr("custom_generate_unique_id") = unique_id;

    container[fastapi_type] = singleton(build_app_api(root, unique_id));
    py::object app_api = container[fastapi_type];
    root.attr("app_api") = app_api;

    add_cross_origin_middleware(app_api);
    root.attr("add_content_type_header") = register_content_type_middleware(app_api, request_type);

    container[app_type] = singleton(app_type);
    root.attr("app") = container[app_type];

    container[database_type] =
        singleton(database_type(py::arg("config") = root.attr("CONFIG"), py::arg("version") = root.attr("__version__")));
    root.attr("db") = container[database_type];

    container[utilities_type] = singleton(utilities_type);
    root.attr("utilities") = container[utilities_type];

    py::list all;
    for (const char *name : {"app", "app_api", "CONFIG", "container", "db", "ui", "utilities", "__version__"})
        all.append(name);
    root.attr("__all__") = all;
}

}  // namespace vonta
