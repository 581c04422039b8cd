// The body of the package root, run once by PyInit_vonta_shared.
#pragma once
#include <pybind11/pybind11.h>

namespace vonta {
void run_package_body(pybind11::module_ &root);
}
