// vonta_shared.types._log: Log, an ordered collection of log entries, with
// the queries that read the database log and its console/notebook forms.
#include "common.hpp"
#include "log_rows.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"
#include "vonta_shared/shared_session.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using namespace vonta::types;

// Builds Log, a list subclass whose methods are C++ closures, when the module is first imported.
// The static methods `tail` and `get` both go through `query`, which turns database rows into a
// new Log. The text, table and dataframe forms then work on the entries already in that list and
// do not query again. `show` chooses between dataframe and table by environment, and the IPython
// and rich hooks lead back to `show` and `_log_table`. The closures share one Module handle and
// find the classes through it at call time.
constexpr const char *module_name = "vonta_shared.types._log";
// Becomes Log.MAX_RECORDS, the limit used when the caller gives none. It is not a ceiling:
// max_records=500 asks the database for up to 500 rows.
constexpr int max_records = 200;

// Looks the classes up on the module at each call instead of storing them, because Log does not
// exist yet when its own methods are created.
struct Module {
    py::object m;
    py::object entry_type() const { return m.attr("LogEntry"); }
    py::object level_type() const { return m.attr("LogLevel"); }
    py::object log_type() const { return m.attr("Log"); }
};


// The entries of the selection, ordered by date-time ascending; `newest`
// keeps the last `limit` of them instead of the first.
py::object query(const Module &mod, py::object vonta_id, py::object limit, py::object for_display, bool newest) {
    py::object session = import_attr("vonta_shared", "db").attr("session");
    py::object id_filter = truthy(vonta_id) ? vonta_id : py::none();
    py::object display_filter = PyBool_Check(for_display.ptr()) ? for_display : py::none();
    py::object rows_limit = truthy(limit) ? limit : py::object(mod.log_type().attr("MAX_RECORDS"));
    py::list rows = vonta::with_session(
        session, [&]() -> py::object { return read_log(session, id_filter, display_filter, rows_limit, newest); });
    return mod.log_type()(rows);
}

py::str level_name(const Module &mod, py::handle entry) {
    return format_plain(level_label(mod.level_type(), entry.attr("log_level")));
}

// Writes one "date | level | text" line per entry, each ending in a newline; an empty log gives an
// empty string. The Vonta ID appears in the table form but not here.
py::object log_text(const Module &mod, py::object self) {
    std::string text;
    for (auto entry : self)
        text += format_plain(entry.attr("datetime")).cast<std::string>() + " | " +
                level_name(mod, entry).cast<std::string>() + " | " +
                format_plain(entry.attr("text")).cast<std::string>() + "\n";
    return py::str(text);
}

py::object log_table(const Module &mod, py::object self) {
    py::object table = import_attr("rich.table", "Table")("title"_a = "Log", "expand"_a = true);
    for (const char *header : {"Date", "Vonta ID", "Level", "Entry"}) table.attr("add_column")(header);
    // Cells are matched to columns by position, so their order must follow the header list above.
    for (auto entry : self)
        table.attr("add_row")(plain_text(py::str(entry.attr("datetime"))), plain_text(entry.attr("vonta_id")),
                              plain_text(level_name(mod, entry)), plain_text(entry.attr("text")));
    return table;
}

// Column names come from the keys of each entry's to_dict(), so an empty log yields a frame
// without columns.
py::object to_dataframe(py::object self) {
    py::list rows;
    for (auto entry : self) rows.append(entry.attr("to_dict")());
    return import_attr("pandas", "DataFrame")(rows);
}

void show(py::object self) {
    py::object ui = import_attr("vonta_shared", "ui");
    if (truthy(ui.attr("is_in_ipynb"))) {
        py::list styles;
        styles.append(py::dict("selector"_a = "table", "props"_a = "width:100%;"));
        styles.append(py::dict("selector"_a = "thead", "props"_a = "text-align:left;"));
        // Log texts are shown as written, never as live HTML.
        py::object view =
            self.attr("to_dataframe")().attr("style").attr("format")("escape"_a = "html").attr("set_table_styles")(styles);
        import_attr("IPython.display", "display")(view);
        return;
    }
    import_attr("rich.console", "Console")().attr("print")(self.attr("_log_table")());
}

void define_methods(native::Class &cls, const Module &mod) {
    py::object opt_str = optional(builtin("str"));
    py::object opt_int = optional(builtin("int"));
    py::object opt_bool = optional(builtin("bool"));
    py::object str_type = builtin("str");
    py::object table_type = import_attr("rich.table", "Table");
    py::object frame_type = import_attr("pandas", "DataFrame");
    py::object log_ref = py::str("Log");
    cls.def("__str__", {param("self")}, str_type, [mod](Args &a) { return log_text(mod, a[0]); })
        .def("show", {param("self")}, py::none(),
             native::procedure([](Args &a) { show(a[0]); }))
        .def("_log_table", {param("self")}, table_type, [mod](Args &a) { return log_table(mod, a[0]); })
        .def("__rich__", {param("self")}, table_type, [](Args &a) -> py::object { return a[0].attr("_log_table")(); })
        .def("_ipython_display_", {param("self")}, py::none(),
             native::procedure([](Args &a) { a[0].attr("show")(); }),
             "Display guidance for IPython.")
        .def("to_dataframe", {param("self")}, frame_type, [](Args &a) { return to_dataframe(a[0]); },
             "The object's `LogEntry` collection converted to a dataframe.")
        // The newest entries, oldest first: a tail shows what was logged last.
        .def_static("tail", {param("max_records", opt_int, py::none())}, log_ref,
                    [mod](Args &a) { return query(mod, py::none(), a[0], py::none(), true); },
                    "An unfiltered real-time tail of the current global log.")
        .def_static("get",
                    {param("vonta_id", opt_str, py::none()), param("max_records", opt_int, py::none()),
                     param("for_display", opt_bool, py::none())},
                    log_ref, [mod](Args &a) { return query(mod, a[0], a[1], a[2], false); },
                    "A filtered, real-time, `Log` collection of `LogEntry`\n        records.");
}

void body(py::module_ &m) {
    py::object entry_type = import_attr("vonta_shared.types._log_entry", "LogEntry");
    m.attr("LogEntry") = entry_type;
    m.attr("LogLevel") = import_attr("vonta_shared.types._log_level", "LogLevel");
    Module mod{m};

    native::Class cls(
        {"Log", "", module_name, "A Collection of `LogEntry` Records", {import_attr("typing", "List")[entry_type]}});
    cls.field("MAX_RECORDS", py::int_(max_records));
    define_methods(cls, mod);
    m.attr("Log") = cls.build();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
