// Arrow carries values and row indexes with their dtypes (categoricals, time
// zones, nullable integers and texts) but turns every label and index name
// into text. So the labels travel beside the stream as JSON whose scalars say
// their type, and the stream's own columns are named c0, c1, ... by position.
// Object columns are only sent when Arrow brings them back the same: texts,
// byte strings or dates, with one kind of missing value (None or NaN, which Arrow
// cannot tell apart, so the kind is written down and put back).
#include "frame_arrow.hpp"

#include "vonta_shared/_api/routes.hpp"
#include "vonta_shared/python.hpp"

#include <cmath>
#include <regex>
#include <string>

namespace vonta::loader {
namespace py = pybind11;
using vonta::api::raise_value_error;
using vonta::builtin;
using vonta::import_attr;
using vonta::is_instance;
using vonta::truthy;

namespace {

// Each constant names a module and an attribute and is called, as in data_frame(), to get the
// object. The types serve identity tests, subclass tests and the building of results, so encoding
// and decoding refer to the same classes.
PYBIND11_CONSTINIT vonta::CachedAttr data_frame{"pandas", "DataFrame"};
PYBIND11_CONSTINIT vonta::CachedAttr series_type{"pandas", "Series"};
PYBIND11_CONSTINIT vonta::CachedAttr index_type{"pandas", "Index"};
PYBIND11_CONSTINIT vonta::CachedAttr range_index{"pandas", "RangeIndex"};
PYBIND11_CONSTINIT vonta::CachedAttr multi_index{"pandas", "MultiIndex"};
PYBIND11_CONSTINIT vonta::CachedAttr np_bool{"numpy", "bool_"};
PYBIND11_CONSTINIT vonta::CachedAttr np_integer{"numpy", "integer"};
PYBIND11_CONSTINIT vonta::CachedAttr np_floating{"numpy", "floating"};
PYBIND11_CONSTINIT vonta::CachedAttr json_dumps{"json", "dumps"};
PYBIND11_CONSTINIT vonta::CachedAttr json_loads{"json", "loads"};

// Raised on the encoding path, where the data is well formed but would come back different;
// malformed() below is its counterpart for a description or stream being decoded. Neither returns,
// so callers can end in one without a return value.
[[noreturn]] void not_sendable(const std::string &what) { raise_value_error("cannot be sent unchanged: " + what); }
[[noreturn]] void malformed(const std::string &what) { raise_value_error("malformed worker result: " + what); }

// Both sides derive a column's stream name from its position, so repeated or non-text labels
// cannot collide: two columns both labelled "x" travel as c0 and c1.
std::string column_name(std::size_t i) { return "c" + std::to_string(i); }
// Here k counts entries of the description's "blocks" list, not columns: b0 may hold columns 0 and
// 2.
std::string block_name(std::size_t k) { return "b" + std::to_string(k); }

// Compares the type itself, so a subclass does not match. That matters for indexes: DatetimeIndex
// and CategoricalIndex are subclasses of Index, and treating them as a plain Index would lose
// their own type.
bool is_exactly(py::handle value, py::handle type) { return py::type::of(value).is(type); }

// ------------------------------------------------------------ typed scalars

// None, a text, or {"b"|"i"|"f"|"t": ...} for booleans, integers, floats
// (their repr, so NaN and infinities survive) and tuples.
py::object typed(py::handle value) {
    // The exact test leaves out subclasses of str such as numpy.str_, which would come back as
    // plain str; they fall through to the refusal at the end.
    if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::dict out;
    // A numpy scalar is written as the Python value it equals: np.bool_(True) and True both give
    // {"b": true}, and np.int64(3) gives {"i": 3}. Within an index, the dtype written beside the
    // values restores the width.
    if (PyBool_Check(value.ptr()) || is_instance(value, np_bool())) {
        out["b"] = py::bool_(truthy(value));
    } else if (PyLong_CheckExact(value.ptr()) || is_instance(value, np_integer())) {
        out["i"] = builtin("int")(value);
    } else if (PyFloat_CheckExact(value.ptr()) || is_instance(value, np_floating())) {
        // The repr of a float reads back to the same double, and as a text it avoids JSON's lack
        // of NaN and infinity: 0.1 becomes {"f": "0.1"} and NaN becomes {"f": "nan"}.
        out["f"] = builtin("repr")(builtin("float")(value));
    } else if (PyTuple_CheckExact(value.ptr())) {
        // Items are typed recursively, so ("a", 1) becomes {"t": ["a", {"i": 1}]} and a nested
        // tuple keeps its shape. An item of an unsupported type refuses the whole label.
        py::list items;
        for (py::handle item : value) items.append(typed(item));
        out["t"] = items;
    } else {
        not_sendable("a label of type " + py::str(py::type::of(value)).cast<std::string>());
    }
    return std::move(out);
}

// The inverse of typed(). A tagged value must be a dict with exactly one key whose payload has the
// type that typed() writes, so {"i": true} and {"i": 1.0} are both refused: JSON's true loads as a
// bool, which is not exactly an int.
py::object untyped(py::handle value) {
    if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!PyDict_CheckExact(value.ptr()) || py::len(value) != 1) malformed("label");
    py::dict d = py::reinterpret_borrow<py::dict>(value);
    if (d.contains("b") && PyBool_Check(py::object(d["b"]).ptr())) return d["b"];
    if (d.contains("i") && PyLong_CheckExact(py::object(d["i"]).ptr())) return d["i"];
    if (d.contains("f") && PyUnicode_CheckExact(py::object(d["f"]).ptr())) return builtin("float")(d["f"]);
    if (d.contains("t") && PyList_CheckExact(py::object(d["t"]).ptr())) {
        py::list items;
        for (py::handle item : py::object(d["t"])) items.append(untyped(item));
        // JSON has no tuples, so the items arrive as a list; the label has to become a tuple again
        // to be hashable and equal to the one that was sent.
        return py::tuple(items);
    }
    malformed("label");
}

// Reads `names` rather than `name`, so one list form serves both cases: a plain index gives one
// entry and a MultiIndex one per level.
py::list typed_names(py::handle index) {
    py::list out;
    for (py::handle name : index.attr("names")) out.append(typed(name));
    return out;
}

// ------------------------------------------------------------ label indexes

const std::regex &label_dtypes() {
    // The whole dtype text has to match, so "int64" passes while "float16", "category" and
    // "datetime64[ns]" do not. index_spec and index_of_spec share this pattern, so what one writes
    // the other accepts.
    static const std::regex re("object|bool|u?int(8|16|32|64)|float(32|64)");
    return re;
}

// Describes an index in one of three forms, which index_of_spec tells apart by key: "levels" for a
// MultiIndex, "range" for a RangeIndex and "values" for a plain Index. Other index types are
// refused, because their labels would lose their type in JSON.
py::object index_spec(py::handle index) {
    py::dict spec;
    if (is_exactly(index, multi_index())) {
        py::list levels, codes;
        // A level is itself an index and goes through the same function, so a level of dates is
        // refused like an index of dates. Levels and codes are copied as they stand, which keeps
        // unused level entries and the order of levels.
        for (py::handle level : index.attr("levels")) levels.append(index_spec(level));
        for (py::handle code : index.attr("codes")) codes.append(code.attr("tolist")());
        spec["levels"] = levels;
        spec["codes"] = codes;
        spec["names"] = typed_names(index);
    } else if (is_exactly(index, range_index())) {
        // Three integers describe the range whatever its length, and the result is a RangeIndex
        // again rather than a list of integers.
        spec["range"] = py::make_tuple(index.attr("start"), index.attr("stop"), index.attr("step"));
        spec["name"] = typed(index.attr("name"));
    } else {
        std::string dtype = py::str(index.attr("dtype")).cast<std::string>();
        if (!is_exactly(index, index_type()) || !std::regex_match(dtype, label_dtypes()))
            not_sendable("labels of type " + py::str(py::type::of(index)).cast<std::string>() + " " + dtype);
        py::list values;
        for (py::handle value : index.attr("tolist")()) values.append(typed(value));
        spec["values"] = values;
        spec["dtype"] = dtype;
        spec["name"] = typed(index.attr("name"));
    }
    return std::move(spec);
}

// Excludes bool, a subclass of int, and floats such as 1.0. Range bounds, codes and column
// positions from the description go through here before they are used as numbers.
py::object int_of(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) malformed("integer");
    return py::reinterpret_borrow<py::object>(value);
}

