// What the route modules share: the REST application object of the package
// root, route registration through the framework's own decorators, and the
// few Python types their signatures name.
#pragma once

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace vonta::api {
namespace py = pybind11;
// A route module's `using namespace vonta::api` brings the package-wide
// Python helpers along.
using namespace vonta;

inline py::object app_api() { return import_attr("vonta_shared", "app_api"); }

inline py::list tags(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(n);
    return out;
}

// typing.List[t], the form the framework reads (and vonta::optional).
inline py::object list_of(py::handle t) { return import_attr("typing", "List")[t]; }

// Raised as a Python ValueError, which the application answers with 400.
[[noreturn]] inline void raise_value_error(const std::string &text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// Raised as the framework's HTTP error: the status with {"detail": detail}.
[[noreturn]] inline void raise_http_error(int status, const std::string &detail) {
    raise(import_attr("fastapi", "HTTPException")(py::arg("status_code") = status, py::arg("detail") = detail));
}

inline py::object depends(py::handle dependency) { return import_attr("fastapi", "Depends")(dependency); }

inline py::object session_type() { return import_attr("sqlalchemy.orm", "Session"); }

// Registers `handler` as the framework's decorator would (the decorator hands
// the function back unchanged, so the module keeps the plain function).
inline py::object route(const char *method, const char *path, py::object handler, const py::dict &options) {
    return app_api().attr(method)(path, **options)(std::move(handler));
}

// The `responses` of a route registration: the error answers the route
// gives beyond its own and the framework's 422, each with its body model.
// 400 is the application's answer to a ValueError ({"message": ...}); the
// others are the framework's HTTP error ({"detail": ...}). The models are
// those of vonta_shared._api._api.
inline py::dict error_responses(std::initializer_list<int> statuses) {
    py::dict out;
    for (int status : statuses) {
        py::dict answer;
        const char *model = "ErrorDetail";
        py::dict headers;
        switch (status) {
        case 400:
            model = "ErrorMessage";
            answer["description"] = "The values given cannot be used; the message says why.";
            break;
        case 401:
            answer["description"] = "No credentials, or not the configured user name and password (HTTP basic).";
            headers["WWW-Authenticate"] = py::dict(py::arg("description") = "The scheme to authenticate with: Basic.",
                                                   py::arg("schema") = py::dict(py::arg("type") = "string"));
            break;
        case 404: answer["description"] = "Nothing is stored under the id given."; break;
        case 413: answer["description"] = "The upload, or what it decodes or stores, is larger than a limit allows."; break;
        case 503:
            answer["description"] = "Every loader is busy and the queue of waiting uploads is full; try again later.";
            headers["Retry-After"] = py::dict(py::arg("description") = "Seconds to wait before trying again.",
                                              py::arg("schema") = py::dict(py::arg("type") = "integer"));
            break;
        default: answer["description"] = "Error";
        }
        answer["model"] = import_attr("vonta_shared._api._api", model);
        if (!headers.empty()) answer["headers"] = headers;
        out[py::int_(status)] = answer;
    }
    return out;
}

// Routes and exception handlers added after the first request would stay
// invisible: the application builds its middleware stack (which copies the
// exception handlers) and caches its API description on first use. Dropping
// both makes the next request and the next /openapi.json rebuild them.
inline void refresh_application() {
    py::object app = app_api();
    app.attr("middleware_stack") = py::none();
    app.attr("openapi_schema") = py::none();
}

}  // namespace vonta::api
