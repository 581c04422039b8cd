#include "native/native.hpp"

#include <chrono>
#include <thread>

namespace native {

Param param(std::string name, py::object annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::positional_or_keyword};
}

Param kwonly(std::string name, py::object annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::keyword_only};
}

Param varargs(std::string name, py::object annotation) {
    return Param{std::move(name), std::move(annotation), {}, ParamKind::var_positional};
}

Param varkw(std::string name, py::object annotation) {
    return Param{std::move(name), std::move(annotation), {}, ParamKind::var_keyword};
}

py::object eq(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void wait_until(const std::function<bool()> &ready, double interval_ms) {
    auto step = std::chrono::duration<double, std::milli>(interval_ms);
    while (!ready()) {
        py::gil_scoped_release released;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace native