// Rebuilds what index_spec wrote. The keys are tried in the order range, values, levels, and
// levels recurse, so each level gets the same checks as a top-level index.
py::object index_of_spec(py::handle spec_obj) {
    if (!PyDict_CheckExact(spec_obj.ptr())) malformed("labels");
    py::dict spec = py::reinterpret_borrow<py::dict>(spec_obj);
    if (spec.contains("range")) {
        py::list r = spec["range"];
        if (py::len(r) != 3) malformed("range");
        return range_index()(int_of(r[0]), int_of(r[1]), int_of(r[2]), py::arg("name") = untyped(spec["name"]));
    }
    if (spec.contains("values")) {
        std::string dtype = py::str(spec["dtype"]).cast<std::string>();
        // The dtype text comes from the description and is handed to pandas below, so it is held
        // to the same short list as on the sending side first.
        if (!std::regex_match(dtype, label_dtypes())) malformed("label dtype");
        py::list values;
        for (py::handle value : py::list(spec["values"])) values.append(untyped(value));
        // Built as an object array first: Index() would otherwise read a
        // list of tuples as the levels of a MultiIndex.
        py::object array = import_attr("numpy", "empty")(py::len(values), py::arg("dtype") = "object");
        // Filling cell by cell stores a tuple as one object. With tupleize_cols off in the call
        // below, the labels [("a", 1), ("b", 2)] stay an Index of two tuples and do not become a
        // two-level MultiIndex.
        for (std::size_t i = 0; i < py::len(values); ++i) array[py::int_(i)] = values[i];
        return index_type()(array, py::arg("dtype") = dtype, py::arg("name") = untyped(spec["name"]),
                            py::arg("tupleize_cols") = false);
    }
    py::list levels, codes, names;
    for (py::handle level : py::list(spec["levels"])) levels.append(index_of_spec(level));
    for (py::handle code : py::list(spec["codes"])) {
        py::list ints;
        for (py::handle c : py::reinterpret_borrow<py::list>(code)) ints.append(int_of(c));
        codes.append(ints);
    }
    for (py::handle name : py::list(spec["names"])) names.append(untyped(name));
    // The integrity check makes pandas refuse codes that do not fit their levels, such as code 5
    // for a level of three entries, and code lists of unequal length.
    return multi_index()(py::arg("levels") = levels, py::arg("codes") = codes, py::arg("names") = names,
                         py::arg("verify_integrity") = true);
}

// ------------------------------------------------------------ object values

