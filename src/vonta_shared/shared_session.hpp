// Saving and querying through a database session that several threads share
// (the gateway's one shared session above all).
//
// A session is no thread-safe object: every use of it here holds a lock of
// that session's own. Saves are committed in groups: while one thread
// commits, the records that other threads save meanwhile queue up, and the
// next of them writes the whole queue in one transaction. Each record is
// written in a savepoint of its own when the group fails, so a record the
// database refuses raises in the thread that saved it, and the records of
// the other threads are stored all the same.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vonta {
namespace py = pybind11;

enum class SaveKind {
    add,    // session.add(record): the record itself joins the session
    merge,  // session.merge(record): the session's own instance takes its values
};

// Writes `record` through `session` and commits. Returns once the record is
// stored; raises the database's error for this record alone.
void save_through(py::handle session, py::handle record, SaveKind kind);

// Runs `use` while this thread alone uses `session`.
py::object with_session(py::handle session, const std::function<py::object()> &use);

}  // namespace vonta
