// vonta_shared.types._vonta_type: VontaType, the base of the typed records:
// the six common fields, the column factories every record table is built
// from, persistence through the shared session, exports, summary and display.
#include "record.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/shared_session.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using namespace vonta::types;
using vonta::types::record::ann;
using vonta::types::record::Module;
using vonta::types::record::module_name;

// ---------------------------------------------------------------- columns

py::object id_columns(const Module &mod) {
    py::module_ sa = py::module_::import("sqlalchemy");
    // A new list and a new Column at each call, because SQLAlchemy lets a Column belong to one
    // Table only. A cached list would break the second record class that used it.
    py::list columns;
    // The default is the function itself, not its result, so SQLAlchemy calls it for each inserted
    // row that has no id. Records made by their constructor already have one from the attrs
    // factory.
    columns.append(sa.attr("Column")("id", sa.attr("String")(mod.db().attr("ID_LEN")), "primary_key"_a = true,
                                     "default"_a = mod.m.attr("get_new_id")));
    return columns;
}

// The defaults serve the INSERT and the onupdate values later UPDATEs; both apply just where the
// statement sets no value for the column itself.
py::object common_columns(const Module &mod) {
    py::module_ sa = py::module_::import("sqlalchemy");
    py::object Column = sa.attr("Column"), String = sa.attr("String"), DateTime = sa.attr("DateTime");
    py::object now = sa.attr("func").attr("now");
    // These are the functions; they are called below while the columns are built. User and node
    // are thus fixed for a table when its class is made, not looked up again at each write.
    py::object getuser = import_attr("getpass", "getuser"), node = import_attr("platform", "node");
    py::object width = mod.db().attr("STR_LEN");
    py::object version = mod.m.attr("__version__");
    py::list columns;
    // now() is a SQL expression, so the database's clock sets the time. The attrs field starts as
    // None, and the ORM leaves None out of the INSERT for a column with a default, which lets this
    // one apply.
    columns.append(Column("created", DateTime("timezone"_a = true), "default"_a = now()));
    columns.append(Column("updated", DateTime("timezone"_a = true), "default"_a = now(), "onupdate"_a = now()));
    columns.append(Column("__user__", String(width), "default"_a = getuser(), "onupdate"_a = getuser()));
    columns.append(Column("__node__", String(width), "default"_a = node(), "onupdate"_a = node()));
    columns.append(Column("__version__", String(width), "default"_a = version, "onupdate"_a = version));
    return columns;
}

// Reads just the names; callers pass columns built for this purpose and let them go afterwards.
py::list column_names(py::handle columns) {
    py::list names;
    for (auto column : columns) names.append(column.attr("name"));
    return names;
}

// ---------------------------------------------------------------- persistence

// The shared session serves every thread: saves go through its lock and are
// committed in groups (shared_session.hpp).
py::object save(const Module &mod, py::object self) {
    vonta::save_through(mod.db().attr("session"), self, vonta::SaveKind::add);
    return self;
}

py::object get(const Module &mod, py::object cls, py::object id) {
    py::object session = mod.db().attr("session");
    return vonta::with_session(session, [&] { return session.attr("get")(cls, id); });
}

// ---------------------------------------------------------------- the class

native::Members fields(const Module &mod) {
    // All six common fields are init=False, so a subclass constructor takes the subclass's own
    // fields alone. attrs checks that required fields precede defaulted ones among constructor
    // arguments only, which is why LogEntry may add its required text after these.
    py::object ib = import_attr("attr", "ib");
    py::dict annotations;
    // The texts document the types. The attr.ib values below, not these annotations, decide which
    // fields exist.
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

void define_methods(native::Class &cls, const Module &mod) {
    cls.def_classmethod("id_columns", {param("cls")}, ann("List[Column]"), [mod](Args &) { return id_columns(mod); },
                        "The id column of a record table (a new list of new columns).")
        .def_classmethod("common_columns", {param("cls")}, ann("List[Column]"),
                         [mod](Args &) { return common_columns(mod); },
                         "The bookkeeping columns of a record table (a new list of new columns).")
        .def_classmethod("common_columns_list", {param("cls")}, ann("List[str]"),
                         [](Args &a) -> py::object { return column_names(a[0].attr("common_columns")()); })
        .def_classmethod("all_persist_columns_list", {param("cls")}, ann("List[str]"),
                         [](Args &a) -> py::object {
                             py::list names = a[0].attr("common_columns_list")();
                             for (auto name : column_names(a[0].attr("id_columns")())) names.append(name);
                             return names;
                         })
        .def("save", {param("self")}, ann("VontaType"), [mod](Args &a) { return save(mod, a[0]); },
             "Store the record through the shared session and commit; returns the record.")
        .def_classmethod("get", {param("cls"), param("id", ann("str"))}, ann("Optional[VontaType]"),
                         [mod](Args &a) { return get(mod, a[0], a[1]); },
                         "The record of this class with primary key `id`, or None.")
        .def("log",
             {param("self"), param("for_display", ann("Optional[bool]"), py::none()),
              param("max_records", ann("Optional[int]"), py::none())},
             ann("Log"),
             [](Args &a) -> py::object {
                 // Taken at each call: the log module loads this one while it loads.
                 py::object log_type = import_attr("vonta_shared.types._log", "Log");
                 return log_type.attr("get")("vonta_id"_a = a[0].attr("id"), "for_display"_a = a[1],
                                             "max_records"_a = a[2]);
             },
             "The record's log entries, read from the database.")
        .def("validate", {param("self")}, ann("None"),
             native::procedure([](Args &a) { import_attr("attr", "validate")(a[0]); }),
             "Run the field validators.\n\n"
             "Fields are validated when a record is created; this re-validates\n"
             "fields changed afterwards.")
        .def("fields_dict", {param("self")}, ann("Dict[str, attr.Attribute]"), [](Args &a) -> py::object {
            return import_attr("attr", "fields_dict")(py::type::of(a[0]));
        });
    vonta::types::record::define_export_methods(cls);
    vonta::types::record::define_summary_methods(cls, mod);
}

void body(py::module_ &m) {
    py::module_ root = py::module_::import("vonta_shared");
    m.attr("__version__") = root.attr("__version__");
    m.attr("db") = root.attr("db");
    m.attr("ui") = root.attr("ui");
    m.attr("LogLevel") = import_attr("vonta_shared.types._log_level", "LogLevel");
    m.attr("get_new_id") = import_attr("vonta_shared.types._types_shared", "get_new_id");
    Module mod{m};

    native::Class cls({"VontaType", "", module_name,
                       "Base class for all Vontaro Dataclass Data Types.\n\n"
                       "Provides interface definition and extension functions.",
                       {import_attr("abc", "ABC")}});
    cls.fields(fields(mod));
    define_methods(cls, mod);
    m.attr("VontaType") = import_attr("attr", "s")(cls.build());
}

vonta::Submodule reg{module_name, &body};

}  // namespace
