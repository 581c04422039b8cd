// Test-only module: sample bridge objects, checked from Python by test_native.py.
#include "native/native.hpp"

#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;
using namespace native;

namespace {

// Must equal the name given to PYBIND11_MODULE below: pickle finds a class again by importing its
// __module__ and following its __qualname__.
const char *const module_name = "native_testmod";

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }
py::object typing(const char *name) { return py::module_::import("typing").attr(name); }

// Takes the often used parts first, so its argument order differs from the field order of
// FunctionInfo. The default for returns is a null object, which stands for "no annotation"; None
// would be a real annotation.
FunctionInfo info(std::string name, std::vector<Param> params, py::object returns = {}, std::string doc = {},
                  std::string qualname = {}) {
    return FunctionInfo{std::move(name), std::move(qualname), module_name, std::move(doc), std::move(params),
                        std::move(returns)};
}

// ------------------------------------------------------------ plain functions

py::dict bound_values(const Args &a, const std::vector<Param> &params) {
    py::dict out;
    // Arguments are read by declared position, so params must be the same list, in the same order,
    // that the function was built with.
    for (std::size_t i = 0; i < params.size(); ++i) out[py::str(params[i].name)] = a[i];
    return out;
}

// A native function with the signature of a Python function; it answers the
// values it was bound to, so both can be called side by side.
py::object mirror(py::object reference) {
    py::object signature = py::module_::import("inspect").attr("signature")(reference);
    // Python's marker for "not given". It is compared by identity, since None is a legitimate
    // default or annotation. Signature uses the same marker, so it also serves for the return
    // annotation below.
    py::object empty = py::module_::import("inspect").attr("Parameter").attr("empty");
    std::vector<Param> params;
    for (auto item : signature.attr("parameters").attr("values")()) {
        Param p;
        p.name = item.attr("name").cast<std::string>();
        // The cast needs ParamKind to use the same numbers as inspect, from 0 for positional-only
        // to 4 for **kwargs.
        p.kind = static_cast<ParamKind>(item.attr("kind").cast<int>());
        if (py::object a = item.attr("annotation"); !a.is(empty)) p.annotation = a;
        // When there is no default the member stays null, which keeps a required parameter apart
        // from one that defaults to None.
        if (py::object d = item.attr("default"); !d.is(empty)) p.default_value = d;
        params.push_back(std::move(p));
    }
    py::object returns = signature.attr("return_annotation");
    // The params are copied here, not moved, because the lambda below captures the same list to
    // name its results.
    auto fn_info = info(reference.attr("__name__").cast<std::string>(), params,
                        returns.is(empty) ? py::object() : returns);
    // Copied separately, as a nested function's qualified name, such as "outer.<locals>.f",
    // differs from its plain name.
    fn_info.qualname = reference.attr("__qualname__").cast<std::string>();
    return function(std::move(fn_info), [params](Args &a) -> py::object { return bound_values(a, params); });
}

