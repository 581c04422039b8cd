// vonta_shared.types._log_entry: LogEntry, one message of the database-backed
// log, a typed record mapped onto table "log".
#include "common.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using namespace vonta::types;

// Doubles as the import name under which this module is registered and as the module name given to
// the class and its methods.
constexpr const char *module_name = "vonta_shared.types._log_entry";

// This declaration of "log" lives in the mapper registry's own metadata; the
// physical table is the schema's, which has the same column names and types.
py::object log_table(py::object db, py::object record_type) {
    py::module_ sa = py::module_::import("sqlalchemy");
    py::object Column = sa.attr("Column"), String = sa.attr("String");
    // One width serves vonta_id, group and mimetype alike, so a longer mimetype needs more than a
    // change of its default.
    py::object id_len = db.attr("ID_LEN");
    // A SQLAlchemy Column can belong to one Table only. id_columns() makes new ones at each call,
    // so this list can be extended and attached without touching another record's table.
    py::list columns = record_type.attr("id_columns")();
    // This default applies when an INSERT brings no value. A LogEntry built by its constructor
    // already has a datetime from the field factory, and that value is stored instead.
    columns.append(Column("datetime", sa.attr("DateTime")("timezone"_a = true),
                          "default"_a = sa.attr("func").attr("now")()));
    columns.append(Column("text", String()));
    columns.append(Column("log_level", sa.attr("Integer")()));
    columns.append(Column("vonta_id", String(id_len)));
    columns.append(Column("for_display", sa.attr("Boolean")()));
    columns.append(Column("group", String(id_len)));
    columns.append(Column("mimetype", String(id_len)));
    // The bookkeeping columns come last: 1 id column, 7 of the log's own and 5 common ones make
    // 13.
    for (auto column : record_type.attr("common_columns")()) columns.append(column);
    py::list args;
    args.append("log");
    args.append(db.attr("mapper_registry").attr("metadata"));
    for (auto column : columns) args.append(column);
    // Table takes its columns as separate positional arguments after the name and metadata, hence
    // the unpacked list. The call also registers "log" in that metadata, and SQLAlchemy refuses a
    // second definition of the same name there, so this must run once per registry.
    return sa.attr("Table")(*py::tuple(args));
}

// Builds the class body for attr.s and the mapper. Values made by attr.ib become record fields;
// the others stay ordinary class attributes.
native::Members fields(py::object db, py::object record_type, py::object level_type) {
    py::object ib = import_attr("attr", "ib");
    py::str markdown("text/markdown");
    py::dict annotations;
    annotations["datetime"] = py::str("datetime");
    annotations["text"] = py::str("str");
    annotations["log_level"] = py::str("LogLevel");
    annotations["vonta_id"] = py::str("Optional[str]");
    annotations["for_display"] = py::str("bool");
    annotations["group"] = py::str("Optional[str]");
    annotations["mimetype"] = py::str("str");
    native::Members members;
    members.emplace_back("__annotations__", annotations);
    // A plain string and not an attr.ib, so it is a constant of the class and no constructor
    // argument. The mimetype field takes the same object as its default.
    members.emplace_back("MIME_MARKDOWN", markdown);
    // The mapper finds the table under this name, so it has to be in the class body before the
    // class is mapped.
    members.emplace_back("__table__", log_table(db, record_type));
    // attr.ib order is the field order.
    members.emplace_back("datetime", ib("factory"_a = import_attr("datetime", "datetime").attr("now"), "init"_a = false));
    // The one required constructor argument, as the inherited fields and datetime are init=False.
    // LogEntry("hi") gives level INFO, no vonta_id, for_display False, no group and the Markdown
    // type.
    members.emplace_back("text", ib());
    members.emplace_back("log_level", ib("default"_a = level_type.attr("INFO")));
    members.emplace_back("vonta_id", ib("default"_a = py::none()));
    members.emplace_back("for_display", ib("default"_a = false));
    members.emplace_back("group", ib("default"_a = py::none()));
    members.emplace_back("mimetype", ib("default"_a = markdown));
    return members;
}

// A level is one of the six, as a LogLevel or as its plain number; anything
// else would break every later reader of the log. A number of another type
// (numpy's, from a frame) becomes its LogLevel, which the driver can store.
void check_level(py::handle level_type, py::handle entry) {
    py::object level = entry.attr("log_level");
    py::object member;
    if (!PyBool_Check(level.ptr())) {
        PyObject *number = PyNumber_Index(level.ptr());
        if (number == nullptr) {
            PyErr_Clear();
        } else {
            py::object n = py::reinterpret_steal<py::object>(number);
            for (auto candidate : level_type)
                if (n.equal(candidate.attr("value"))) member = py::reinterpret_borrow<py::object>(candidate);
        }
    }
    if (member) {
        if (!PyLong_Check(level.ptr())) py::setattr(entry, "log_level", member);
        return;
    }
    std::string allowed;
    for (auto candidate : level_type) {
        if (!allowed.empty()) allowed += ", ";
        allowed += candidate.attr("name").cast<std::string>() + " (" + format_plain(candidate).cast<std::string>() + ")";
    }
    throw py::value_error("log_level must be one of the levels " + allowed + ", as a LogLevel or its number; got " +
                          py::repr(level).cast<std::string>());
}

void define_methods(native::Class &cls, py::object module) {
    cls.def("save", {param("self")}, py::str("LogEntry"),
            [module](Args &a) -> py::object {
                check_level(module.attr("LogLevel"), a[0]);
                return module.attr("VontaType").attr("save")(a[0]);
            },
            "Store the entry through the shared session and commit; returns the entry. A level that is not one "
            "of the LogLevel values is refused with ValueError.")
        .def("__str__", {param("self")}, py::str("str"),
            [](Args &a) -> py::object {
                py::object self = a[0];
                std::string line = format_plain(self.attr("datetime")).cast<std::string>() + " | " +
                                   format_plain(self.attr("log_level")).cast<std::string>() + " | " +
                                   format_plain(self.attr("text")).cast<std::string>();
                return py::str(line);
            })
        .def("to_dict", {param("self")}, py::str("dict"), [module](Args &a) -> py::object {
            py::object self = a[0];
            py::dict d;
            d["datetime"] = self.attr("datetime");
            d["log_level"] = level_label(module.attr("LogLevel"), self.attr("log_level"));
            d["text"] = self.attr("text");
            d["vonta_id"] = self.attr("vonta_id");
            d["for_display"] = self.attr("for_display");
            return d;
        });
}

void body(py::module_ &m) {
    m.attr("__doc__") = "This module contains a dataclass for log entries.";
    py::object db = import_attr("vonta_shared", "db");
    m.attr("db") = db;
    py::object level_type = import_attr("vonta_shared.types._log_level", "LogLevel");
    py::object record_type = import_attr("vonta_shared.types._vonta_type", "VontaType");
    m.attr("LogLevel") = level_type;
    m.attr("VontaType") = record_type;

    native::Class builder({"LogEntry", "", module_name, "Log entry.", {record_type}});
    builder.fields(fields(db, record_type, level_type));
    define_methods(builder, m);
    // Record fields first, then the mapping, which keeps attrs' constructor.
    py::object cls = import_attr("attr", "s")(builder.build());
    m.attr("LogEntry") = db.attr("mapper_registry").attr("mapped")(cls);
}

vonta::Submodule reg{module_name, &body};

}  // namespace
