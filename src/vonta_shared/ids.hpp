// Record ids: the one place that holds the id encoder's settings. Every id
// maker of the package (Utilities.get_new_id, the typed records' get_new_id,
// the schema's id default through Utilities) calls new_record_id(), so every
// id in the database has the same form.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace vonta {

// Encoder settings. The alphabet leaves out 0, 1, O and U so ids are easy to
// read aloud and copy by hand.
inline constexpr int record_id_min_length = 8;
inline constexpr std::string_view record_id_alphabet = "23456789ABCDEFGHIJKLMNPQRSTVWXYZ";
// Upper end (exclusive) of the random integers behind ids: 2**63 - 1.
inline constexpr std::int64_t record_id_stop = 9223372036854775807LL;

// Help texts of the id and slug makers, shared by Utilities and the types
// package so that both read alike (and so do the routes built on them).
inline constexpr const char *new_id_doc =
    "Returns alphanumeric non-sequential unique ID avoiding commonly\n"
    "        transposed characters.";
// The texts stay as they have always read, "Returns and easy" included.
inline constexpr const char *name_slug_doc =
    "Returns and easy to understand and discuss name slug. Generally unique\n"
    "        within a collection of a few thousand, but not guaranteed.";

// A fresh encoder with the fixed settings (a new object each call).
pybind11::object record_id_encoder();

// A new record id: a fresh encoder and a fresh draw from the operating
// system's random source, so concurrent callers share nothing.
pybind11::object new_record_id();

}  // namespace vonta
