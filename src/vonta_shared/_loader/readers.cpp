// Readers of uploaded files, run in the loading process only. A reader that
// fails on the content has been handed bad input: the answer says what is
// wrong in the error's whole text (a decoding error's first argument is only
// the codec's name). The frame's logical size counts every text cell and
// label by its own bytes, so that shared references and dictionaries count
// as often as they are used (the server receives them written out).
#include "readers.hpp"

#include "arrays.hpp"
#include "unpickler.hpp"
#include "vonta_shared/python.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vonta::loader {
namespace py = pybind11;
using vonta::import_attr;
using vonta::is_instance;
using vonta::truthy;

namespace {

PYBIND11_CONSTINIT vonta::CachedAttr ndarray_type{"numpy", "ndarray"};
PYBIND11_CONSTINIT vonta::CachedAttr range_index{"pandas", "RangeIndex"};
PYBIND11_CONSTINIT vonta::CachedAttr multi_index{"pandas", "MultiIndex"};
PYBIND11_CONSTINIT vonta::CachedAttr frame_type{"pandas", "DataFrame"};

std::string bytes_text(long long n) { return std::to_string(n) + " bytes"; }

[[noreturn]] void too_large(const std::string &what, const char *kind, std::uint64_t most, const char *setting) {
    throw Refusal{wire::Reason::too_large, what + " is larger than the largest accepted " + kind + " of " +
                                               bytes_text(static_cast<long long>(most)) + " (setting " + setting + ")."};
}

[[noreturn]] void frame_too_large(const std::string &what, std::uint64_t most) {
    too_large(what, "frame", most, "UPLOAD_MAX_FRAME_BYTES");
}

// ------------------------------------------------------------ sizes

// The bytes a cell's text takes (a tuple's, item by item); other values
// are counted by their reference only.
long long text_bytes(PyObject *value) {
    if (PyUnicode_Check(value)) return static_cast<long long>(PyUnicode_GET_LENGTH(value)) * PyUnicode_KIND(value);
    if (PyBytes_Check(value)) return PyBytes_GET_SIZE(value);
    if (PyTuple_Check(value)) {
        long long total = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) total += text_bytes(PyTuple_GET_ITEM(value, i));
        return total;
    }
    return 0;
}

// Adds the cells' text of an object array, stopping once past `most`.
long long object_text(py::handle array, long long most) {
    long long total = 0;
    for (py::handle cell : array.attr("ravel")("K")) {
        total += text_bytes(cell.ptr());
        if (total > most) break;
    }
    return total;
}

bool is_object_array(py::handle values) {
    return is_instance(values, ndarray_type()) && truthy(values.attr("dtype").attr("hasobject"));
}

// An array's bytes with the text of its object cells: numpy arrays, pandas'
// arrays over an object array (texts), and categoricals' categories.
long long array_bytes(py::handle values, long long most) {
    long long total = values.attr("nbytes").cast<long long>();
    if (is_object_array(values)) return total + object_text(values, most);
    if (py::hasattr(values, "_ndarray") && is_object_array(values.attr("_ndarray")))
        total += object_text(values.attr("_ndarray"), most);
    if (py::hasattr(values, "categories")) {
        py::object categories = values.attr("categories").attr("_values");
        if (is_object_array(categories)) total += object_text(categories, most);
    }
    return total;
}

long long index_bytes(py::handle index, long long most) {
    if (is_instance(index, range_index())) return index.attr("nbytes").cast<long long>();
    if (is_instance(index, multi_index())) {
        long long total = 0;
        for (py::handle level : index.attr("levels")) total += index_bytes(level, most);
        for (py::handle codes : index.attr("codes")) total += codes.attr("nbytes").cast<long long>();
        return total;
    }
    return array_bytes(index.attr("_values"), most);
}

// Rows times widths plus every text cell's bytes, blocks and row index.
long long logical_bytes(py::handle data, long long most) {
    long long total = index_bytes(data.attr("index"), most);
    for (py::handle block : data.attr("_mgr").attr("blocks")) {
        if (total > most) break;
        total += array_bytes(block.attr("values"), most - total);
    }
    return total;
}

