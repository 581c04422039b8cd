// The summary of every typed record (one display text per field, then its
// log rows) and its text, console and notebook forms.
#include "record.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using namespace vonta::types;
using vonta::types::record::Module;

py::object none() { return py::none(); }

// The slice `[:stop]`: the null start and step count as None. PySlice_New returns a new reference,
// so it is stolen; borrowing it would leak one slice per call.
py::object slice_to(py::handle stop) {
    PyObject *s = PySlice_New(nullptr, stop.ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Python's `a + b` as a new object, with neither operand changed. A null result means that Python
// has an error set, which must be thrown before the pointer is wrapped.
py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The sibling package's record types, imported afresh at each summary. Its
// absence is the interpreter's own error, kept as such (its type and `name`,
// so callers' except clauses still work), with what needs the package said
// after the standard text: it is no dependency of this one.
std::vector<py::object> sibling_types(std::initializer_list<const char *> names) {
    try {
        return from_import("vontaro.types", names);
    } catch (py::error_already_set &e) {
        // A name missing from an installed package raises plain ImportError, the parent class, and
        // so passes through here unchanged.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = attr_or_none(e.value(), "name");
        // `name` tells which module was absent. If vontaro is there but a module it imports is
        // not, `name` is that other module, and the added text would point to the wrong package.
        if (!py::str("vontaro").equal(missing) && !py::str("vontaro.types").equal(missing)) throw;
        std::string text = py::str(e.value()).cast<std::string>() +
                           ": record summaries and displays (summary, show, str and print of a record, a record "
                           "shown in a notebook) need the sibling package vontaro.types, which is not installed "
                           "with this package";
        raise(builtin("ModuleNotFoundError")(text, "name"_a = missing));
    }
}

// Filled by position in summary(), so the order of these members must match the order of the names
// requested there.
struct Sibling {
    py::object dataset, disparity, features, hyperparameters, model;
};

// The display text of one field value; None when the field gives no row.
py::object display_text(const Module &mod, const Sibling &sib, py::handle self, py::object value) {
    // The first test that matches decides the text, so the order matters: a value that fits
    // several of them gets the earliest one.
    PYBIND11_CONSTINIT static Cached number_types_cache;
    const py::object &number_types =
        number_types_cache.get([] { return py::object(py::make_tuple(builtin("int"), builtin("float"))); });
    if (value.is_none()) return none();
    // bool is a subclass of int, so True and False are handled here too.
    if (is_instance(value, number_types)) return format_plain(value);
    if (is_instance(value, builtin("str"))) return mod.ui().attr("clean_string")(value);
    if (is_instance(value, import_attr("datetime", "datetime"))) return py::str(value);
    if (is_instance(value, sib.dataset)) {
        // A dataset without a frame shows just "Empty", even if it has predictions.
        if (value.attr("frame").is_none()) return py::str("Empty");
        py::str text = py::str(format_plain(value.attr("id")).cast<std::string>() + " " +
                               format_plain(value.attr("framework_type")).cast<std::string>());
        if (!value.attr("predictions").is_none()) return add(text, py::str(" with predictions"));
        return text;
    }
    // With title "Churn", id 7 and model type "tree" the text is "Model: Churn 7 (tree)". A
    // missing title counts as an empty text, so id and type still show.
    if (is_instance(value, sib.model)) {
        py::object title = value.attr("title");
        std::string shown = truthy(title) ? format_plain(title).cast<std::string>() : "";
        return py::str("Model: " + shown + " " + format_plain(value.attr("id")).cast<std::string>() + " (" +
                       format_plain(value.attr("model_type")).cast<std::string>() + ")");
    }
    // The count is the length of what training() returns: 12 items give "12 - See `.features` for
    // detail."
    if (is_instance(value, sib.features))
        return py::str(std::to_string(py::len(value.attr("training")())) + " - See `.features` for detail.");
    if (is_instance(value, sib.hyperparameters))
        return py::str(format_plain(value.attr("short_summary")()).cast<std::string>() +
                       " - See `.hyperparameters` for detail.");
    if (is_instance(value, sib.disparity)) return py::str("See `.disparity` for detail.");
    // Columns come before rows, the reverse of pandas' own `shape`: a frame of 100 rows and 3
    // columns shows as "(3x100)".
    if (is_instance(value, import_attr("pandas", "DataFrame")))
        return py::str("pandas DataFrame (" + std::to_string(py::len(value.attr("columns"))) + "x" +
                       std::to_string(py::len(value.attr("index"))) + ")");
    // str() of a nested record runs its __str__ and so builds its whole summary, log rows
    // included. A sibling type that is also a record was caught above and keeps its short text.
    if (is_instance(value, mod.record_type())) return py::str(value);
    // An empty list passes as a string list and joins to "", which summary() then drops. A tuple
    // of strings fails the test and shows as "(not displayed)".
    if (truthy(self.attr("_is_string_list")(value))) return py::str(", ").attr("join")(value);
    return py::str("(not displayed)");
}

// Collects the rows in a dict, field name to text, in the order of summary_fields(), with the log
// rows after them. The methods are looked up on `self`, so a record class that redefines one of
// them changes the summary.
py::object summary(const Module &mod, py::object self, py::object include_log_summary) {
    auto types = sibling_types({"Dataset", "Disparity", "Features", "Hyperparameters", "Model"});
    Sibling sib{types[0], types[1], types[2], types[3], types[4]};
    py::dict rows;
    for (auto item : self.attr("summary_fields")().attr("items")()) {
        py::object name = item[py::int_(0)];
        if (name.attr("startswith")("_").cast<bool>()) continue;
        // A field that the record lacks reads as None and gives no row, just like a field set to
        // None. Empty texts are left out as well.
        py::object text = display_text(mod, sib, self, attr_or_none(self, name));
        if (!text.is_none() && py::len(text) > 0) rows[name] = text;
    }
    // The log rows are added to `rows` in place, so the returned dict is not needed. An override
    // of `_append_log_items` must also change the dict it is given.
    if (truthy(include_log_summary)) self.attr("_append_log_items")(rows);
    py::list pairs(rows.attr("items")());
    // Always the two columns 0 and 1, also when there is no row at all.
    return import_attr("pandas", "DataFrame")(pairs, "columns"_a = import_attr("pandas", "RangeIndex")(2));
}

// Adds one row per displayable log entry of this record to `rows` and returns that same dict.
// Without a usable id (missing, None, 0 or "") there is nothing to select by, and `rows` comes
// back untouched before the Log type is even imported.
py::object append_log_items(const Module &mod, py::object self, py::object rows) {
    py::object id = attr_or_none(self, py::str("id"));
    if (id.is_none() || !truthy(id)) return rows;
    py::object log_type = sibling_types({"Log"})[0];
    py::object entries = log_type.attr("get")("vonta_id"_a = id, "for_display"_a = true);
    py::object level_type = mod.level_type();
    std::size_t number = 0;
    for (auto entry : entries) {
        // The number runs on across all levels, which keeps the keys distinct; without it, a
        // second entry of the same level would overwrite the first. Entries labelled INFO, ERROR,
        // INFO become "info (1)", "error (2)", "info (3)".
        ++number;
        // Python mangles private names only in code compiled inside a class body, so a lookup from
        // C++ has to spell out the `_VontaType` prefix.
        py::object text = self.attr("_VontaType__truncation_warn")(entry.attr("text"), entry.attr("id"));
        py::str level = format_plain(level_label(level_type, entry.attr("log_level"))).attr("lower")();
        rows[add(level, py::str(" (" + std::to_string(number) + ")"))] = text;
    }
    return rows;
}

// Keeps a text of up to `limit` characters whole, the limit itself included. With the default of
// 255, a text of 300 characters and log id 7 becomes its first 255 characters followed by "...
// [See .log(), ID: 7.]", so the result is longer than the limit.
py::object truncation_warn(py::object text, py::object log_id, py::object limit) {
    py::int_ length(py::len(text));
    if (truthy(length.attr("__le__")(limit))) return text;
    return add(add(text[slice_to(limit)], py::str("... [See .log(), ID: ")), add(format_plain(log_id), py::str(".]")));
}

// Splits the class name at its capitals: a class LogEntry is titled "Log Entry".
py::object object_title(py::object self) {
    return import_attr("stringcase", "titlecase")(py::type::of(self).attr("__name__"));
}

// The styles rely on the column labels 0 and 1 that summary() fixes: key 1 left-aligns the text
// column. `overwrite` is false so that the second set of styles adds to the first instead of
// replacing it. The `th` rule hides the column headings, while the row index is hidden separately.
py::object summary_styled(py::object self) {
    py::object frame = self.attr("summary")();
    py::list left;
    left.append(py::dict("selector"_a = "", "props"_a = py::make_tuple(py::make_tuple("text-align", "left"))));
    py::dict by_column;
    by_column[py::int_(1)] = left;
    py::list hidden_header;
    hidden_header.append(py::dict(
        "selector"_a = "th", "props"_a = py::make_tuple(py::make_tuple("display", "none"), py::make_tuple("hidden", "true"))));
    // Texts are shown as written: a field or log text holding HTML must not
    // become live markup in the notebook.
    return frame.attr("style")
        .attr("format")("escape"_a = "html")
        .attr("set_table_styles")(by_column, "overwrite"_a = false)
        .attr("set_table_styles")(hidden_header, "overwrite"_a = false)
        .attr("hide")("axis"_a = "index")
        .attr("set_caption")(self.attr("_VontaType__object_title")());
}

// The console form of the same two-column frame. Without its index, each row tuple holds the field
// name at 0 and the text at 1.
py::object rich_table(py::object self) {
    py::object table = import_attr("rich.table", "Table")("title"_a = self.attr("_VontaType__object_title")(),
                                                         "show_header"_a = false, "expand"_a = true);
    py::object frame = self.attr("summary")();
    for (auto row : frame.attr("itertuples")("index"_a = false))
        table.attr("add_row")(plain_text(py::str(row[py::int_(0)])), plain_text(py::str(row[py::int_(1)])));
    return table;
}

// In a notebook the styled frame is displayed. Elsewhere rich prints the record itself, which
// leads back here through `__rich__` to rich_table().
void show(const Module &mod, py::object self) {
    if (truthy(mod.ui().attr("is_in_ipynb"))) {
        import_attr("IPython.display", "display")(self.attr("summary_styled")());
        return;
    }
    import_attr("rich.console", "Console")().attr("print")(self);
}

}  // namespace

namespace vonta::types::record {

// The lambdas live as long as the class, so they capture `mod` by value; a reference would dangle
// once this call's argument is gone. `_ipython_display_` hands IPython the styled frame and not
// the record, since displaying the record would call the same hook again.
void define_summary_methods(native::Class &cls, const Module &mod) {
    cls.def("__str__", {param("self")}, ann("str"),
            [](Args &a) -> py::object { return py::str(a[0].attr("summary")()); })
        .def("show", {param("self")}, ann("None"),
             native::procedure([mod](Args &a) { show(mod, a[0]); }),
             "Display the record in a context-aware manner.")
        .def("summary_styled", {param("self")}, ann("Styler"), [](Args &a) { return summary_styled(a[0]); })
        .def("_ipython_display_", {param("self")}, ann("None"),
             native::procedure(
                 [](Args &a) { import_attr("IPython.display", "display")(a[0].attr("summary_styled")()); }))
        .def("__rich__", {param("self")}, ann("Table"), [](Args &a) { return rich_table(a[0]); })
        .def("summary_fields", {param("self")}, ann("Dict[str, attr.Attribute]"),
             [](Args &a) -> py::object {
                 // The metadata key that marks a hidden field is read from the record. A field
                 // without that key, or with a false value under it, is shown, so new fields
                 // appear unless they are marked.
                 py::object hide = a[0].attr("_VNT_HIDE_SUMMARY");
                 py::dict shown;
                 for (auto item : a[0].attr("fields_dict")().attr("items")()) {
                     py::object metadata = item[py::int_(1)].attr("metadata");
                     if (!truthy(metadata.attr("get")(hide, false))) shown[item[py::int_(0)]] = item[py::int_(1)];
                 }
                 return shown;
             })
        .def("summary", {param("self"), param("include_log_summary", ann("bool"), py::bool_(true))},
             ann("pd.DataFrame"), [mod](Args &a) { return summary(mod, a[0], a[1]); })
        .def("_append_log_items", {param("self"), param("summary", ann("dict"))}, ann("dict"),
             [mod](Args &a) { return append_log_items(mod, a[0], a[1]); })
        .def_static("__truncation_warn",
                    {param("text", ann("str")), param("log_id", ann("Optional[str]"), py::none()),
                     param("limit", ann("int"), py::int_(255))},
                    ann("str"), [](Args &a) { return truncation_warn(a[0], a[1], a[2]); })
        .def("__object_title", {param("self")}, ann("str"), [](Args &a) { return object_title(a[0]); })
        .def("_is_string_list", {param("self"), param("obj")}, ann("bool"), [](Args &a) -> py::object {
            // Only lists count, and one element that is not a string rules the whole list out. An
            // empty list has no such element and gives True.
            if (!is_instance(a[1], builtin("list"))) return py::bool_(false);
            for (auto element : a[1])
                if (!is_instance(element, builtin("str"))) return py::bool_(false);
            return py::bool_(true);
        });
}

}  // namespace vonta::types::record