// What an object array holds, and whether its missing values are None or NaN.
std::string missing_kind(py::handle values, const std::string &what) {
    // One flag per kind seen, filled by a single pass over the cells. The type tests are exact: a
    // datetime.datetime is a subclass of date but would come back as a date, so it is refused, as
    // are pandas' NaT and NA.
    bool text = false, bytes = false, dates = false, none = false, nan = false;
    PyObject *date = import_attr("datetime", "date").ptr();
    py::list items = values.attr("tolist")();
    for (py::handle item : items) {
        PyObject *p = item.ptr();
        if (PyUnicode_CheckExact(p)) text = true;
        else if (PyBytes_CheckExact(p)) bytes = true;
        else if (reinterpret_cast<PyObject *>(Py_TYPE(p)) == date) dates = true;
        else if (p == Py_None) none = true;
        else if (PyFloat_CheckExact(p) && std::isnan(PyFloat_AS_DOUBLE(p))) nan = true;
        else not_sendable(what + " holds a value of type " + py::str(py::type::of(item)).cast<std::string>());
    }
    // Counts the kinds of real values present. ["a", None] counts 1 and passes; ["a", b"x"] counts
    // 2 and is refused. An empty or wholly missing array counts 0 and passes too.
    if (int(text) + int(bytes) + int(dates) > 1) not_sendable(what + " mixes texts, byte strings or dates");
    if (none && nan) not_sendable(what + " mixes None and NaN");
    // With nothing missing the answer is also "none", since there is then nothing to put back.
    return nan ? "nan" : "none";
}

// Compares the dtype's text, so pandas' own string dtype, which prints as "string", does not count
// as object even though its cells are texts.
bool is_object(py::handle array_like) { return py::str(array_like.attr("dtype")).cast<std::string>() == "object"; }

// In place, in the column's own array (Arrow's conversion made it, so it is
// the frame's own and writable): no column is set again, which would cost
// the frame's manager work for every column it holds.
void put_nan_back(py::handle values) {
    // Arrow hands missing texts back as None. Turning them all into NaN is right because
    // missing_kind refused any column that mixed the two, so a column marked for this had NaN
    // alone. The array must be of object dtype, as callers check first.
    values[import_attr("pandas", "isna")(values)] = import_attr("numpy", "nan");
}

// The position that a column's stream name gives, checked against the count.
std::size_t position_of(const std::string &name, std::size_t count) {
    // Forbidding leading zeros gives each position one spelling: "c7" is position 7 and "c07" is
    // refused. At most 18 digits follow the c, so stoull cannot overflow.
    static const std::regex form("c(0|[1-9][0-9]{0,17})");
    if (!std::regex_match(name, form)) malformed("missing values");
    std::size_t at = std::stoull(name.substr(1));
    if (at >= count) malformed("missing values");
    return at;
}

// ------------------------------------------------------------ the Arrow side

const py::object &allowed_time_zones() {
    PYBIND11_CONSTINIT static vonta::Cached zones;
    return zones.get([] { return import_attr("pytz", "all_timezones_set"); });
}

// Accepts an offset such as "+05:30" or a name known to pytz. The Arrow type and the pandas
// metadata can both carry a zone, and both are tested here.
bool allowed_time_zone(const std::string &tz) {
    static const std::regex offset("[+-][0-9]{2}:[0-9]{2}");
    return std::regex_match(tz, offset) || allowed_time_zones().contains(py::str(tz));
}

// Lists the Arrow types a column may have; anything not listed, such as a list, map or decimal,
// reaches the refusal at the end. Fields of whole blocks are fixed-size lists, so they are not
// passed here but checked in WholeBlocks::assemble.
void check_type(py::handle type) {
    py::module_ types = py::module_::import("pyarrow.types");
    auto is = [&](const char *test) { return truthy(types.attr(test)(type)); };
    if (is("is_null") || is("is_boolean") || is("is_integer") || is("is_floating") || is("is_string") ||
        is("is_large_string") || is("is_binary") || is("is_large_binary") || is("is_duration") || is("is_date32"))
        return;
    if (is("is_timestamp")) {
        py::object tz = type.attr("tz");
        if (!tz.is_none() && !allowed_time_zone(py::str(tz).cast<std::string>())) malformed("time zone");
        return;
    }
    if (is("is_dictionary")) {
        if (!truthy(types.attr("is_integer")(type.attr("index_type")))) malformed("dictionary");
        // A categorical is an integer index into values of another type, so the value type is
        // checked in turn; this also tests the zone of categories that are timestamps.
        return check_type(type.attr("value_type"));
    }
    if (is_instance(type, import_attr("pyarrow", "ExtensionType"))) {
        std::string name = py::str(type.attr("extension_name")).cast<std::string>();
        // The name alone does not decide: the storage under it has to have the layout the pandas
        // type expects, an int64 for a period and a struct for an interval, whose bounds are then
        // checked like columns.
        py::object storage = type.attr("storage_type");
        if (name == "pandas.period" && truthy(types.attr("is_int64")(storage))) return;
        if (name == "pandas.interval" && truthy(types.attr("is_struct")(storage))) {
            for (int i = 0; i < py::len(storage); ++i) check_type(storage.attr("field")(i).attr("type"));
            return;
        }
    }
    malformed("column type " + py::str(type).cast<std::string>());
}

