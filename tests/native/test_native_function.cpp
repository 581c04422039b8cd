// Plain bridge functions and the wrappers for class namespaces, checked by
// test_native_function.py against Python functions.
#include "native_testmod.hpp"

#include <stdexcept>

namespace testmod {
using namespace native;

namespace {

py::dict bound_values(const Args &a, const std::vector<Param> &params) {
    py::dict out;
    for (std::size_t i = 0; i < params.size(); ++i) out[py::str(params[i].name)] = a[i];
    return out;
}

// A native function with the signature of a Python function; it answers the
// values it was bound to, so both can be called side by side.
py::object mirror(py::object reference) {
    py::object signature = py::module_::import("inspect").attr("signature")(reference);
    py::object empty = py::module_::import("inspect").attr("Parameter").attr("empty");
    std::vector<Param> params;
    for (auto item : signature.attr("parameters").attr("values")()) {
        Param p;
        p.name = item.attr("name").cast<std::string>();
        p.kind = static_cast<ParamKind>(item.attr("kind").cast<int>());
        if (py::object a = item.attr("annotation"); !a.is(empty)) p.annotation = a;
        if (py::object d = item.attr("default"); !d.is(empty)) p.default_value = d;
        params.push_back(std::move(p));
    }
    py::object returns = signature.attr("return_annotation");
    auto fn_info = info(reference.attr("__name__").cast<std::string>(), params,
                        returns.is(empty) ? py::object() : returns);
    fn_info.qualname = reference.attr("__qualname__").cast<std::string>();
    return function(std::move(fn_info), [params](Args &a) -> py::object { return bound_values(a, params); });
}

void add_plain_functions(py::module_ &m) {
    m.attr("mirror") = function(info("mirror", {param("reference")}), [](Args &a) { return mirror(a[0]); });

    m.attr("greet") = function(
        info("greet", {param("name", builtin("str")), param("punctuation", builtin("str"), py::str("!"))},
             builtin("str"), "Says hello."),
        [](Args &a) -> py::object {
            return py::str("Hello, " + a.get<std::string>("name") + a.get<std::string>("punctuation"));
        });

    // Raises the very exception object it is given.
    m.attr("raise_this") = function(info("raise_this", {param("exc")}), [](Args &a) -> py::object {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(a[0].ptr())), a[0].ptr());
        throw py::error_already_set();
    });
    // Calls back into Python; whatever the callback raises must come out unchanged.
    m.attr("call") = function(info("call", {param("callback"), varargs("args")}), [](Args &a) -> py::object {
        return a[0](*a[1]);
    });
    m.attr("fail_in_cpp") = function(info("fail_in_cpp", {param("text", builtin("str"))}), [](Args &a) -> py::object {
        throw std::runtime_error(a.get<std::string>(0));
    });
    // For bench/bench_native.py: the cheapest bodies, beside a pybind11 twin.
    m.attr("identity") = function(info("identity", {param("x")}), [](Args &a) -> py::object { return a[0]; });
    m.attr("method_identity") = function(info("method_identity", {param("self"), param("x")}),
                                         [](Args &a) -> py::object { return a[1]; });
    m.def("identity_pybind11", [](py::object x) { return x; }, py::arg("x"));
    m.attr("nothing") = function(info("nothing", {}), [](Args &) -> py::object { return {}; });

    // String annotations resolve in this module's namespace.
    m.attr("Number") = builtin("int");
    m.attr("twice") = function(info("twice", {param("n", py::str("Number"))}, py::str("Number")),
                               [](Args &a) -> py::object { return py::int_(a.get<long>(0) * 2); });

    // What the cycle collector does to an object in a garbage cycle; Python
    // code can still reach such an object from a finaliser or callback.
    m.def("clear_now", [](py::object obj) {
        if (inquiry clear = Py_TYPE(obj.ptr())->tp_clear) clear(obj.ptr());
    });
}

// Bridge wrappers for class namespaces.
void add_method_samples(py::module_ &m) {
    auto describe = function(info("describe", {param("self"), param("suffix", builtin("str"), py::str(""))},
                                  builtin("str"), {}, "Sample.describe"),
                             [](Args &a) -> py::object {
                                 return py::str(py::repr(a[0]).cast<std::string>() + a.get<std::string>(1));
                             });
    m.attr("describe") = describe;
    m.attr("static_sample") = staticmethod(function(info("static_sample", {param("x")}),
                                                    [](Args &a) -> py::object { return a[0]; }));
    m.attr("class_sample") = classmethod(function(info("class_sample", {param("cls")}),
                                                  [](Args &a) -> py::object { return a[0].attr("__name__"); }));
    m.attr("property_sample") = property(
        function(info("get_value", {param("self")}), [](Args &a) -> py::object {
            return a[0].attr("__dict__").attr("get")("_value", 0);
        }),
        function(info("set_value", {param("self"), param("value")}), [](Args &a) -> py::object {
            a[0].attr("__dict__")["_value"] = a[1];
            return py::none();
        }));
    m.attr("is_function") = function(info("is_function", {param("obj")}),
                                     [](Args &a) -> py::object { return py::bool_(is_function(a[0])); });
}

}  // namespace

void add_function_samples(py::module_ &m) {
    add_plain_functions(m);
    add_method_samples(m);
}

}  // namespace testmod