void add_plain_functions(py::module_ &m) {
    m.attr("mirror") = function(info("mirror", {param("reference")}), [](Args &a) { return mirror(a[0]); });

    m.attr("greet") = function(
        info("greet", {param("name", builtin("str")), param("punctuation", builtin("str"), py::str("!"))},
             builtin("str"), "Says hello."),
        [](Args &a) -> py::object {
            // Arguments can be fetched by name, as here, or by position. greet("Ann") fills in the
            // default and gives "Hello, Ann!".
            return py::str("Hello, " + a.get<std::string>("name") + a.get<std::string>("punctuation"));
        });

    // Raises the very exception object it is given.
    m.attr("raise_this") = function(info("raise_this", {param("exc")}), [](Args &a) -> py::object {
        // Passing the instance with its own type makes Python keep that object instead of building
        // a new exception; error_already_set then picks it up from the error indicator.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(a[0].ptr())), a[0].ptr());
        throw py::error_already_set();
    });
    // Calls back into Python; whatever the callback raises must come out unchanged.
    m.attr("call") = function(info("call", {param("callback"), varargs("args")}), [](Args &a) -> py::object {
        // The variable arguments arrive as one tuple in a[1] and are unpacked again for the
        // callback.
        return a[0](*a[1]);
    });
    m.attr("fail_in_cpp") = function(info("fail_in_cpp", {param("text", builtin("str"))}), [](Args &a) -> py::object {
        // A plain C++ exception with no Python error set, so the bridge has to translate it rather
        // than pass on a pending one.
        throw std::runtime_error(a.get<std::string>(0));
    });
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
    // For bench/bench_native.py: the cheapest bodies, beside a pybind11 twin.
    m.attr("identity") = function(info("identity", {param("x")}), [](Args &a) -> py::object { return a[0]; });
    // Element 0 is self, so the payload is element 1.
    m.attr("method_identity") = function(info("method_identity", {param("self"), param("x")}),
                                         [](Args &a) -> py::object { return a[1]; });
    m.def("identity_pybind11", [](py::object x) { return x; }, py::arg("x"));
    // The clean-up's error must not escape a destructor (that would end the process).
    m.attr("clean_up_with") = function(info("clean_up_with", {param("callback")}), [](Args &a) -> py::object {
        py::object callback = a[0];
        // The guard runs when the scope ends, after the return value has been built, so the
        // callback cannot change "done". It holds its own reference to the callback.
        Finally clean_up([callback] { callback(); });
        return py::str("done");
    });
    // Returns a null object rather than None, which puts the bridge's handling of an empty result
    // to use.
    m.attr("nothing") = function(info("nothing", {}), [](Args &) -> py::object { return {}; });

    // String annotations resolve in this module's namespace.
    m.attr("Number") = builtin("int");
    m.attr("twice") = function(info("twice", {param("n", py::str("Number"))}, py::str("Number")),
                               [](Args &a) -> py::object { return py::int_(a.get<long>(0) * 2); });
}

// Bridge wrappers for class namespaces.
void add_method_samples(py::module_ &m) {
    // The qualified name is that of a method although the function is stored on the module; self
    // is whatever object comes first.
    auto describe = function(info("describe", {param("self"), param("suffix", builtin("str"), py::str(""))},
                                  builtin("str"), {}, "Sample.describe"),
                             [](Args &a) -> py::object {
                                 return py::str(py::repr(a[0]).cast<std::string>() + a.get<std::string>(1));
                             });
    m.attr("describe") = describe;
    // This and the two samples after it are descriptors. Read from the module they come back as
    // they are, and they take effect only once placed in a class namespace.
    m.attr("static_sample") = staticmethod(function(info("static_sample", {param("x")}),
                                                    [](Args &a) -> py::object { return a[0]; }));
    m.attr("class_sample") = classmethod(function(info("class_sample", {param("cls")}),
                                                  [](Args &a) -> py::object { return a[0].attr("__name__"); }));
    m.attr("property_sample") = property(
        function(info("get_value", {param("self")}), [](Args &a) -> py::object {
            // Reading before the first assignment gives 0. Getter and setter use the instance
            // __dict__ directly, so the owning class must have one.
            return a[0].attr("__dict__").attr("get")("_value", 0);
        }),
        function(info("set_value", {param("self"), param("value")}), [](Args &a) -> py::object {
            a[0].attr("__dict__")["_value"] = a[1];
            return py::none();
        }));
    m.attr("is_function") = function(info("is_function", {param("obj")}),
                                     [](Args &a) -> py::object { return py::bool_(is_function(a[0])); });
}

// ------------------------------------------------------------ classes

ClassInfo class_info(std::string name, std::vector<py::object> bases = {}, py::dict keywords = {},
                     py::dict annotations = {}, std::string doc = {}) {
    // The empty second member is the qualified name; a nested class sets it afterwards. The
    // default dicts are made anew on each call, so classes do not share them.
    return ClassInfo{std::move(name), {}, module_name, std::move(doc), std::move(bases), std::move(keywords),
                     std::move(annotations)};
}

// A native __init__ that stores its named arguments on self.
py::object storing_init(std::string qualname, std::vector<Param> params) {
    params.insert(params.begin(), param("self"));
    // Copied before params is moved into info() below; the lambda needs the names at call time.
    auto stored = params;
    return function(info("__init__", std::move(params), py::none(), {}, std::move(qualname)),
                    [stored](Args &a) -> py::object {
                        // Starts at 1 to skip self, which was inserted at the front.
                        for (std::size_t i = 1; i < stored.size(); ++i) py::setattr(a[0], py::str(stored[i].name), a[i]);
                        return py::none();
                    });
}

