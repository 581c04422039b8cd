// What the server asks of the loader: an uploaded file decoded in the loading
// process, never in this one, and rebuilt here from its checked result.
#pragma once

#include "wire.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace vonta::loader {

// The text of every failed pickle upload, whatever went wrong in the loader,
// so that no answer tells anything about the server (such as whether a path
// exists).
inline constexpr const char *pickle_upload_error =
    "Pickle file could not be loaded: only pandas DataFrames and Series of common dtypes can be uploaded as pickle.";

// An awaitable: the upload (a binary file object) decoded as `format` in the
// loading process; its waiting holds no thread. Raises what the route
// answers: ValueError (400) with the reader's text or the pickle text, the
// framework's HTTP error for 413 (a size limit) and 503 (every loader busy,
// the waiting queue full; with Retry-After). A failed load writes one
// WARNING line naming `name`, the size and the reason.
pybind11::object load_upload(pybind11::object upload, wire::Format format, std::string name);

// An uploaded pickle (a binary file object, or bytes) loaded the same way,
// blocking (for callers outside the event loop). Any failure raises
// ValueError(pickle_upload_error).
pybind11::object load_uploaded_pickle(pybind11::handle upload);

}  // namespace vonta::loader
