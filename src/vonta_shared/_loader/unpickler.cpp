// A pickle stream can call any importable callable while it loads. Files
// uploaded over HTTP may come from any web page the user visits (a multipart
// POST needs no preflight), so they are loaded with an unpickler that resolves
// an explicit list of names and nothing else: the classes and reconstruction
// functions pandas and numpy use for frames and series of the common dtypes.
// Names are matched whole, module and dotted name both, so an attribute path
// below an allowed name (e.g. "DataFrame.__init__") is refused too.
#include "unpickler.hpp"

#include "arrays.hpp"

#include "native/native.hpp"
#include "vonta_shared/_api/routes.hpp"

#include <set>
#include <string>
#include <utility>

namespace vonta::loader {
namespace py = pybind11;
using namespace vonta::api;

namespace {

using Name = std::pair<std::string, std::string>;

const std::set<Name> &allowed_names() {
    static const std::set<Name> names = [] {
        std::set<Name> s;
        auto add = [&s](const char *module, std::initializer_list<const char *> list) {
            for (const char *n : list) s.emplace(module, n);
        };
        add("builtins", {"slice", "bytearray", "complex", "set", "frozenset", "object"});
        add("datetime", {"date", "time", "datetime", "timedelta", "timezone"});
        add("decimal", {"Decimal"});
        add("numpy", {"ndarray", "dtype"});
        add("numpy.core.multiarray", {"_reconstruct", "scalar"});
        add("numpy.core.numeric", {"_frombuffer"});
        add("pytz", {"_p", "_UTC"});
        add("pandas.core.frame", {"DataFrame"});
        add("pandas.core.series", {"Series"});
        add("pandas.core.internals.managers", {"BlockManager", "SingleBlockManager"});
        add("pandas._libs.internals", {"_unpickle_block"});
        add("pandas._libs.arrays", {"__pyx_unpickle_NDArrayBacked"});
        add("pandas._libs.missing", {"NA"});
        add("pandas._libs.interval", {"Interval", "__pyx_unpickle_IntervalMixin"});
        add("pandas._libs.tslibs.nattype", {"__nat_unpickle"});
        add("pandas._libs.tslibs.timestamps", {"_unpickle_timestamp"});
        add("pandas._libs.tslibs.timedeltas", {"_timedelta_unpickle"});
        add("pandas._libs.tslibs.offsets",
            {"DateOffset", "Day", "Hour", "Minute", "Second", "Milli", "Micro", "Nano", "BusinessDay",
             "BusinessHour", "CustomBusinessDay", "Week", "WeekOfMonth", "LastWeekOfMonth", "MonthEnd",
             "MonthBegin", "BusinessMonthEnd", "BusinessMonthBegin", "SemiMonthEnd", "SemiMonthBegin",
             "QuarterEnd", "QuarterBegin", "BQuarterEnd", "BQuarterBegin", "YearEnd", "YearBegin", "BYearEnd",
             "BYearBegin", "Easter", "FY5253", "FY5253Quarter"});
        add("pandas.core.indexes.base", {"Index", "_new_Index"});
        add("pandas.core.indexes.range", {"RangeIndex"});
        add("pandas.core.indexes.multi", {"MultiIndex"});
        add("pandas.core.indexes.category", {"CategoricalIndex"});
        add("pandas.core.indexes.datetimes", {"DatetimeIndex", "_new_DatetimeIndex"});
        add("pandas.core.indexes.timedeltas", {"TimedeltaIndex"});
        add("pandas.core.indexes.period", {"PeriodIndex"});
        add("pandas.core.indexes.interval", {"IntervalIndex", "_new_IntervalIndex"});
        add("pandas.core.arrays.categorical", {"Categorical"});
        add("pandas.core.arrays.datetimes", {"DatetimeArray"});
        add("pandas.core.arrays.timedeltas", {"TimedeltaArray"});
        add("pandas.core.arrays.period", {"PeriodArray"});
        add("pandas.core.arrays.interval", {"IntervalArray"});
        add("pandas.core.arrays.boolean", {"BooleanArray", "BooleanDtype"});
        add("pandas.core.arrays.integer",
            {"IntegerArray", "Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype", "UInt16Dtype",
             "UInt32Dtype", "UInt64Dtype"});
        add("pandas.core.arrays.floating", {"FloatingArray", "Float32Dtype", "Float64Dtype"});
        add("pandas.core.arrays.string_", {"StringArray", "StringDtype"});
        add("pandas.core.dtypes.dtypes",
            {"CategoricalDtype", "DatetimeTZDtype", "PeriodDtype", "IntervalDtype"});
        return s;
    }();
    return names;
}

// The name the stream asked for and was refused, while load() unwinds; the
// refusal then reaches the uploader under its own message.
thread_local std::string refused_name;

std::string refusal_message(const std::string &what) {
    return "Pickle file refers to " + what +
           ", which is not allowed in uploaded data. Only pandas DataFrames and Series of common dtypes can be "
           "uploaded as pickle.";
}

// Pickle protocols 0 to 2 have no opcode for byte strings: they write
// _codecs.encode(text, "latin1"), text holding one character per byte. That
// one use is served; any other encoding, argument or keyword is refused.
py::object latin1_encode() {
    native::FunctionInfo info{"encode", "", "_codecs", "Byte strings of old pickle protocols.",
                              {native::posonly("text"), native::posonly("encoding")}};
    return native::function(std::move(info), [](native::Args &a) -> py::object {
        py::object text = a["text"], encoding = a["encoding"];
        if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(encoding.ptr()) ||
            (encoding.cast<std::string>() != "latin1" && encoding.cast<std::string>() != "latin-1"))
            raise_value_error("_codecs.encode is only allowed for latin-1 byte strings");
        return text.attr("encode")("latin-1");
    });
}

// Protocols 0 to 2 write Python 2 names (__builtin__.set, copy_reg...); the
// unpickler maps them as the standard one does before they are checked.
Name python3_name(py::handle module, py::handle name) {
    PYBIND11_CONSTINIT static vonta::CachedAttr names{"_compat_pickle", "NAME_MAPPING"};
    PYBIND11_CONSTINIT static vonta::CachedAttr modules{"_compat_pickle", "IMPORT_MAPPING"};
    py::tuple pair = py::make_tuple(module, name);
    if (names().contains(pair)) {
        py::tuple mapped = names()[pair];
        return {mapped[0].cast<std::string>(), mapped[1].cast<std::string>()};
    }
    if (modules().contains(module)) return {py::str(modules()[module]).cast<std::string>(), name.cast<std::string>()};
    return {module.cast<std::string>(), name.cast<std::string>()};
}

// Protocols 0 and 1 rebuild frames and series through
// copyreg._reconstructor(cls, object, None) (an empty instance that the
// stream's state then fills). Only that form is served: another base would
// call its constructor with the stream's arguments.
py::object plain_reconstructor() {
    native::FunctionInfo info{"_reconstructor", "", "copyreg", "Empty instances for old pickle protocols.",
                              {native::posonly("cls"), native::posonly("base"), native::posonly("state")}};
    return native::function(std::move(info), [](native::Args &a) -> py::object {
        py::object cls = a["cls"];
        if (!a["base"].is(vonta::builtin("object")) || !a["state"].is_none() || !PyType_Check(cls.ptr()))
            raise_value_error("copyreg._reconstructor is only allowed for plain instances");
        return vonta::import_attr("copyreg", "_reconstructor")(cls, a["base"], a["state"]);
    });
}

void def_find_class(native::Class &cls) {
    cls.def(
        "find_class", {native::param("self"), native::param("module"), native::param("name")}, {},
        [](native::Args &a) -> py::object {
            py::object module = a["module"], name = a["name"];
            bool text = PyUnicode_CheckExact(module.ptr()) && PyUnicode_CheckExact(name.ptr());
            Name full = text ? python3_name(module, name) : Name{};
            if (full == Name{"_codecs", "encode"}) return latin1_encode();
            if (full == Name{"copyreg", "_reconstructor"}) return plain_reconstructor();
            // Arrays built from the stream's buffers are checked as they are built.
            if (full == Name{"numpy", "ndarray"}) return checked_ndarray();
            if (full == Name{"numpy.core.numeric", "_frombuffer"}) return checked_frombuffer();
            if (full == Name{"numpy.core.multiarray", "_reconstruct"}) return checked_reconstruct();
            bool ok = text && allowed_names().count(full) != 0;
            if (!ok) {
                refused_name = py::str(module).cast<std::string>() + "." + py::str(name).cast<std::string>();
                raise_value_error(refusal_message(refused_name));
            }
            return import_attr("pickle", "Unpickler").attr("find_class")(a["self"], module, name);
        },
        "Resolve a global of the stream, if it is one frames and series need.");
}

}  // namespace

py::object frame_unpickler_class() {
    PYBIND11_CONSTINIT static Cached cls;
    return cls.get([] {
        native::Class unpickler({"_FrameUnpickler", "", "vonta_shared._api._data",
                                 "Unpickler for uploaded frames and series: resolves only allowed names.",
                                 {import_attr("pickle", "Unpickler")}});
        def_find_class(unpickler);
        return unpickler.build();
    });
}

py::object load_frame_pickle(py::handle file) {
    py::object unpickler = frame_unpickler_class()(file);
    refused_name.clear();
    try {
        return unpickler.attr("load")();
    } catch (py::error_already_set &e) {
        if (!refused_name.empty()) raise_value_error(refusal_message(std::exchange(refused_name, {})));
        // A damaged or truncated stream, or one using pickle features beyond
        // plain data, is bad input, not a server fault.
        if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
        raise_value_error("Pickle file could not be read: " + py::str(e.value()).cast<std::string>());
    }
}

}  // namespace vonta::loader
