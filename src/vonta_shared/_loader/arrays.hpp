// Arrays in an uploaded pickle are checked where they are built, and every
// array of the loaded frame is walked again before any of it is sent: an
// array that reaches outside the memory it was built over would hand the
// loading process's own memory (heap pointers, other text) to the uploader.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace vonta::loader {

// Thrown when an array reaches outside its buffer, or its extent cannot be
// computed without overflowing.
struct RefusedArray : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True once after a stand-in below refused an array (the unpickler's own
// error hides the reason while it unwinds); reading it clears it.
bool consume_array_refusal();

// Stand-ins that the unpickler serves for numpy's array builders: each
// checks the buffer against the array's extent before the array is made.
pybind11::object checked_ndarray();
pybind11::object checked_frombuffer();
pybind11::object checked_reconstruct();

// Walks every array reachable from a frame or series (blocks, indexes,
// levels and codes, dtype categories, every member of every extension
// array) and checks each against the memory it rests on.
void check_arrays(pybind11::handle data);

}  // namespace vonta::loader