// Two objects are equal when they have exactly the same type and equal attributes. A subclass
// instance is unequal even with the same values.
py::object equal_by_dict() {
    return function(info("__eq__", {param("self"), param("other")}, builtin("bool")), [](Args &a) -> py::object {
        return py::bool_(py::type::of(a[0]).is(py::type::of(a[1])) &&
                         a[0].attr("__dict__").equal(a[1].attr("__dict__")));
    });
}

// Engine() and Car(engine: Engine), both with native __init__s, for lagom.
void add_lagom_classes(py::module_ &m) {
    // Engine has to exist before Car, as the class object itself is the annotation of Car's
    // parameter. That annotation is what lagom reads to know what to build and pass in.
    py::object engine = new_class(class_info("Engine", {}, {}, {}, "Makes cars go."), {},
                                  {{"__init__", storing_init("Engine.__init__", {})}});
    py::object car = new_class(class_info("Car"), {},
                               {{"__init__", storing_init("Car.__init__", {param("engine", engine)})}});
    m.attr("Engine") = engine;
    m.attr("Car") = car;
}

void add_picklable_class(py::module_ &m) {
    auto init = storing_init("Point.__init__", {param("x", builtin("int")), param("y", builtin("int"), py::int_(0))});
    // Python sets __hash__ to None by itself only when __eq__ stands in the class body, so it is
    // given here explicitly next to __eq__. Point(3) stores x = 3 and y = 0.
    m.attr("Point") = new_class(class_info("Point"), {{"dimensions", py::int_(2)}},
                                {{"__init__", init}, {"__eq__", equal_by_dict()}, {"__hash__", py::none()}});
    // A nested class: found again through its dotted __qualname__.
    auto inner = class_info("Inner");
    inner.qualname = "Point.Inner";
    // Setting it on Point is required: pickle walks "Point.Inner" from the module attribute by
    // attribute.
    m.attr("Point").attr("Inner") = new_class(inner, {}, {{"__eq__", equal_by_dict()}, {"__hash__", py::none()}});
}

// attr.ib()s in the body, in creation order, with a method attached afterwards.
py::object make_attrs_class() {
    py::module_ attr = py::module_::import("attr");
    // attrs orders fields by when each attr.ib() was created, and a braced list is evaluated from
    // left to right, so zeta comes before alpha. The order matters because attrs refuses a
    // required field after one with a default. Pair(5).total() is 5 + 1 = 6.
    Members fields{{"zeta", attr.attr("ib")()}, {"alpha", attr.attr("ib")(py::arg("default") = 1)}};
    auto total = function(info("total", {param("self")}, builtin("int"), {}, "Pair.total"), [](Args &a) -> py::object {
        return a[0].attr("zeta") + a[0].attr("alpha");
    });
    // attr.s runs on the finished class and finds the fields in its body, so they must be passed
    // as body members, not attached later.
    return attr.attr("s")(new_class(class_info("Pair"), fields, {{"total", total}}));
}

// A pydantic model: annotated fields in the body, a native method set after.
py::object make_pydantic_model() {
    // pydantic collects its fields while the class is being created, so annotations and defaults
    // must be in the namespace by then. With size defaulting to 3, Box(name="a").label() gives
    // "a:3".
    py::dict annotations;
    annotations["name"] = builtin("str");
    annotations["size"] = builtin("int");
    auto label = function(info("label", {param("self")}, builtin("str"), {}, "Box.label"), [](Args &a) -> py::object {
        return py::str("{}:{}").format(a[0].attr("name"), a[0].attr("size"));
    });
    return new_class(class_info("Box", {py::module_::import("pydantic").attr("BaseModel")}, {}, annotations,
                                "A box."),
                     {{"size", py::int_(3)}}, {{"label", label}});
}

// A SQLModel table: the metaclass keyword table=True reaches the metaclass.
py::object make_table(std::string name) {
    // SQLModel derives the table name from the class name and registers it in shared metadata, so
    // calling this twice with one name clashes.
    py::module_ sqlmodel = py::module_::import("sqlmodel");
    py::dict annotations;
    annotations["id"] = typing("Optional")[builtin("int")];
    annotations["name"] = builtin("str");
    py::dict keywords;
    keywords["table"] = true;
    // The id defaults to None so that a row can be created before the database has assigned its
    // key.
    return new_class(class_info(std::move(name), {sqlmodel.attr("SQLModel")}, keywords, annotations),
                     {{"id", sqlmodel.attr("Field")(py::arg("default") = py::none(), py::arg("primary_key") = true)}});
}

