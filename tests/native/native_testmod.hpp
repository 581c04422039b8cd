// The test-only module native_testmod: each test_native_X.cpp adds the sample
// objects that its test_native_X.py checks from Python.
#pragma once

#include "native/native.hpp"

#include <string>
#include <vector>

namespace testmod {
namespace py = pybind11;

inline constexpr const char *module_name = "native_testmod";

py::object builtin(const char *name);
py::object typing(const char *name);
py::object asyncio(const char *name);

native::FunctionInfo info(std::string name, std::vector<native::Param> params, py::object returns = {},
                          std::string doc = {}, std::string qualname = {});

// Records what a body did, for the test to compare.
void note(py::list events, const std::string &text);
std::string type_name(const py::error_already_set &e);

void add_function_samples(py::module_ &m);
void add_class_samples(py::module_ &m);
void add_generator_samples(py::module_ &m);
void add_coroutine_samples(py::module_ &m);
void add_framework_samples(py::module_ &m);
void add_helper_samples(py::module_ &m);

}  // namespace testmod
