/*
 * Defines the helpers that the sample sources share and the module's entry point, which passes one
 * module object to each add function in turn; an exception from any of them makes the import fail.
 */
#include "native_testmod.hpp"

namespace testmod {

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }
py::object typing(const char *name) { return py::module_::import("typing").attr(name); }
py::object asyncio(const char *name) { return py::module_::import("asyncio").attr(name); }

// Fixes the module name for every sample function; `name` and `qualname` are separate, so a method
// can be "total" with the qualname "Pair.total".
native::FunctionInfo info(std::string name, std::vector<native::Param> params, py::object returns, std::string doc,
                          std::string qualname) {
    return native::FunctionInfo{std::move(name), std::move(qualname), module_name, std::move(doc), std::move(params),
                                std::move(returns)};
}

void note(py::list events, const std::string &text) { events.append(py::str(text)); }

std::string type_name(const py::error_already_set &e) {
    return py::type::of(e.value()).attr("__name__").cast<std::string>();
}

}  // namespace testmod

PYBIND11_MODULE(native_testmod, m) {
    testmod::add_function_samples(m);
    testmod::add_class_samples(m);
    testmod::add_generator_samples(m);
    testmod::add_coroutine_samples(m);
    testmod::add_framework_samples(m);
    testmod::add_helper_samples(m);
}
