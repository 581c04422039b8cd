// Reading log entries from the database: the one query behind `Log.get`,
// `Log.tail` and GET "/log".
#pragma once

#include <pybind11/pybind11.h>

namespace vonta::types {
namespace py = pybind11;

// The `LogEntry` records of one selection through `session`, ordered by
// date-time: the first `limit` of them, or with `newest` the last `limit`,
// still oldest first. `vonta_id` and `for_display` of None select all.
// The records are the session's own, as its query would give them: an entry
// already in the session comes back as that very object, the others join it
// as persistent records.
py::list read_log(const py::object &session, const py::object &vonta_id, const py::object &for_display,
                  const py::object &limit, bool newest);

}  // namespace vonta::types