// Column labels, each written out whole (a label shared by many columns
// counts once per column), with the names of the axes.
long long label_bytes(py::handle data, long long most) {
    long long total = 0;
    if (is_instance(data, frame_type())) {
        for (py::handle label : data.attr("columns")) {
            total += 8 + text_bytes(label.ptr());
            if (total > most) return total;
        }
        for (py::handle name : data.attr("columns").attr("names")) total += text_bytes(name.ptr());
    } else {
        total += text_bytes(data.attr("name").ptr());
    }
    for (py::handle name : data.attr("index").attr("names")) total += text_bytes(name.ptr());
    return total;
}

void check_sizes(py::handle data, const wire::Request &request) {
    long long most_labels = static_cast<long long>(request.max_label_bytes);
    long long labels = label_bytes(data, most_labels);
    if (labels > most_labels)
        too_large("The frame's labels (at least " + bytes_text(labels) + " of text)",
                  "text of labels", request.max_label_bytes, "UPLOAD_MAX_LABEL_BYTES");
    long long most = static_cast<long long>(request.max_frame_bytes);
    long long size = logical_bytes(data, most);
    if (size > most)
        frame_too_large("The frame decoded from the file (" + bytes_text(size) + ")", request.max_frame_bytes);
}

// ------------------------------------------------------------ reader errors

[[noreturn]] void reader_error(const char *reader, py::error_already_set &e) {
    if (e.matches(PyExc_MemoryError))
        throw Refusal{wire::Reason::memory_limit,
                      std::string("The file is too large to decode in memory (") + reader + ")."};
    if (!e.matches(PyExc_Exception)) throw;
    std::string text = py::str(e.value()).cast<std::string>();
    if (e.matches(PyExc_ValueError)) throw Refusal{wire::Reason::bad_input, text};
    throw Refusal{wire::Reason::bad_input, std::string("Could not read the file with ") + reader + ": " + text};
}

py::object read_with(const char *reader, py::handle file) {
    try {
        return import_attr("pandas", reader)(file);
    } catch (py::error_already_set &e) {
        reader_error(reader, e);
    }
}

// ------------------------------------------------------------ parquet

// Bytes per row that a column takes at least once decoded: its values'
// width for numbers and times, a reference for everything pandas holds as
// objects, plus the Python object of each cell for lists, maps and structs.
long long least_cell_bytes(const py::object &type) {
    py::module_ types = py::module_::import("pyarrow.types");
    auto is = [&](const char *kind) { return truthy(types.attr(kind)(type)); };
    if (is("is_boolean")) return 1;
    if (is("is_dictionary")) return std::max(1LL, type.attr("index_type").attr("bit_width").cast<long long>() / 8);
    if (is("is_integer") || is("is_floating") || is("is_timestamp") || is("is_duration"))
        return std::max(1LL, type.attr("bit_width").cast<long long>() / 8);
    if (is("is_nested")) return 8 + 112;
    return 8;
}

// Leaf columns whose values vary in length (text, bytes) or sit in lists
// and structs.
std::vector<int> varying_columns(const py::object &metadata) {
    std::vector<int> out;
    py::object schema = metadata.attr("schema");
    int columns = metadata.attr("num_columns").cast<int>();
    for (int j = 0; j < columns; ++j) {
        py::object column = schema.attr("column")(j);
        std::string physical = column.attr("physical_type").cast<std::string>();
        if (physical == "BYTE_ARRAY" || physical == "FIXED_LEN_BYTE_ARRAY" ||
            column.attr("max_repetition_level").cast<int>() > 0)
            out.push_back(j);
    }
    return out;
}

// Past this many column chunks, whole row groups are counted instead.
constexpr long long chunk_count_bound = 100000;

long long varying_data_bytes(const py::object &metadata) {
    std::vector<int> varying = varying_columns(metadata);
    if (varying.empty()) return 0;
    int groups = metadata.attr("num_row_groups").cast<int>();
    bool whole_groups = static_cast<long long>(groups) * static_cast<long long>(varying.size()) > chunk_count_bound;
    long long total = 0;
    for (int i = 0; i < groups; ++i) {
        py::object group = metadata.attr("row_group")(i);
        if (whole_groups) {
            total += group.attr("total_byte_size").cast<long long>();
            continue;
        }
        for (int j : varying) total += group.attr("column")(j).attr("total_uncompressed_size").cast<long long>();
    }
    return total;
}