// The pandas metadata decides the dtypes the frame is rebuilt with; only the
// forms pandas writes for the dtypes above are accepted.
void check_pandas_column(py::handle column) {
    static const std::regex dtypes(
        "bool|boolean|object|string|u?int(8|16|32|64)|U?Int(8|16|32|64)|float(16|32|64)|Float(32|64)|"
        "(datetime|timedelta)64\\[(s|ms|us|ns)\\]|period\\[[A-Za-z0-9-]{1,20}\\]|"
        "interval\\[(u?int64|float64|datetime64\\[ns\\]|timedelta64\\[ns\\]), (left|right|both|neither)\\]");
    // For the types with a time zone, this text does not hold the zone: "datetime64[ns]" matches
    // but "datetime64[ns, UTC]" does not. The zone sits in the column's metadata and is tested
    // separately below.
    std::string numpy_type = py::str(column["numpy_type"]).cast<std::string>();
    if (!std::regex_match(numpy_type, dtypes)) malformed("dtype " + numpy_type);
    py::object metadata = column["metadata"];
    if (!metadata.is_none() && py::dict(metadata).contains("timezone") &&
        !allowed_time_zone(py::str(metadata["timezone"]).cast<std::string>()))
        malformed("time zone");
}

// Data columns c0..c(n-1) in order, then the index columns the pandas
// metadata names (__index_level_k__, or a range described by integers).
// The fields of whole blocks come last.
std::size_t check_schema(py::handle schema, const py::list &columns, std::size_t blocks) {
    py::object pandas = schema.attr("pandas_metadata");
    if (pandas.is_none()) malformed("no pandas metadata");
    // A copy, because the list passed in belongs to WholeBlocks and is read again later; the
    // appends below would otherwise change it.
    py::list names = columns.attr("copy")();
    py::list index_columns = pandas["index_columns"];
    std::size_t level = 0;
    for (py::handle descriptor : index_columns) {
        if (PyUnicode_CheckExact(descriptor.ptr())) {
            std::string name = descriptor.cast<std::string>();
            // The number must follow the descriptor's place, so a two-level index has to name
            // __index_level_0__ and then __index_level_1__. These are the names Arrow gives to
            // unnamed levels, which is why encode_frame removes the real names first.
            if (name != "__index_level_" + std::to_string(level) + "__") malformed("index column " + name);
            names.append(descriptor);
        } else {
            py::dict range = py::reinterpret_borrow<py::dict>(descriptor);
            if (py::str(range["kind"]).cast<std::string>() != "range" || !range["name"].is_none()) malformed("range");
            for (const char *key : {"start", "stop", "step"}) int_of(range[key]);
        }
        ++level;
    }
    for (std::size_t k = 0; k < blocks; ++k) names.append(block_name(k));
    // Order and count must both agree, which rules out extra, missing and repeated fields. With
    // three columns, a block over columns 0 and 2 and one stored index level, the names are c1,
    // __index_level_0__, b0.
    if (!py::object(schema.attr("names")).equal(names)) malformed("column names");
    py::list types = schema.attr("types");
    // Stops before the trailing block fields. Written as a sum because both counts are unsigned,
    // and a subtraction could wrap.
    for (std::size_t i = 0; i + blocks < py::len(types); ++i) check_type(types[i]);
    for (py::handle column : py::list(pandas["columns"])) check_pandas_column(column);
    for (py::handle column : py::list(pandas["column_indexes"])) check_pandas_column(column);
    // The number of index descriptors, a range counting as one; decode_frame uses it to tell a
    // single index from a MultiIndex.
    return level;
}

// ------------------------------------------------------------ sound memory

// numpy builds an array over an empty buffer with explicit strides without
// checking its size, so an array may point past the bytes it was built from.
// Every array the frame's values and indexes rest on must lie inside its
// base buffer (arrays that own their memory always do).
void check_inside_base(py::handle array) {
    py::object base = array.attr("base");
    while (!base.is_none() && py::hasattr(base, "base") && is_instance(base, import_attr("numpy", "ndarray")))
        base = base.attr("base");
    if (base.is_none() || !PyObject_CheckBuffer(base.ptr())) return;
    py::buffer_info whole = py::buffer(base).request();
    auto start = reinterpret_cast<std::intptr_t>(whole.ptr);
    std::intptr_t end = start + static_cast<std::intptr_t>(whole.size * whole.itemsize);
    py::tuple data = array.attr("__array_interface__")["data"];
    // Both bounds start at the first element; a negative stride then moves low down and a positive
    // one moves high up. Four 8-byte items with stride -8 and the first at 124 give low 124 - 24 =
    // 100 and high 124.
    auto low = data[0].cast<std::intptr_t>(), high = low;
    py::tuple shape = array.attr("shape"), strides = array.attr("strides");
    for (std::size_t i = 0; i < py::len(shape); ++i) {
        auto n = shape[i].cast<std::intptr_t>(), stride = strides[i].cast<std::intptr_t>();
        if (n == 0) return;  // no element is ever read
        (stride < 0 ? low : high) += stride * (n - 1);
    }
    // high was the start of the furthest element; adding its size makes it an exclusive end, 132
    // in the example above, to compare with the buffer's end.
    high += array.attr("itemsize").cast<std::intptr_t>();
    if (low < start || high > end) not_sendable("an array reaching outside its buffer");
}

// A block or index holds either an ndarray or a pandas array that wraps some. The listed names are
// where pandas keeps them: a nullable integer array, for example, has its numbers in _data and its
// missing flags in _mask.
void check_arrays_of(py::handle values) {
    py::object ndarray = import_attr("numpy", "ndarray");
    if (is_instance(values, ndarray)) return check_inside_base(values);
    for (const char *part : {"_ndarray", "_data", "_mask", "_codes", "_left", "_right"})
        if (py::hasattr(values, part) && is_instance(values.attr(part), ndarray)) check_inside_base(values.attr(part));
}

