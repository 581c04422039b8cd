// What the server asks of the loader: an uploaded file loaded in the loading
// process, never in this one, and rebuilt here from its checked result.
#pragma once

#include <pybind11/pybind11.h>

namespace vonta::loader {

// The text of every failed pickle upload, whatever went wrong in the worker,
// so that no answer tells anything about the server (such as whether a path
// exists).
inline constexpr const char *pickle_upload_error =
    "Pickle file could not be loaded: only pandas DataFrames and Series of common dtypes can be uploaded as pickle.";

// An uploaded pickle (a binary file object, or bytes) loaded in the pickle
// worker, never in this process, and rebuilt here from the worker's checked
// result. Any failure raises ValueError(pickle_upload_error).
pybind11::object load_uploaded_pickle(pybind11::handle upload);

}  // namespace vonta::loader