// A uvicorn server that serves from any thread: uvicorn calls the override.
py::object make_quiet_server_class() {
    auto skip = function(info("install_signal_handlers", {param("self")}, py::none(), {}, "QuietServer.install_signal_handlers"),
                         [](Args &a) -> py::object {
                             // Python lets only the main thread install signal handlers, so this
                             // override installs none. The flag on the instance shows that it was
                             // called.
                             a[0].attr("signal_handlers_skipped") = true;
                             return py::none();
                         });
    return new_class(class_info("QuietServer", {py::module_::import("uvicorn").attr("Server")}), {},
                     {{"install_signal_handlers", skip}});
}

// The make_ functions import their library when called, whereas the lagom and pickle classes are
// built at once, while the module is being imported.
void add_class_samples(py::module_ &m) {
    m.attr("make_quiet_server_class") = function(info("make_quiet_server_class", {}),
                                                 [](Args &) { return make_quiet_server_class(); });
    add_lagom_classes(m);
    add_picklable_class(m);
    m.attr("make_attrs_class") = function(info("make_attrs_class", {}), [](Args &) { return make_attrs_class(); });
    m.attr("make_pydantic_model") = function(info("make_pydantic_model", {}),
                                             [](Args &) { return make_pydantic_model(); });
    m.attr("make_table") = function(info("make_table", {param("name", builtin("str"))}),
                                    [](Args &a) { return make_table(a.get<std::string>(0)); });
}

// ------------------------------------------------------------ generators

void note(py::list events, const std::string &text) { events.append(py::str(text)); }

// Gives the bare class name, such as "ValueError", so event lists can be compared as plain text.
std::string type_name(const py::error_already_set &e) { return py::type::of(e.value()).attr("__name__").cast<std::string>(); }

// The count is taken by value and lives in the coroutine frame. count_up(3) yields 0, 1 and 2;
// zero or a negative n yields nothing.
Generator count_up(long n) {
    for (long i = 0; i < n; ++i) co_yield py::int_(i);
}

// Yields "ready", then echoes what is sent; survives a thrown ValueError.
Generator echo(py::list events) {
    // Declared first, so it is destroyed last and "finally" follows any "caught" note. The
    // lambda's copy of events refers to the same Python list as the caller's.
    Finally done([events] { note(events, "finally"); });
    // The value of co_yield is what the caller sends next. This yield stands outside the try, so
    // an error thrown in while "ready" is the latest value ends the generator at once.
    py::object got = co_yield py::str("ready");
    while (true) {
        try {
            got = co_yield got;
        } catch (py::error_already_set &e) {
            // Noted before the type is checked, so errors that are passed on leave a trace too.
            note(events, "caught " + type_name(e));
            if (!e.matches(PyExc_ValueError)) throw;
            // C++ forbids co_yield inside a catch block, so the reply is stored and yielded by the
            // next turn of the loop. After sending "a" and throwing a ValueError, the caller
            // receives "a" and then "recovered".
            got = py::str("recovered");
        }
    }
}

// Swallows whatever Python error is thrown in at the first yield and answers with another value,
// even if asked to stop. Simply iterated, it yields 1 and ends. The flag is needed because a catch
// block may not contain co_yield.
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
    // In a Python generator a StopIteration raised by the body becomes a RuntimeError, as it would
    // otherwise look like a normal end.
    throw py::stop_iteration("leaked");
}

// A FastAPI dependency: opens a "session", closes it after the response.
Generator session(py::list events) {
    note(events, "open");
    Finally close([events] { note(events, "close"); });
    py::dict s;
    // Counted after "open" was noted, so the first session on an empty list has id 1. Once "open"
    // and "close" are in the list, the next session gets 3.
    s["id"] = py::len(events);
    try {
        co_yield s;
    } catch (py::error_already_set &e) {
        note(events, "error " + type_name(e));
        // Rethrown so that the error still reaches the caller. The guard runs during unwinding,
        // which gives the order "open", "error ...", "close".
        throw;
    }
}

void add_generator_samples(py::module_ &m) {
    // The body receives plain values, not the Args reference, because it goes on running after
    // this call has returned.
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
}

// ------------------------------------------------------------ coroutines

py::object asyncio(const char *name) { return py::module_::import("asyncio").attr(name); }