void check_index(py::handle index) {
    if (is_exactly(index, multi_index())) {
        index.attr("_verify_integrity")();  // codes within their levels
        for (py::handle level : index.attr("levels")) check_index(level);
        for (py::handle codes : index.attr("codes")) check_inside_base(codes);
    } else if (!is_exactly(index, range_index())) {
        // A RangeIndex is left out above because it is computed from three integers and has no
        // array to check.
        check_arrays_of(index.attr("_values"));
    }
}

// Goes through the frame's manager to reach the stored arrays themselves, not copies made by a
// public accessor. The axes cover both the row index and the column index.
void check_memory(py::handle frame) {
    for (py::handle block : frame.attr("_mgr").attr("blocks")) check_arrays_of(block.attr("values"));
    for (py::handle axis : frame.attr("_mgr").attr("axes")) check_index(axis);
}

// ------------------------------------------------------------ whole blocks

// A frame's two-dimensional blocks of numbers, booleans, naive times and
// texts travel whole, as one field of fixed-size lists each: a frame of very
// many columns is then a few fields for the server to read, not one per
// column. The Arrow type of a block's values, or None when it goes column
// by column.
py::object block_value_type(py::handle values) {
    py::module_ pa = py::module_::import("pyarrow");
    // A block's values are laid out columns by rows, so shape[0] is its number of columns. A block
    // of one column gains nothing from travelling whole, and WholeBlocks refuses a description of
    // one.
    if (!is_instance(values, import_attr("numpy", "ndarray")) || values.attr("ndim").cast<int>() != 2 ||
        values.attr("shape")[py::int_(0)].cast<long long>() < 2)
        return py::none();
    std::string kind = py::str(values.attr("dtype").attr("kind")).cast<std::string>();
    // numpy's kind letters for booleans, signed and unsigned integers, floats, datetimes and
    // timedeltas. A kind such as complex matches neither this test nor the one for objects and
    // gets None.
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "M" || kind == "m")
        return pa.attr("from_numpy_dtype")(values.attr("dtype"));
    if (kind != "O") return py::none();
    // Every cell has to be looked at, since an object dtype says nothing of its content. A single
    // byte string or date sends the whole block column by column, where missing_kind has already
    // accepted it.
    py::list cells = values.attr("ravel")().attr("tolist")();
    for (py::handle cell : cells) {
        PyObject *p = cell.ptr();
        if (!PyUnicode_CheckExact(p) && p != Py_None && !(PyFloat_CheckExact(p) && std::isnan(PyFloat_AS_DOUBLE(p))))
            return py::none();
    }
    // Uses 64-bit offsets, so the joined texts of a large block can pass the 2 GiB limit of the
    // plain string type within one array.
    return pa.attr("large_string")();
}

// The decoding counterpart of block_value_type. Keep the two in step: a type added there but not
// here would be sent and then refused.
bool is_block_value_type(py::handle type) {
    py::module_ types = py::module_::import("pyarrow.types");
    auto is = [&](const char *test) { return truthy(types.attr(test)(type)); };
    if (is("is_timestamp")) return type.attr("tz").is_none();
    return is("is_boolean") || is("is_integer") || is("is_floating") || is("is_duration") || is("is_large_string");
}

}  // namespace

// ---------------------------------------------------------------- encoding

