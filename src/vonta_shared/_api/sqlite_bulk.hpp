// Reading a SQLite result on a worker thread at the driver's own speed.
//
// The sqlite3 module hands the interpreter lock back around every step of a
// statement, one row each. On a worker thread each row then waits for the
// lock again, and while the event loop is busy that wait lasts the
// interpreter's whole switch interval: a read of a few milliseconds took
// seconds under load. The cursors given out here step a whole batch of rows
// without the lock and take it once per batch.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vonta::api {
namespace py = pybind11;

// Runs `read` (which queries through `session`) while the statements the
// session's SQLite connection runs read their rows in bulk. Rows, their types
// and errors are those of the sqlite3 module's own cursor. On another
// database, or a connection these cursors cannot serve as that module would
// (converters, a row or text factory, another thread's connection), `read`
// runs unchanged.
py::object with_bulk_sqlite_reads(const py::object &session, const std::function<py::object()> &read);

// Registers the cursor type on `scope` (a private module attribute).
void register_bulk_cursor(py::module_ &scope);

}  // namespace vonta::api