// The footer's own account: a file that says it decodes past the limit is
// refused before any of it is decompressed. The footer may lie, so the
// batches are counted again as they are decoded.
void check_parquet_footer(const py::object &parquet, std::uint64_t most_unsigned) {
    long long most = static_cast<long long>(most_unsigned);
    py::object metadata = parquet.attr("metadata");
    long long rows = metadata.attr("num_rows").cast<long long>();
    long long per_row = 0;
    for (py::handle field : parquet.attr("schema_arrow")) per_row += least_cell_bytes(field.attr("type"));
    long long cells = 0;
    if (__builtin_mul_overflow(rows, per_row, &cells) || cells > most)
        frame_too_large("The frame of the parquet file's " + std::to_string(rows) + " rows (" +
                            (cells > most ? "at least " + bytes_text(cells) : std::string("more bytes than counted")) +
                            ")",
                        most_unsigned);
    long long varying = varying_data_bytes(metadata);
    if (cells + varying > most)
        frame_too_large("The frame of the parquet file (" + bytes_text(cells) + " for its rows and " +
                            bytes_text(varying) + " of text and nested values, uncompressed)",
                        most_unsigned);
}

// Rows decoded at a time: a dictionary or a lying footer can make a few
// bytes stand for gigabytes, and decoding stops at the batch that passes
// the limit.
constexpr long long parquet_batch_rows = 1 << 16;

py::object read_parquet(py::handle file, std::uint64_t most, bool threads) {
    py::object parquet = import_attr("pyarrow.parquet", "ParquetFile")(file);
    check_parquet_footer(parquet, most);
    py::list batches;
    long long decoded = 0;
    for (py::handle batch : parquet.attr("iter_batches")(py::arg("batch_size") = parquet_batch_rows,
                                                        py::arg("use_threads") = threads)) {
        decoded += batch.attr("nbytes").cast<long long>();
        if (decoded > static_cast<long long>(most))
            frame_too_large("The frame of the parquet file (at least " + bytes_text(decoded) + " decoded)", most);
        batches.append(batch);
    }
    py::object table = import_attr("pyarrow", "Table").attr("from_batches")(batches, parquet.attr("schema_arrow"));
    batches = py::list();
    return table.attr("to_pandas")(py::arg("use_threads") = threads);
}

py::object decode_parquet(py::handle file, std::uint64_t most, bool threads) {
    try {
        return read_parquet(file, most, threads);
    } catch (py::error_already_set &e) {
        reader_error("read_parquet", e);
    }
}

// ------------------------------------------------------------ pickle

py::object decode_pickle(py::handle file) {
    py::object data;
    try {
        data = load_frame_pickle(file);
    } catch (py::error_already_set &e) {
        if (consume_array_refusal()) throw Refusal{wire::Reason::refused_array, "an array reaching outside its buffer"};
        if (e.matches(PyExc_MemoryError)) throw Refusal{wire::Reason::memory_limit, "out of memory"};
        if (!e.matches(PyExc_Exception)) throw;
        throw Refusal{wire::Reason::bad_input, py::str(e.value()).cast<std::string>()};
    }
    try {
        check_arrays(data);
    } catch (const RefusedArray &refused) {
        throw Refusal{wire::Reason::refused_array, refused.what()};
    }
    return data;
}

}  // namespace

py::object decode_upload(const wire::Request &request, py::handle file, bool threads) {
    py::object data;
    switch (request.format) {
    case wire::Format::pickle: data = decode_pickle(file); break;
    case wire::Format::csv: data = read_with("read_csv", file); break;
    case wire::Format::json: data = read_with("read_json", file); break;
    case wire::Format::parquet: data = decode_parquet(file, request.max_frame_bytes, threads); break;
    default: throw Refusal{wire::Reason::bad_input, "Unsupported file type"};
    }
    if (is_instance(data, frame_type()) || is_instance(data, import_attr("pandas", "Series"))) check_sizes(data, request);
    return data;
}

}  // namespace vonta::loader