EncodedFrame encode_frame(py::handle data, int threads) {
    py::dict meta;
    py::object frame;
    if (is_exactly(data, data_frame())) {
        meta["kind"] = "frame";
        meta["columns"] = index_spec(data.attr("columns"));
        // The real labels are in the description by now, so the frame can take names made from
        // positions. copy=false shares the values and leaves the caller's own frame with its
        // labels.
        py::list positional;
        for (std::size_t i = 0; i < py::len(data.attr("columns")); ++i) positional.append(column_name(i));
        frame = data.attr("set_axis")(positional, py::arg("axis") = 1, py::arg("copy") = false);
    } else if (is_exactly(data, series_type())) {
        meta["kind"] = "series";
        meta["name"] = typed(data.attr("name"));
        // A series becomes a frame of one column c0, so the steps below serve both kinds; its own
        // name is kept in the description.
        frame = data.attr("to_frame")(py::arg("name") = column_name(0));
    } else {
        not_sendable("an object of type " + py::str(py::type::of(data)).cast<std::string>());
    }

    // Has to come before missing_kind, ravel and Arrow's conversion, which read the values: a
    // layout that reaches past its buffer must be refused before its cells are looked at.
    check_memory(frame);
    py::object index = frame.attr("index");
    meta["index_names"] = typed_names(index);
    // With the names written to the description, the levels are made nameless so that Arrow stores
    // them as __index_level_k__, the form check_schema demands. `index` still refers to the index
    // with its names.
    py::list no_names;
    for (std::size_t i = 0; i < py::len(index.attr("names")); ++i) no_names.append(py::none());
    frame = frame.attr("set_axis")(index.attr("set_names")(no_names), py::arg("axis") = 0, py::arg("copy") = false);

    py::dict nan_columns;
    py::object dtypes = frame.attr("dtypes");
    for (std::size_t i = 0; i < py::len(dtypes); ++i) {
        if (py::str(dtypes.attr("iloc")[py::int_(i)]).cast<std::string>() != "object") continue;
        std::string name = column_name(i);
        // Does two jobs: it refuses an object column Arrow would change, and it tells which
        // missing value to restore. Columns whose missing values are None need no entry, as that
        // is what comes back anyway.
        if (missing_kind(frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]
                             .attr("to_numpy")(),
                         "column " + std::to_string(i)) == "nan")
            nan_columns[py::str(name)] = true;
    }
    if (is_exactly(index, multi_index())) {
        // Called for its refusals, with the result dropped: a MultiIndex marks a missing label by
        // the code -1, so there is no kind to record.
        for (py::handle level : index.attr("levels"))
            if (is_object(level)) missing_kind(level.attr("to_numpy")(), "an index level");
    } else if (is_object(index)) {
        meta["index_nan"] = missing_kind(index.attr("to_numpy")(), "the index") == "nan";
    }
    meta["nan_columns"] = nan_columns;
    // Arrow keeps a date-time index's values but not its frequency.
    if (py::hasattr(index, "freq") && !is_exactly(index, import_attr("pandas", "PeriodIndex")) &&
        !index.attr("freq").is_none())
        meta["index_freq"] = index.attr("freqstr");

    py::list blocks_meta, block_arrays, per_column;
    if (meta["kind"].cast<std::string>() == "frame") {
        // Marks the columns that travel inside a block; those left false are sent one by one
        // below.
        std::vector<bool> in_block(py::len(dtypes), false);
        for (py::handle block : frame.attr("_mgr").attr("blocks")) {
            py::object values = block.attr("values");
            py::object type = block_value_type(values);
            if (type.is_none()) continue;
            // Row j of the block's values is the frame's column locs[j]: with locs [0, 2], row 1
            // holds column 2.
            py::list locs = block.attr("mgr_locs").attr("as_array").attr("tolist")();
            py::list nan;
            for (std::size_t j = 0; j < py::len(locs); ++j) {
                std::size_t at = locs[j].cast<std::size_t>();
                in_block[at] = true;
                py::str name(column_name(at));
                if (nan_columns.contains(name)) {
                    // Recorded as a row of the block, not a column of the frame. With locs [0, 2]
                    // and NaN in c2, the block's list gets 1 and c2 leaves nan_columns.
                    nan.append(j);
                    PyDict_DelItem(nan_columns.ptr(), name.ptr());
                }
            }
            // Row r of the field holds the block's values of row r; the
            // values go in the block's own order, so that the server's
            // block is laid out as this one is.
            bool f_order = truthy(values.attr("T").attr("flags").attr("c_contiguous"));
            // Transposing first makes the flat array run frame row by frame row. A block [[1, 2,
            // 3], [4, 5, 6]] of two columns gives 1, 4, 2, 5, 3, 6, which the fixed-size list of
            // two below cuts into (1, 4), (2, 5), (3, 6).
            py::object flat = values.attr("T").attr("ravel")();
            py::dict spec;
            spec["columns"] = locs;
            // The flat values run row by row either way, so this letter is what tells the decoder
            // whether to keep the transposed view or to copy it into C order.
            spec["order"] = f_order ? "F" : "C";
            spec["nan"] = nan;
            blocks_meta.append(spec);
            py::module_ pa = py::module_::import("pyarrow");
            // NaN is a number's own value, and a text column's missing one.
            bool texts = py::str(values.attr("dtype").attr("kind")).cast<std::string>() == "O";
            py::object child = pa.attr("array")(flat, py::arg("type") = type, py::arg("from_pandas") = texts);
            block_arrays.append(pa.attr("FixedSizeListArray").attr("from_arrays")(child, py::len(locs)));
        }
        // Ascending order matters: WholeBlocks derives the same list from the blocks' positions,
        // and check_schema compares the two name by name.
        for (std::size_t i = 0; i < in_block.size(); ++i)
            if (!in_block[i]) per_column.append(column_name(i));
        meta["blocks"] = blocks_meta;
        meta["nan_columns"] = nan_columns;
    }
    py::object table = meta["kind"].cast<std::string>() == "frame"
                           ? import_attr("pyarrow", "Table").attr("from_pandas")(frame, py::arg("columns") = per_column,
                                                                                 py::arg("nthreads") = threads)
                           : import_attr("pyarrow", "Table").attr("from_pandas")(frame, py::arg("nthreads") = threads);
    // Appended after the conversion, so the block fields follow the columns and any stored index
    // levels, and the pandas metadata does not describe them.
    for (std::size_t k = 0; k < py::len(block_arrays); ++k)
        table = table.attr("append_column")(block_name(k), block_arrays[k]);
    return {json_dumps()(meta).cast<std::string>(), table};
}

std::size_t write_arrow(py::handle table, py::handle sink) {
    py::object writer = import_attr("pyarrow.ipc", "new_stream")(sink, table.attr("schema"));
    writer.attr("write_table")(table);
    // Closing writes the end-of-stream marker, so the position is asked for afterwards. It equals
    // the stream's length when the sink started at position 0.
    writer.attr("close")();
    return sink.attr("tell")().cast<std::size_t>();
}

// ---------------------------------------------------------------- decoding

// The stream read batch by batch through a pool of its own: the server's
// side reads at most `cap` bytes into memory of its own (an uncompressed,
// aligned stream is read in place, so nearly nothing).
py::object read_table(py::handle arrow, std::uint64_t cap) {
    py::module_ pa = py::module_::import("pyarrow");
    // A proxy counts what is allocated through it alone, so other Arrow work in the process does
    // not affect the comparison with the cap.
    py::object pool = pa.attr("proxy_memory_pool")(pa.attr("system_memory_pool")());
    py::object options = import_attr("pyarrow.ipc", "IpcReadOptions")(py::arg("use_threads") = false);
    py::object reader =
        import_attr("pyarrow.ipc", "open_stream")(arrow, py::arg("options") = options, py::arg("memory_pool") = pool);
    py::list batches;
    for (py::handle batch : reader) {
        // Tested after each batch. Earlier batches stay alive in the list, so the figure is a
        // running total for the stream, not the size of the latest batch.
        if (pool.attr("bytes_allocated")().cast<std::uint64_t>() > cap) malformed("a stream larger than its file");
        batches.append(batch);
    }
    return pa.attr("Table").attr("from_batches")(batches, reader.attr("schema"));
}

