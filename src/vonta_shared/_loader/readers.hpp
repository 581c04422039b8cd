// The loading process's readers: every uploaded format is decoded here, under
// the child's limits, and its logical size is checked before it is sent.
#pragma once

#include "wire.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace vonta::loader {

// Why an upload gave no frame, and the text its answer carries.
struct Refusal {
    wire::Reason reason;
    std::string message;
};

// The frame or series in `file` (a binary file object), decoded with the
// reader of `request.format`; throws Refusal for bad input, a size past the
// request's limits, an array reaching outside its buffer, or memory running out.
// `threads`: whether the reader may start threads (never in the zygote,
// which forks).
pybind11::object decode_upload(const wire::Request &request, pybind11::handle file, bool threads);

}  // namespace vonta::loader
