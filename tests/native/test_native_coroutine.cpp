// Coroutine functions with C++20 coroutine bodies that await Python
// awaitables, checked by test_native_coroutine.py against Python coroutines.
#include "native_testmod.hpp"

namespace testmod {
using namespace native;

namespace {

Task nap(double delay, py::list events) {
    Finally done([events] { note(events, "finally"); });
    try {
        co_await asyncio("sleep")(delay);
    } catch (py::error_already_set &e) {
        note(events, "caught " + type_name(e));
        throw;
    }
    note(events, "woke");
    co_return py::str("rested");
}

Task pair() {
    co_await asyncio("sleep")(0);
    co_return py::make_tuple(1, 2);
}

Task immediate(py::object value) { co_return value; }

Task await_this(py::object awaitable) { co_return co_await awaitable; }

// Awaits twice in a row, answering both results: the second await starts
// from a body that was resumed by the first one's result.
Task await_both(py::object first, py::object second) {
    py::object a = co_await first;
    py::object b = co_await second;
    co_return py::make_tuple(a, b);
}

Task recover(py::object awaitable) {
    std::string caught;
    try {
        co_await awaitable;
    } catch (py::error_already_set &e) {
        caught = type_name(e);
    }
    co_return py::str("recovered from " + caught);
}

// Waits on a future of its own that nobody will ever set.
Task wait_forever() {
    co_await asyncio("get_running_loop")().attr("create_future")();
    co_return py::none();
}

// Reads its Args after each suspension, through the reference it was given.
Task await_then_answer_own_args(Args &a) {
    const py::object &value = a[1];
    co_await a[0];
    co_await asyncio("sleep")(0);
    co_return py::make_tuple(value, a["value"]);
}

}  // namespace

void add_coroutine_samples(py::module_ &m) {
    m.attr("nap") = coroutine_function(
        info("nap", {param("delay", builtin("float")), param("events", builtin("list"))}, builtin("str")),
        [](Args &a) { return nap(a.get<double>(0), a[1].cast<py::list>()); });
    m.attr("pair") = coroutine_function(info("pair", {}, builtin("tuple")), [](Args &) { return pair(); });
    m.attr("immediate") = coroutine_function(info("immediate", {param("value")}), [](Args &a) { return immediate(a[0]); });
    m.attr("await_this") = coroutine_function(info("await_this", {param("awaitable")}),
                                              [](Args &a) { return await_this(a[0]); });
    m.attr("await_both") = coroutine_function(info("await_both", {param("first"), param("second")}),
                                              [](Args &a) { return await_both(a[0], a[1]); });
    m.attr("wait_forever") = coroutine_function(info("wait_forever", {}), [](Args &) { return wait_forever(); });
    m.attr("recover") = coroutine_function(info("recover", {param("awaitable")}), [](Args &a) { return recover(a[0]); });
    m.attr("await_then_answer_own_args") = coroutine_function(
        info("await_then_answer_own_args", {param("awaitable"), param("value")}), await_then_answer_own_args);
}

}  // namespace testmod