namespace {

// The whole blocks a frame's description names: each a set of column
// positions, with every position in at most one block; the rest go column
// by column.
class WholeBlocks {
public:
    // rest_of_ is sized to all columns although just its first per_column_.size() entries are
    // filled in; assemble relies on that size as the frame's column count. A series has no blocks
    // and returns early with the one column c0.
    WholeBlocks(const py::dict &meta, const std::string &kind, std::size_t ncols) : rest_of_(ncols) {
        if (kind != "frame") {
            if (meta.contains("blocks")) malformed("blocks");
            per_column_.append(column_name(0));
            return;
        }
        if (!PyList_CheckExact(py::object(meta["blocks"]).ptr())) malformed("blocks");
        std::vector<bool> taken(ncols, false);
        for (py::handle spec_obj : py::list(meta["blocks"])) {
            if (!PyDict_CheckExact(spec_obj.ptr())) malformed("blocks");
            py::dict spec = py::reinterpret_borrow<py::dict>(spec_obj);
            py::list columns = spec["columns"], nan = spec["nan"];
            std::string order = py::str(spec["order"]).cast<std::string>();
            if (py::len(columns) < 2 || (order != "C" && order != "F")) malformed("blocks");
            std::vector<std::size_t> at;
            for (py::handle c : columns) {
                long long i = int_of(c).cast<long long>();
                // The range is tested before taken[i] is read, which would otherwise index past
                // the vector. Because `taken` spans all blocks, a position repeated within a block
                // or between two is refused.
                if (i < 0 || static_cast<std::size_t>(i) >= ncols || taken[i]) malformed("blocks");
                taken[i] = true;
                at.push_back(static_cast<std::size_t>(i));
            }
            std::vector<std::size_t> nan_at;
            for (py::handle j : nan) {
                long long i = int_of(j).cast<long long>();
                // Compared with the block's own column count, since these numbers are rows of the
                // block.
                if (i < 0 || static_cast<std::size_t>(i) >= at.size()) malformed("missing values");
                nan_at.push_back(static_cast<std::size_t>(i));
            }
            blocks_.push_back({std::move(at), std::move(nan_at), order == "C"});
            names_.append(block_name(blocks_.size() - 1));
        }
        for (std::size_t i = 0; i < ncols; ++i)
            if (!taken[i]) {
                // Has to run before the append, while the size is still this column's place among
                // the rest. With four columns and a block over 0 and 2, rest_of_ starts 1, 3 and
                // per_column_ is c1, c3.
                rest_of_[per_column_.size()] = i;
                per_column_.append(column_name(i));
            }
    }
    std::size_t count() const { return blocks_.size(); }
    const py::list &per_column() const { return per_column_; }
    const py::list &names() const { return names_; }

    // The frame of the columns that came one by one, with the whole blocks
    // added: every block built over the stream's values, each in its place.
    py::object assemble(py::handle table, py::handle rest) const {
        py::object make_block = import_attr("pandas.core.internals.api", "make_block");
        py::object numpy = py::module_::import("numpy");
        std::size_t rows = table.attr("num_rows").cast<std::size_t>();
        py::list blocks;
        // In the partial frame the columns are numbered from 0 without gaps, so their blocks need
        // new places. Where rest_of_ starts 1, 3, a block at location 1 there moves to column 3.
        for (py::handle block : rest.attr("_mgr").attr("blocks")) {
            py::list places;
            for (py::handle loc : block.attr("mgr_locs").attr("as_array").attr("tolist")())
                places.append(rest_of_[loc.cast<std::size_t>()]);
            blocks.append(make_block(block.attr("values"), py::arg("placement") = places, py::arg("ndim") = 2));
        }
        for (std::size_t k = 0; k < blocks_.size(); ++k) {
            const Block &b = blocks_[k];
            py::object field = table.attr("column")(block_name(k)).attr("combine_chunks")();
            py::object type = field.attr("type");
            if (!truthy(import_attr("pyarrow.types", "is_fixed_size_list")(type)) ||
                type.attr("list_size").cast<std::size_t>() != b.columns.size() || field.attr("null_count").cast<long long>() != 0)
                malformed("block type");
            // The checks above make the reshape valid: flattening leaves out the items of a null
            // list, so with no null lists and the right list size there are exactly rows times
            // columns values.
            py::object child = field.attr("flatten")();
            py::object value_type = child.attr("type");
            bool texts = truthy(import_attr("pyarrow.types", "is_large_string")(value_type));
            if (!is_block_value_type(value_type) || (!texts && child.attr("null_count").cast<long long>() != 0) ||
                (!texts && !b.nan.empty()))
                malformed("block type");
            // Undoes the encoder's flattening: 1, 4, 2, 5, 3, 6 with three rows and two columns
            // becomes [[1, 2, 3], [4, 5, 6]]. Zero copy cannot be required, because texts and
            // bit-packed booleans have to be converted.
            py::object values = child.attr("to_numpy")(py::arg("zero_copy_only") = false)
                                    .attr("reshape")(rows, b.columns.size())
                                    .attr("T");
            if (b.c_order) values = numpy.attr("ascontiguousarray")(values);
            // Row j is a view, so the change lands in the block itself. The list is empty for
            // anything but texts, as checked above.
            for (std::size_t j : b.nan) put_nan_back(values[py::int_(j)]);
            py::list places;
            for (std::size_t i : b.columns) places.append(i);
            blocks.append(make_block(values, py::arg("placement") = places, py::arg("ndim") = 2));
        }
        py::list item_names;
        // Covers all positions, not just the rest, since the manager needs a label for each column
        // it holds. These are placeholders that decode_frame replaces with the real labels.
        for (std::size_t i = 0; i < rest_of_.size(); ++i) item_names.append(column_name(i));
        py::object items = index_type()(item_names, py::arg("dtype") = "object");
        py::object manager = import_attr("pandas.core.internals", "BlockManager")(
            py::tuple(blocks), py::list(py::make_tuple(items, rest.attr("index"))));
        return data_frame().attr("_from_mgr")(manager, manager.attr("axes"));
    }

private:
    struct Block {
        // columns[j] is the frame position of the block's row j; nan holds such rows j, not frame
        // positions.
        std::vector<std::size_t> columns, nan;
        bool c_order;
    };
    std::vector<Block> blocks_;
    std::vector<std::size_t> rest_of_;  // a column's position among those that came one by one -> its place
    py::list per_column_, names_;
};

}  // namespace

