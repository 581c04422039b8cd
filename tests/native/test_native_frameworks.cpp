// Handlers and middleware for FastAPI, Starlette and uvicorn, checked by
// test_native_frameworks.py through real requests.
#include "native_testmod.hpp"

namespace testmod {
using namespace native;

namespace {

// Starlette's HTTP middleware: await call_next, then mark the response.
Task mark_response(py::object request, py::object call_next) {
    py::object response = co_await call_next(request);
    response.attr("headers")["x-native"] = request.attr("url").attr("path");
    co_return response;
}

Task async_read_item(long item_id) {
    co_await asyncio("sleep")(0);
    py::dict out;
    out["item_id"] = item_id;
    out["async"] = true;
    co_return out;
}

}  // namespace

void add_framework_samples(py::module_ &m) {
    // A FastAPI path operation: GET /items/{item_id}?q=...
    m.attr("read_item") = function(
        info("read_item", {param("item_id", builtin("int")), param("q", typing("Optional")[builtin("str")], py::none())},
             builtin("dict")),
        [](Args &a) -> py::object {
            py::dict out;
            out["item_id"] = a[0];
            out["q"] = a[1];
            return out;
        });
    py::object starlette_requests = py::module_::import("starlette.requests");
    m.attr("mark_response") = coroutine_function(
        info("mark_response", {param("request", starlette_requests.attr("Request")), param("call_next")}),
        [](Args &a) { return mark_response(a[0], a[1]); });
    m.attr("async_read_item") = coroutine_function(info("async_read_item", {param("item_id", builtin("int"))}, builtin("dict")),
                                                   [](Args &a) { return async_read_item(a.get<long>(0)); });
}

}  // namespace testmod
