// A frame or series as a checked, self-describing pair: a JSON text that
// holds the labels with their types, and an Arrow IPC stream that holds the
// values and the row index. The pickle worker writes it; the server builds
// its frame only from it, after validating both in full.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vonta::loader {

struct EncodedFrame {
    std::string meta;        // JSON
    pybind11::object table;  // a pyarrow Table
};

// Worker side. Raises ValueError for anything that would not come back as the
// very same frame (object columns of mixed values, labels of other types).
EncodedFrame encode_frame(pybind11::handle data, int threads);

// Writes the table as an IPC stream to `sink` (a pyarrow output stream);
// returns the sink's position afterwards.
std::size_t write_arrow(pybind11::handle table, pybind11::handle sink);

// Server side: the frame or series described by `meta` and the IPC stream in
// `arrow` (a bytes-like object). Raises ValueError when either is not exactly
// what encode_frame writes: field names and types, time zones, the pandas
// metadata, buffer offsets and dictionary indices are all checked.
// `consolidate`: blocks as pandas' readers make them (else one per column).
pybind11::object decode_frame(const std::string &meta, pybind11::handle arrow, bool consolidate);

}  // namespace vonta::loader
