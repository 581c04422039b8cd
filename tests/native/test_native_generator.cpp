// Generator functions with C++20 coroutine bodies, checked by
// test_native_generator.py against Python generators.
#include "native_testmod.hpp"

namespace testmod {
using namespace native;

namespace {

Generator count_up(long n) {
    for (long i = 0; i < n; ++i) co_yield py::int_(i);
}

// Yields "ready", then echoes what is sent; survives a thrown ValueError.
Generator echo(py::list events) {
    Finally done([events] { note(events, "finally"); });
    py::object got = co_yield py::str("ready");
    while (true) {
        try {
            got = co_yield got;
        } catch (py::error_already_set &e) {
            note(events, "caught " + type_name(e));
            if (!e.matches(PyExc_ValueError)) throw;
            got = py::str("recovered");
        }
    }
}

Generator stubborn() {
    bool refused = false;
    try {
        co_yield py::int_(1);
    } catch (py::error_already_set &) {
        refused = true;
    }
    if (refused) co_yield py::int_(2);
}

Generator leaks_stop_iteration() {
    co_yield py::int_(1);
    throw py::stop_iteration("leaked");
}

// A FastAPI dependency: opens a "session", closes it after the response.
Generator session(py::list events) {
    note(events, "open");
    Finally close([events] { note(events, "close"); });
    py::dict s;
    s["id"] = py::len(events);
    try {
        co_yield s;
    } catch (py::error_already_set &e) {
        note(events, "error " + type_name(e));
        throw;
    }
}

// Reads its Args after each suspension, through the reference it was given.
Generator yield_own_args(Args &a) {
    const py::object &first = a[0];
    co_yield first;
    co_yield a["second"];
    co_yield py::make_tuple(first, a[1]);
}

}  // namespace

void add_generator_samples(py::module_ &m) {
    m.attr("count_up") = generator_function(info("count_up", {param("n", builtin("int"))}, typing("Iterator")[builtin("int")]),
                                            [](Args &a) { return count_up(a.get<long>(0)); });
    m.attr("echo") = generator_function(info("echo", {param("events", builtin("list"))}),
                                        [](Args &a) { return echo(a[0].cast<py::list>()); });
    m.attr("stubborn") = generator_function(info("stubborn", {}), [](Args &) { return stubborn(); });
    m.attr("leaks_stop_iteration") = generator_function(info("leaks_stop_iteration", {}),
                                                        [](Args &) { return leaks_stop_iteration(); });
    // The dependency takes no parameters (FastAPI would read them as request
    // fields); the event list is captured by the function instead.
    m.attr("make_session_dependency") = function(
        info("make_session_dependency", {param("events", builtin("list"))}), [](Args &a) -> py::object {
            py::list events = a[0].cast<py::list>();
            return generator_function(info("get_session", {}, typing("Iterator")[builtin("dict")]),
                                      [events](Args &) { return session(events); });
        });
    m.attr("yield_own_args") = generator_function(info("yield_own_args", {param("first"), param("second")}),
                                                  yield_own_args);
}

}  // namespace testmod
