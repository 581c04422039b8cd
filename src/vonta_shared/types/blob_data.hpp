// How the "data" column of a blob turns objects into bytes and back.
#pragma once

#include <pybind11/pybind11.h>

namespace vonta::types {
namespace py = pybind11;

// The pickler object of the column (its dumps and loads, as the toolkit's
// pickle type calls them).
py::object blob_pickler();

// The bytes the column stores for `data`.
py::bytes pickle_blob_data(py::handle data);

// Writes the bytes pickle_blob_data makes of `data` to the binary file
// `file`, from its current position; answers how many. Large arrays go to
// the file as they are, with no copy of them in memory.
long long pickle_blob_data_to(py::handle data, py::handle file);

// A stand-in for an object already turned into `pickled` by
// pickle_blob_data: given as a blob's data, the column stores these bytes
// unchanged (so a caller can check their size first and let the object go).
py::object already_pickled(py::bytes pickled);

}  // namespace vonta::types
