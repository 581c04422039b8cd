// The package body: loads the first sub-modules and builds the package's
// process-wide objects in one dependency container, in a fixed order (later
// objects are built from earlier ones, and the route order of the REST
// application follows from it).
#include "root.hpp"

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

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
PYBIND11_CONSTINIT Interned headers_name{"headers"}, get_name{"get"}, content_type_name{"content-type"},
    empty_text{""}, javascript_text{"text/javascript; charset=utf-8"};

// Answers labelled exactly "application/json" go out as "text/javascript",
// their bytes unchanged. The label says UTF-8 because every JSON answer is
// UTF-8, and clients that follow the old default for text/* (ISO-8859-1)
// would otherwise garble every non-ASCII letter.
native::Task add_content_type_header(Args &a) {
    PyObject *next = PyObject_CallOneArg(a[1].ptr(), a[0].ptr());  // call_next(request)
    if (next == nullptr) throw py::error_already_set();
    py::object response = co_await py::reinterpret_steal<py::object>(next);
    py::object headers = response.attr(headers_name());
    py::object content_type = call_method(headers, get_name(), content_type_name(), empty_text());
    if (PyUnicode_Check(content_type.ptr()) && PyUnicode_CompareWithASCIIString(content_type.ptr(), "application/json") == 0)
        headers[content_type_name()] = javascript_text();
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
