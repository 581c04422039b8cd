// Reading pickled data frames and series from files that come from outside.
#pragma once

#include <pybind11/pybind11.h>

namespace vonta::loader {

// The unpickler class that resolves only the names pandas and numpy need to
// rebuild frames and series; built on first use.
pybind11::object frame_unpickler_class();

// Unpickles `file` with that class. A refused name, or a stream that is not a
// readable pickle, raises ValueError with a message for the uploader; nothing
// the payload names outside the allow-list is imported or called.
pybind11::object load_frame_pickle(pybind11::handle file);

}  // namespace vonta::loader