py::object decode_frame(const std::string &meta_text, py::handle arrow, bool consolidate) {
    py::object meta_obj = json_loads()(py::str(meta_text));
    if (!PyDict_CheckExact(meta_obj.ptr())) malformed("description");
    py::dict meta = py::reinterpret_borrow<py::dict>(meta_obj);
    std::string kind = py::str(meta["kind"]).cast<std::string>();
    if (kind != "frame" && kind != "series") malformed("kind");
    py::object columns = kind == "frame" ? index_of_spec(meta["columns"]) : py::object(py::none());
    std::size_t ncols = kind == "frame" ? py::len(columns) : 1;

    // Importing it registers these types with Arrow, so it must precede reading the stream: an
    // unregistered extension type is read as its plain storage.
    py::module_::import("pandas.core.arrays.arrow.extension_types");  // period and interval types
    std::uint64_t length = py::len(arrow);
    // The cap is 16 MiB plus the stream's own length, so a 1 MiB stream may take 17 MiB.
    py::object table = read_table(arrow, (16ull << 20) + length);
    // Full validation looks at the data and not just the layout, for example text offsets and
    // dictionary indices, so it runs before anything follows them.
    table.attr("validate")(py::arg("full") = true);
    WholeBlocks whole(meta, kind, ncols);
    // Runs before to_pandas, which rebuilds dtypes and the index from the metadata checked here.
    std::size_t levels = check_schema(table.attr("schema"), whole.per_column(), whole.count());

    // One block per column, each a view of the mapped stream (no copy), or
    // the blocks pandas' own readers make (what is stored is then the same);
    // then the whole blocks put in their places.
    py::object frame = table.attr("drop_columns")(whole.names()).attr("to_pandas")(py::arg("split_blocks") = !consolidate);
    if (whole.count() > 0) frame = whole.assemble(table, frame);
    py::dict nan_columns = meta["nan_columns"];
    for (auto item : nan_columns) {
        std::size_t at = position_of(py::str(item.first).cast<std::string>(), ncols);
        // Gives the array the manager holds, so the change made below shows in the frame. A column
        // that is not an object ndarray cannot hold a marked missing value and is refused.
        py::object values = frame.attr("_mgr").attr("iget_values")(at);
        if (!is_instance(values, import_attr("numpy", "ndarray")) || !is_object(values)) malformed("missing values");
        put_nan_back(values);
    }

    py::object index = frame.attr("index");
    if (meta.contains("index_nan") && truthy(meta["index_nan"])) {
        // A MultiIndex also reports the dtype object, so the number of levels is what keeps it out
        // here.
        if (!is_object(index) || levels != 1) malformed("missing values");
        // An index shares its values and is meant to be immutable, so the change is made in a copy
        // and a new index is built from it.
        py::object values = index.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
        values[import_attr("pandas", "isna")(values)] = import_attr("numpy", "nan");
        index = index_type()(values, py::arg("dtype") = "object", py::arg("tupleize_cols") = false);
    }
    if (meta.contains("index_freq")) {
        py::object kind_of_index = py::type::of(index);
        if (!kind_of_index.is(import_attr("pandas", "DatetimeIndex")) &&
            !kind_of_index.is(import_attr("pandas", "TimedeltaIndex")))
            malformed("frequency");
        // Given a frequency, pandas checks it against the values and raises when they do not
        // follow it, so a wrong one is not simply attached.
        index = kind_of_index(index, py::arg("freq") = py::str(meta["index_freq"]));
    }
    py::list names;
    for (py::handle name : py::list(meta["index_names"])) names.append(untyped(name));
    if (py::len(names) != py::len(index.attr("names"))) malformed("index names");
    // Names go on after the steps above, because those may have replaced the index. The count is
    // compared first, as a MultiIndex needs one name per level.
    index = index.attr("set_names")(names);
    frame = frame.attr("set_axis")(index, py::arg("axis") = 0, py::arg("copy") = false);

    if (kind == "series") {
        // Takes the single column c0 out as a series, which then gets its real name in place of
        // c0.
        py::object series = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        series.attr("name") = untyped(meta["name"]);
        return series;
    }
    // The labels return last, since the steps above address columns by position or stream name.
    // Their number fits: ncols was taken from this same index.
    return frame.attr("set_axis")(columns, py::arg("axis") = 1, py::arg("copy") = false);
}

}  // namespace vonta::loader
