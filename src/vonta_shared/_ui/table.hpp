// Filling a rich Table from a data frame; the per-cell work runs here, one
// pass per column, because records' reports put large frames through it.
#pragma once
#include <pybind11/pybind11.h>

namespace vonta::ui {

// Appends the frame's columns (and a position column when show_index is
// truthy) and one row per frame row to rich_table; returns rich_table.
pybind11::object df_to_table(pybind11::object df, pybind11::object rich_table, pybind11::object show_index,
                             pybind11::object index_name);

}  // namespace vonta::ui
