// The scoped block that discards standard output.
#pragma once
#include <pybind11/pybind11.h>

namespace vonta::ui {

// Registers the block's type on the module and returns a factory of blocks.
pybind11::object define_stdout_block(pybind11::module_ &m);

}  // namespace vonta::ui
