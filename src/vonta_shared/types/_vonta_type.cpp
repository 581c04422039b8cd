// vonta_shared.types._vonta_type: VontaType, the base of the typed records:
// the six common fields, the column factories every record table is built
// from, persistence through the shared session, exports, summary and display.
#include "common.hpp"
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using vonta::types::builtin;
using vonta::types::format_plain;
using vonta::types::from_import;
using vonta::types::import_attr;
using vonta::types::is_instance;
using vonta::types::truthy;
using vonta::types::plain_text;

constexpr const char *module_name = "vonta_shared.types._vonta_type";

// Annotations of this module stay texts, as deferred annotations would.
py::str ann(const char *text) { return py::str(text); }

py::object none() { return py::none(); }

// getattr(obj, name, None): only a missing attribute counts as None; any
// other error raised by a property reaches the caller.
py::object attr_or_none(py::handle obj, py::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r != nullptr) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object slice_to(py::handle stop) {
    PyObject *s = PySlice_New(nullptr, stop.ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Everything the methods read from the module at call time, as a Python
// module's functions would read its globals.
struct Module {
    py::object m;
    py::object db() const { return m.attr("db"); }
    py::object ui() const { return m.attr("ui"); }
    py::object level_type() const { return m.attr("LogLevel"); }
    py::object record_type() const { return m.attr("VontaType"); }
};

py::object method(const char *name, std::vector<native::Param> params, py::object returns, native::Body body,
                  std::string doc = {}) {
    return vonta::types::make_function(module_name, std::string("VontaType.") + name, std::move(params),
                                       std::move(returns), std::move(body), std::move(doc));
}

// ---------------------------------------------------------------- columns

py::object id_columns(const Module &mod) {
    py::module_ sa = py::module_::import("sqlalchemy");
    py::list columns;
    columns.append(sa.attr("Column")("id", sa.attr("String")(mod.db().attr("ID_LEN")), "primary_key"_a = true,
                                     "default"_a = mod.m.attr("get_new_id")));
    return columns;
}

py::object common_columns(const Module &mod) {
    py::module_ sa = py::module_::import("sqlalchemy");
    py::object Column = sa.attr("Column"), String = sa.attr("String"), DateTime = sa.attr("DateTime");
    py::object now = sa.attr("func").attr("now");
    py::object getuser = import_attr("getpass", "getuser"), node = import_attr("platform", "node");
    py::object width = mod.db().attr("STR_LEN");
    py::object version = mod.m.attr("__version__");
    py::list columns;
    columns.append(Column("created", DateTime("timezone"_a = true), "default"_a = now()));
    columns.append(Column("updated", DateTime("timezone"_a = true), "default"_a = now(), "onupdate"_a = now()));
    columns.append(Column("__user__", String(width), "default"_a = getuser(), "onupdate"_a = getuser()));
    columns.append(Column("__node__", String(width), "default"_a = node(), "onupdate"_a = node()));
    columns.append(Column("__version__", String(width), "default"_a = version, "onupdate"_a = version));
    return columns;
}

py::list column_names(py::handle columns) {
    py::list names;
    for (auto column : columns) names.append(column.attr("name"));
    return names;
}

// ---------------------------------------------------------------- persistence

py::object save(const Module &mod, py::object self) {
    py::object session = mod.db().attr("session");
    try {
        session.attr("add")(self);
        session.attr("commit")();
    } catch (py::error_already_set &) {
        // A failed flush leaves the shared session unusable until rolled
        // back; every later save, get and log of the process would fail too.
        try {
            session.attr("rollback")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return self;
}

// ---------------------------------------------------------------- exports

py::object to_json(py::object self, py::object indent, py::object path) {
    py::object data = self.attr("to_dict")();
    py::object text = import_attr("json", "dumps")(data, "indent"_a = indent,
                                                    "default"_a = self.attr("_json_serialize_non_default"));
    if (truthy(path)) {
        py::object file = builtin("open")(import_attr("pathlib", "Path")(path), "w");
        native::Finally close([&] { file.attr("close")(); });
        file.attr("write")(text);
    }
    return text;
}

py::object to_dataframe(py::object self) {
    py::dict columns;
    for (auto item : self.attr("to_dict")().attr("items")()) {
        py::list cell;
        cell.append(item[py::int_(1)]);
        columns[item[py::int_(0)]] = cell;
    }
    return import_attr("pandas", "DataFrame")(columns);
}

// The pickle goes to a fresh file beside the target and replaces it only once
// complete, so a failed export leaves the previous file as it was.
void to_pickle(py::object self, py::object path) {
    py::object Path = import_attr("pathlib", "Path");
    if (is_instance(path, builtin("str")))
        path = Path(path);
    else if (!is_instance(path, Path))
        throw py::value_error("`path` must be of type Path or str.");
    py::module_ os = py::module_::import("os");
    // Writing through a symbolic link updates the file it points to.
    py::object target = Path(os.attr("path").attr("realpath")(path));
    std::string token = import_attr("secrets", "token_hex")(8).cast<std::string>();
    py::object temp = target.attr("with_name")("." + target.attr("name").cast<std::string>() + "." + token + ".tmp");
    int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>() |
                os.attr("O_CLOEXEC").cast<int>();
    py::object fd = os.attr("open")(temp, flags, 0666);
    try {
        py::object file = os.attr("fdopen")(fd, "wb");
        {
            native::Finally close([&] { file.attr("close")(); });
            import_attr("dill", "dump")(self, file);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        }
        if (truthy(os.attr("path").attr("exists")(target))) {
            py::object mode = import_attr("stat", "S_IMODE")(os.attr("stat")(target).attr("st_mode"));
            os.attr("chmod")(temp, mode);
        }
        os.attr("replace")(temp, target);
    } catch (py::error_already_set &) {
        try {
            os.attr("unlink")(temp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// ---------------------------------------------------------------- summary

struct Sibling {
    py::object dataset, disparity, features, hyperparameters, model;
};

// The display text of one field value; None when the field gives no row.
py::object display_text(const Module &mod, const Sibling &sib, py::handle self, py::object value) {
    static auto *number_types = new py::object(py::make_tuple(builtin("int"), builtin("float")));
    if (value.is_none()) return none();
    if (is_instance(value, *number_types)) return format_plain(value);
    if (is_instance(value, builtin("str"))) return mod.ui().attr("clean_string")(value);
    if (is_instance(value, import_attr("datetime", "datetime"))) return py::str(value);
    if (is_instance(value, sib.dataset)) {
        if (value.attr("frame").is_none()) return py::str("Empty");
        py::str text = py::str(format_plain(value.attr("id")).cast<std::string>() + " " +
                               format_plain(value.attr("framework_type")).cast<std::string>());
        if (!value.attr("predictions").is_none()) return add(text, py::str(" with predictions"));
        return text;
    }
    if (is_instance(value, sib.model)) {
        py::object title = value.attr("title");
        std::string shown = truthy(title) ? format_plain(title).cast<std::string>() : "";
        return py::str("Model: " + shown + " " + format_plain(value.attr("id")).cast<std::string>() + " (" +
                       format_plain(value.attr("model_type")).cast<std::string>() + ")");
    }
    if (is_instance(value, sib.features))
        return py::str(std::to_string(py::len(value.attr("training")())) + " - See `.features` for detail.");
    if (is_instance(value, sib.hyperparameters))
        return py::str(format_plain(value.attr("short_summary")()).cast<std::string>() +
                       " - See `.hyperparameters` for detail.");
    if (is_instance(value, sib.disparity)) return py::str("See `.disparity` for detail.");
    if (is_instance(value, import_attr("pandas", "DataFrame")))
        return py::str("pandas DataFrame (" + std::to_string(py::len(value.attr("columns"))) + "x" +
                       std::to_string(py::len(value.attr("index"))) + ")");
    if (is_instance(value, mod.record_type())) return py::str(value);
    if (truthy(self.attr("_is_string_list")(value))) return py::str(", ").attr("join")(value);
    return py::str("(not displayed)");
}

py::object summary(const Module &mod, py::object self, py::object include_log_summary) {
    auto types = from_import("vontaro.types", {"Dataset", "Disparity", "Features", "Hyperparameters", "Model"});
    Sibling sib{types[0], types[1], types[2], types[3], types[4]};
    py::dict rows;
    for (auto item : self.attr("summary_fields")().attr("items")()) {
        py::object name = item[py::int_(0)];
        if (name.attr("startswith")("_").cast<bool>()) continue;
        py::object text = display_text(mod, sib, self, attr_or_none(self, name));
        if (!text.is_none() && py::len(text) > 0) rows[name] = text;
    }
    if (truthy(include_log_summary)) self.attr("_append_log_items")(rows);
    py::list pairs(rows.attr("items")());
    // Always the two columns 0 and 1, also when there is no row at all.
    return import_attr("pandas", "DataFrame")(pairs, "columns"_a = import_attr("pandas", "RangeIndex")(2));
}

py::object append_log_items(const Module &mod, py::object self, py::object rows) {
    py::object id = attr_or_none(self, py::str("id"));
    if (id.is_none() || !truthy(id)) return rows;
    py::object log_type = from_import("vontaro.types", {"Log"})[0];
    py::object entries = log_type.attr("get")("vonta_id"_a = id, "for_display"_a = true);
    py::object level_type = mod.level_type();
    std::size_t number = 0;
    for (auto entry : entries) {
        ++number;
        py::object text = self.attr("_VontaType__truncation_warn")(entry.attr("text"), entry.attr("id"));
        py::str level = level_type(entry.attr("log_level")).attr("name").attr("lower")();
        rows[add(level, py::str(" (" + std::to_string(number) + ")"))] = text;
    }
    return rows;
}

py::object truncation_warn(py::object text, py::object log_id, py::object limit) {
    py::int_ length(py::len(text));
    if (truthy(length.attr("__le__")(limit))) return text;
    return add(add(text[slice_to(limit)], py::str("... [See .log(), ID: ")), add(format_plain(log_id), py::str(".]")));
}

py::object object_title(py::object self) {
    return import_attr("stringcase", "titlecase")(py::type::of(self).attr("__name__"));
}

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

py::object rich_table(py::object self) {
    py::object table = import_attr("rich.table", "Table")("title"_a = self.attr("_VontaType__object_title")(),
                                                         "show_header"_a = false, "expand"_a = true);
    py::object frame = self.attr("summary")();
    for (auto row : frame.attr("itertuples")("index"_a = false))
        table.attr("add_row")(plain_text(py::str(row[py::int_(0)])), plain_text(py::str(row[py::int_(1)])));
    return table;
}

void show(const Module &mod, py::object self) {
    if (truthy(mod.ui().attr("is_in_ipynb"))) {
        import_attr("IPython.display", "display")(self.attr("summary_styled")());
        return;
    }
    import_attr("rich.console", "Console")().attr("print")(self);
}

// ---------------------------------------------------------------- the class

native::Members fields(const Module &mod) {
    py::object ib = import_attr("attr", "ib");
    py::dict annotations;
    annotations["id"] = ann("str");
    annotations["created"] = ann("Optional[datetime]");
    annotations["updated"] = ann("Optional[datetime]");
    annotations["__user__"] = ann("Optional[str]");
    annotations["__node__"] = ann("Optional[str]");
    annotations["__version__"] = ann("Optional[str]");
    // attrs orders fields by the creation of their attr.ib, so these are made
    // in declaration order.
    return {
        {"__annotations__", annotations},
        {"_VNT_SUMMARY_ORDER", py::str("_vnt_summary_order")},
        {"_VNT_SUMMARY_GROUP", py::str("_vnt_summary_group")},
        {"_VNT_HIDE_SUMMARY", py::str("_vnt_hide_summary")},
        {"id", ib("factory"_a = mod.m.attr("get_new_id"), "init"_a = false)},
        {"created", ib("default"_a = py::none(), "init"_a = false)},
        {"updated", ib("default"_a = py::none(), "init"_a = false)},
        {"__user__", ib("default"_a = py::none(), "init"_a = false)},
        {"__node__", ib("factory"_a = import_attr("platform", "node"), "init"_a = false)},
        {"__version__", ib("default"_a = mod.m.attr("__version__"), "init"_a = false)},
    };
}

native::Members methods(const Module &mod) {
    using native::classmethod;
    using native::staticmethod;
    py::object self = py::str("self");
    auto cls_method = [](const char *name, native::Body body, py::object returns, std::string doc = {}) {
        return classmethod(method(name, {param("cls")}, std::move(returns), std::move(body), std::move(doc)));
    };
    return {
        {"id_columns", cls_method("id_columns", [mod](Args &) { return id_columns(mod); }, ann("List[Column]"),
                                  "The id column of a record table (a new list of new columns).")},
        {"common_columns", cls_method("common_columns", [mod](Args &) { return common_columns(mod); },
                                      ann("List[Column]"),
                                      "The bookkeeping columns of a record table (a new list of new columns).")},
        {"common_columns_list",
         cls_method("common_columns_list",
                    [](Args &a) -> py::object { return column_names(a[0].attr("common_columns")()); },
                    ann("List[str]"))},
        {"all_persist_columns_list",
         cls_method("all_persist_columns_list",
                    [](Args &a) -> py::object {
                        py::list names = a[0].attr("common_columns_list")();
                        for (auto name : column_names(a[0].attr("id_columns")())) names.append(name);
                        return names;
                    },
                    ann("List[str]"))},
        {"save", method("save", {param("self")}, ann("VontaType"),
                        [mod](Args &a) { return save(mod, a[0]); },
                        "Store the record through the shared session and commit; returns the record.")},
        {"get", classmethod(method("get", {param("cls"), param("id", ann("str"))}, ann("Optional[VontaType]"),
                           [mod](Args &a) -> py::object { return mod.db().attr("session").attr("get")(a[0], a[1]); },
                           "The record of this class with primary key `id`, or None."))},
        {"log", method("log",
                       {param("self"), param("for_display", ann("Optional[bool]"), py::none()),
                        param("max_records", ann("Optional[int]"), py::none())},
                       ann("Log"),
                       [](Args &a) -> py::object {
                           // Taken at each call: the log module loads this one while it loads.
                           py::object log_type = import_attr("vonta_shared.types._log", "Log");
                           return log_type.attr("get")("vonta_id"_a = a[0].attr("id"), "for_display"_a = a[1],
                                                       "max_records"_a = a[2]);
                       },
                       "The record's log entries, read from the database.")},
        {"to_pickle", method("to_pickle", {param("self"), param("path", ann("Union[Path, str]"))}, ann("None"),
                             [](Args &a) -> py::object {
                                 to_pickle(a[0], a[1]);
                                 return py::none();
                             },
                             "Write the record to `path` as a dill pickle.")},
        {"to_dict", method("to_dict", {param("self")}, ann("dict"),
                           [](Args &a) -> py::object { return a[0].attr("__dict__"); },
                           "The record's attribute dictionary itself (not a copy).")},
        {"to_tuple", method("to_tuple", {param("self")}, ann("tuple"),
                            [](Args &a) -> py::object { return import_attr("attr", "astuple")(a[0]); },
                            "The values of the record's fields, in field order.")},
        {"to_json", method("to_json", {param("self"), param("indent", {}, py::none()),
                                       param("path", ann("Optional[Path]"), py::none())},
                           ann("str"), [](Args &a) { return to_json(a[0], a[1], a[2]); },
                           "The record as JSON text, also written to `path` when given.")},
        {"_json_serialize_non_default",
         staticmethod(method("_json_serialize_non_default", {param("val")}, ann("Any"),
                             [](Args &) -> py::object { return py::none(); }))},
        {"to_dataframe", method("to_dataframe", {param("self")}, ann("pd.DataFrame"),
                                [](Args &a) { return to_dataframe(a[0]); }, "The record as a one-row data frame.")},
        {"validate", method("validate", {param("self")}, ann("None"),
                            [](Args &a) -> py::object {
                                import_attr("attr", "validate")(a[0]);
                                return py::none();
                            },
                            "Run the field validators.\n\n"
                            "Fields are validated when a record is created; this re-validates\n"
                            "fields changed afterwards.")},
        {"__str__", method("__str__", {param("self")}, ann("str"),
                           [](Args &a) -> py::object { return py::str(a[0].attr("summary")()); })},
        {"show", method("show", {param("self")}, ann("None"),
                        [mod](Args &a) -> py::object {
                            show(mod, a[0]);
                            return py::none();
                        },
                        "Display the record in a context-aware manner.")},
        {"summary_styled", method("summary_styled", {param("self")}, ann("Styler"),
                                  [](Args &a) { return summary_styled(a[0]); })},
        {"_ipython_display_", method("_ipython_display_", {param("self")}, ann("None"),
                                     [](Args &a) -> py::object {
                                         import_attr("IPython.display", "display")(a[0].attr("summary_styled")());
                                         return py::none();
                                     })},
        {"fields_dict", method("fields_dict", {param("self")}, ann("Dict[str, attr.Attribute]"),
                               [](Args &a) -> py::object {
                                   return import_attr("attr", "fields_dict")(py::type::of(a[0]));
                               })},
        {"__rich__", method("__rich__", {param("self")}, ann("Table"), [](Args &a) { return rich_table(a[0]); })},
        {"summary_fields", method("summary_fields", {param("self")}, ann("Dict[str, attr.Attribute]"),
                                  [](Args &a) -> py::object {
                                      py::object hide = a[0].attr("_VNT_HIDE_SUMMARY");
                                      py::dict shown;
                                      for (auto item : a[0].attr("fields_dict")().attr("items")()) {
                                          py::object metadata = item[py::int_(1)].attr("metadata");
                                          if (!truthy(metadata.attr("get")(hide, false)))
                                              shown[item[py::int_(0)]] = item[py::int_(1)];
                                      }
                                      return shown;
                                  })},
        {"summary", method("summary", {param("self"), param("include_log_summary", ann("bool"), py::bool_(true))},
                           ann("pd.DataFrame"), [mod](Args &a) { return summary(mod, a[0], a[1]); })},
        {"_append_log_items", method("_append_log_items", {param("self"), param("summary", ann("dict"))},
                                     ann("dict"), [mod](Args &a) { return append_log_items(mod, a[0], a[1]); })},
        {"_VontaType__truncation_warn",
         staticmethod(vonta::types::make_function(
             module_name, "VontaType.__truncation_warn",
             {param("text", ann("str")), param("log_id", ann("Optional[str]"), py::none()),
              param("limit", ann("int"), py::int_(255))},
             ann("str"), [](Args &a) { return truncation_warn(a[0], a[1], a[2]); }))},
        {"_VontaType__object_title",
         vonta::types::make_function(module_name, "VontaType.__object_title", {param("self")}, ann("str"),
                                     [](Args &a) { return object_title(a[0]); })},
        {"_is_string_list", method("_is_string_list", {param("self"), param("obj")}, ann("bool"),
                                   [](Args &a) -> py::object {
                                       if (!is_instance(a[1], builtin("list"))) return py::bool_(false);
                                       for (auto element : a[1])
                                           if (!is_instance(element, builtin("str"))) return py::bool_(false);
                                       return py::bool_(true);
                                   })},
    };
}

void body(py::module_ &m) {
    py::module_ root = py::module_::import("vonta_shared");
    m.attr("__version__") = root.attr("__version__");
    m.attr("db") = root.attr("db");
    m.attr("ui") = root.attr("ui");
    m.attr("LogLevel") = import_attr("vonta_shared.types._log_level", "LogLevel");
    m.attr("get_new_id") = import_attr("vonta_shared.types._types_shared", "get_new_id");
    Module mod{m};

    native::ClassInfo info;
    info.name = "VontaType";
    info.module = module_name;
    info.doc = "Base class for all Vontaro Dataclass Data Types.\n\n"
               "Provides interface definition and extension functions.";
    info.bases = {import_attr("abc", "ABC")};
    py::object cls = native::new_class(info, fields(mod), methods(mod));
    m.attr("VontaType") = import_attr("attr", "s")(cls);
}

vonta::Submodule reg{module_name, &body};

}  // namespace
