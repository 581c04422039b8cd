// vonta_shared._api._api: ids and slugs over HTTP, the redirect to the web
// application, the greeting, the signed-in user, the application-wide
// answer to a ValueError, and the body models of the routes' error answers.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"

namespace {
namespace py = pybind11;
using namespace vonta::api;
using native::Args;
using native::param;

// Shared by the registration at the end, by both error models and by the function records, so they
// name the same module.
constexpr const char *module_name = "vonta_shared._api._api";

// The error's first argument goes out unchanged when JSON can carry it; an
// argument that JSON cannot carry would otherwise turn the 400 into a 500.
py::object message_of(const py::object &exc) {
    // The answer depends on how the error was raised: ValueError() gives an empty text,
    // ValueError("bad id", 7) gives "bad id" and drops the 7.
    py::tuple args = exc.attr("args");
    if (args.empty()) return py::str("");
    py::object first = args[0];
    try {
        // Only a trial run, its text is thrown away. With allow_nan off, a NaN or infinity fails
        // here and goes out as text, so ValueError(float("nan")) answers "nan".
        import_attr("json", "dumps")(first, py::arg("ensure_ascii") = false, py::arg("allow_nan") = false);
        return first;
    } catch (py::error_already_set &) {
    }
    // Reached only when the trial failed: a set such as {1, 2} becomes the text "{1, 2}". If even
    // str() raises, the message is empty, so the handler still has something to answer.
    try {
        return py::str(first);
    } catch (py::error_already_set &) {
        return py::str("");
    }
}

// Reads its argument by the name "exc", which must match the parameter declared in
// value_error_exception_handler.
native::Task answer_value_error(Args a) {
    py::dict body;
    body["message"] = message_of(a["exc"]);
    co_return import_attr("fastapi.responses", "JSONResponse")(py::arg("status_code") = 400, py::arg("content") = body);
}

// A body model of one text field, as the API description shows it.
py::object error_model(const char *name, const char *field, const char *doc) {
    // The field gets an annotation and no default, which pydantic takes as a required string.
    native::ClassInfo info{name, "", module_name, doc, {import_attr("pydantic", "BaseModel")}};
    info.annotations[field] = builtin("str");
    return native::new_class(info, {});
}

// No status is passed, so RedirectResponse uses its default of 307, under which a client repeats
// the request with the same method.
native::Task redirect_to_app(Args) {
    co_return import_attr("fastapi.responses", "RedirectResponse")(py::arg("url") = "/app");
}

native::Task greet(Args a) {
    py::dict body;
    body["Hello"] = a["name"];
    co_return body;
}

// Starlette calls a handler with the request first and the error second, so the order of the two
// parameters matters.
py::object value_error_exception_handler() {
    native::FunctionInfo info{"value_error_exception_handler", "", module_name, "",
                              {param("request", import_attr("starlette.requests", "Request")),
                               param("exc", builtin("ValueError"))},
                              import_attr("fastapi.responses", "JSONResponse")};
    // The lambda gets the arguments by reference, but the coroutine takes them by value: its frame
    // holds its own copy, which outlives this call.
    return native::coroutine_function(std::move(info), [](Args &a) { return answer_value_error(a); });
}

py::object app_redirect() {
    native::FunctionInfo info{"app_redirect", "", module_name, "", {}, {}};
    return native::coroutine_function(std::move(info), [](Args &a) { return redirect_to_app(a); });
}

py::object say_hello() {
    // The default "World" serves direct callers; over HTTP the path segment supplies the name, so
    // /hello/Ada answers {"Hello": "Ada"}.
    native::FunctionInfo info{"say_hello", "", module_name, "Say hello to confirm API communication.",
                              {param("name", builtin("str"), py::str("World"))}, {}};
    return native::coroutine_function(std::move(info), [](Args &a) { return greet(a); });
}

// The body runs only after the dependency has returned a username; when verify_username raises,
// nothing here is reached.
py::object get_current_user(py::object verify_username) {
    native::FunctionInfo info{"get_current_user", "", module_name, "",
                              {param("username", builtin("str"), depends(verify_username))}, {}};
    return native::function(std::move(info), [](Args &a) -> py::object {
        py::dict body;
        body["username"] = a["username"];
        return body;
    });
}

void body(py::module_ &m) {
    m.attr("Depends") = import_attr("fastapi", "Depends");
    m.attr("Request") = import_attr("fastapi", "Request");
    m.attr("JSONResponse") = import_attr("fastapi.responses", "JSONResponse");
    m.attr("RedirectResponse") = import_attr("fastapi.responses", "RedirectResponse");
    m.attr("app_api") = app_api();
    // Before any route: every route module's error answers name them.
    m.attr("ErrorMessage") = error_model("ErrorMessage", "message",
                                         "The answer to values a route cannot use (400): what is wrong with them.");
    m.attr("ErrorDetail") = error_model("ErrorDetail", "detail",
                                        "The framework's HTTP error (401, 404, 413, 503): what went wrong.");
    py::object verify_username = import_attr("vonta_shared._app._auth_static_files", "verify_username");
    m.attr("verify_username") = verify_username;
    py::module_ types = py::module_::import("vonta_shared.types");
    py::object get_name_slug = types.attr("get_name_slug");
    py::object get_new_id = types.attr("get_new_id");
    m.attr("get_name_slug") = get_name_slug;
    m.attr("get_new_id") = get_new_id;

    // These two functions belong to vonta_shared.types and are published on this module above, so
    // the results of route are not kept.
    route("get", "/name/new", get_name_slug, py::dict(py::arg("tags") = tags({"utilities"})));
    route("get", "/id/new", get_new_id, py::dict(py::arg("tags") = tags({"utilities"})));

    py::object on_value_error = value_error_exception_handler();
    m.attr("value_error_exception_handler") = on_value_error;
    // Starlette looks a handler up along the error's class hierarchy, so subclasses such as
    // UnicodeDecodeError are answered with 400 too, unless a closer class has its own handler.
    app_api().attr("add_exception_handler")(builtin("ValueError"), on_value_error);

    // The redirect is the route's one answer: 307, documented without a body.
    m.attr("app_redirect") =
        route("get", "/", app_redirect(),
              py::dict(py::arg("tags") = tags({"navigation"}),
                       py::arg("response_class") = import_attr("fastapi.responses", "RedirectResponse")));
    // {name} matches one path segment: /hello/a/b does not reach this route.
    m.attr("say_hello") = route("get", "/hello/{name}", say_hello(), py::dict(py::arg("tags") = tags({"utilities"})));
    m.attr("get_current_user") =
        route("get", "/me", get_current_user(verify_username),
              py::dict(py::arg("tags") = tags({"users"}), py::arg("responses") = error_responses({401})));

    // Comes last, when this module's routes and its error handler are already on the application.
    refresh_application();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