// A full sleep notes "woke" and then "finally". When cancelled, the error appears at the co_await,
// and the notes are "caught CancelledError" and "finally".
Task nap(double delay, py::list events) {
    Finally done([events] { note(events, "finally"); });
    try {
        co_await asyncio("sleep")(delay);
    } catch (py::error_already_set &e) {
        note(events, "caught " + type_name(e));
        // A cancellation must be passed on; swallowing it would make the task look as if it had
        // finished normally.
        throw;
    }
    note(events, "woke");
    co_return py::str("rested");
}

// A coroutine hands back its result inside StopIteration, and Python spreads a bare tuple over
// that exception's arguments, so (1, 2) could arrive as 1. A tuple result therefore needs a test
// of its own.
Task pair() {
    co_await asyncio("sleep")(0);
    co_return py::make_tuple(1, 2);
}

// Has no co_await, so it finishes without giving the event loop a turn.
Task immediate(py::object value) { co_return value; }

Task await_this(py::object awaitable) { co_return co_await awaitable; }

// Awaits twice in a row, answering both results: the second await starts
// from a body that was resumed by the first one's result.
Task await_both(py::object first, py::object second) {
    py::object a = co_await first;
    py::object b = co_await second;
    co_return py::make_tuple(a, b);
}

// Turns a Python error from the awaitable into a normal result: a ValueError gives "recovered from
// ValueError". The awaitable's own result is dropped.
Task recover(py::object awaitable) {
    std::string caught;
    try {
        co_await awaitable;
    } catch (py::error_already_set &e) {
        caught = type_name(e);
    }
    co_return py::str("recovered from " + caught);
}

// Starlette's HTTP middleware: await call_next, then mark the response.
Task mark_response(py::object request, py::object call_next) {
    // call_next returns an awaitable, so the response exists only after this co_await. A request
    // for /items/3 gets the header value "/items/3".
    py::object response = co_await call_next(request);
    response.attr("headers")["x-native"] = request.attr("url").attr("path");
    co_return response;
}

// Waits on a future of its own that nobody will ever set.
Task wait_forever() {
    // Needs a running event loop. As the future is held nowhere else, the task stays pending until
    // it is cancelled.
    co_await asyncio("get_running_loop")().attr("create_future")();
    co_return py::none();
}

Task async_read_item(long item_id) {
    co_await asyncio("sleep")(0);
    py::dict out;
    out["item_id"] = item_id;
    out["async"] = true;
    co_return out;
}

void add_coroutine_samples(py::module_ &m) {
    // Arguments are converted and copied into the coroutine here, since the Args reference does
    // not outlive this call while the body is resumed later.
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
    // Imported while the module loads, so the whole test module fails to import when starlette is
    // missing.
    py::object starlette_requests = py::module_::import("starlette.requests");
    m.attr("mark_response") = coroutine_function(
        info("mark_response", {param("request", starlette_requests.attr("Request")), param("call_next")}),
        [](Args &a) { return mark_response(a[0], a[1]); });
    m.attr("async_read_item") = coroutine_function(info("async_read_item", {param("item_id", builtin("int"))}, builtin("dict")),
                                                   [](Args &a) { return async_read_item(a.get<long>(0)); });
}

// ------------------------------------------------------------ waiting

void add_wait_samples(py::module_ &m) {
    // Waits (GIL released) until flag.is_set(), or gives up after `limit` checks.
    m.attr("wait_for_flag") = function(
        info("wait_for_flag", {param("flag"), param("limit", builtin("int"), py::int_(-1))}, builtin("bool")),
        [](Args &a) -> py::object {
            // The default limit of -1 means waiting without end.
            long checks = 0, limit = a.get<long>(1);
            py::object flag = a[0];
            // A negative limit stops at the first comparison and never counts. With limit 3 the
            // give-up test is false three times and true on the fourth call; with 0 it is true at
            // once. Both lambdas borrow these locals, so they are valid only until wait_until
            // returns.
            return py::bool_(wait_until([&] { return flag.attr("is_set")().cast<bool>(); },
                                        [&] { return limit >= 0 && ++checks > limit; }, 1.0));
        });
}

}  // namespace

// The name here, the name of the built extension and module_name above must all agree, or the
// import or the later lookup of classes by name fails.
PYBIND11_MODULE(native_testmod, m) {
    add_plain_functions(m);
    add_method_samples(m);
    add_class_samples(m);
    add_generator_samples(m);
    add_coroutine_samples(m);
    add_wait_samples(m);
}
