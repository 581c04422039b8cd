// Reading pickled data frames and series from files that come from outside.
#pragma once

#include <pybind11/pybind11.h>

namespace vonta::api {

// The unpickler class that resolves only the names pandas and numpy need to
// rebuild frames and series; built on first use.
pybind11::object frame_unpickler_class();

// Unpickles `file` with that class. A refused name, or a stream that is not a
// readable pickle, raises ValueError with a message for the uploader; nothing
// the payload names outside the allow-list is imported or called.
pybind11::object load_frame_pickle(pybind11::handle file);

// The text of every failed pickle upload, whatever went wrong in the worker,
// so that no answer tells anything about the server (such as whether a path
// exists).
inline constexpr const char *pickle_upload_error =
    "Pickle file could not be loaded: only pandas DataFrames and Series of common dtypes can be uploaded as pickle.";

// An uploaded pickle (a binary file object, or bytes) loaded in the pickle
// worker, never in this process, and rebuilt here from the worker's checked
// result. Any failure raises ValueError(pickle_upload_error).
pybind11::object load_uploaded_pickle(pybind11::handle upload);

}  // namespace vonta::api
