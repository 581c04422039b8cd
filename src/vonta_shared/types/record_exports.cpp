// The exports of every typed record: its attribute dictionary, a field tuple,
// JSON text or file, a one-row data frame and a pickle file.
#include "record.hpp"
#include "vonta_shared/shared_session.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using namespace vonta::types;

py::object to_json(py::object self, py::object indent, py::object path) {
    // Asked of the record, so a subclass with its own to_dict, such as LogEntry, decides what is
    // exported.
    py::object data = self.attr("to_dict")();
    // json calls the default hook for values it cannot encode. The hook returns None, so a
    // datetime, for instance, becomes null instead of raising TypeError.
    py::object text = import_attr("json", "dumps")(data, "indent"_a = indent,
                                                    "default"_a = self.attr("_json_serialize_non_default"));
    if (truthy(path)) {
        // The text is complete before the file is opened, so an encoding error leaves an existing
        // file untouched. Mode "w" then empties the file and writes it in place, unlike the pickle
        // export.
        py::object file = builtin("open")(import_attr("pathlib", "Path")(path), "w");
        native::Finally close([&] { file.attr("close")(); });
        file.attr("write")(text);
    }
    return text;
}

py::object to_dataframe(py::object self) {
    // Each value goes into a list of one, giving one row: {"text": "hi"} becomes {"text": ["hi"]}.
    // Bare scalars would make pandas ask for an index, and a bare list would spread over several
    // rows.
    py::dict columns;
    for (auto item : self.attr("to_dict")().attr("items")()) {
        py::list cell;
        cell.append(item[py::int_(1)]);
        columns[item[py::int_(0)]] = cell;
    }
    return import_attr("pandas", "DataFrame")(columns);
}

// A stored record's columns that the database fills (its times) are loaded
// only when first read; a pickle of it without them would load back as a
// record that cannot be read without its session. They are read first,
// under the session's lock, as any use of a shared session is.
void load_unread_fields(const py::object &self) {
    py::object state = import_attr("sqlalchemy", "inspect")(self, "raiseerr"_a = false);
    if (state.is_none()) return;
    py::object session = state.attr("session");
    if (session.is_none() || !truthy(state.attr("unloaded"))) return;
    vonta::with_session(session, [&] {
        for (auto field : import_attr("attr", "fields")(py::type::of(self))) py::getattr(self, field.attr("name"));
        return py::none();
    });
}

// dill writes a class of a script or notebook (`__main__`) by value, and a
// mapped record class holds the ORM's weak references, which cannot be
// pickled. Such a class is written by reference instead, as classes of
// modules always are: the file loads wherever `__main__` defines the class.
// dill warns that it cannot check such a reference; here that is the point.
void dump_record(const py::object &self, const py::object &file) {
    py::object dump = import_attr("dill", "dump");
    py::object module = py::getattr(py::type::of(self), "__module__", py::none());
    if (!py::str("__main__").equal(module)) {
        dump(self, file);
        return;
    }
    py::object quiet = import_attr("warnings", "catch_warnings")();
    quiet.attr("__enter__")();
    native::Finally restore([&] { quiet.attr("__exit__")(py::none(), py::none(), py::none()); });
    import_attr("warnings", "filterwarnings")("ignore", "message"_a = "Cannot locate reference",
                                              "category"_a = import_attr("dill", "PicklingWarning"));
    dump(self, file, "byref"_a = true);
}

// The pickle goes to a fresh file beside the target and replaces it only once
// complete, so a failed export leaves the previous file as it was.
void to_pickle(py::object self, py::object path) {
    py::object Path = import_attr("pathlib", "Path");
    if (is_instance(path, builtin("str")))
        path = Path(path);
    else if (!is_instance(path, Path))
        throw py::value_error("`path` must be of type Path or str.");
    load_unread_fields(self);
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
            dump_record(self, file);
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

}  // namespace

namespace vonta::types::record {

void define_export_methods(native::Class &cls) {
    cls.def("to_pickle", {param("self"), param("path", ann("Union[Path, str]"))}, ann("None"),
            native::procedure([](Args &a) { to_pickle(a[0], a[1]); }),
            "Write the record to `path` as a dill pickle.")
        .def("to_dict", {param("self")}, ann("dict"), [](Args &a) -> py::object { return a[0].attr("__dict__"); },
             "The record's attribute dictionary itself (not a copy).")
        .def("to_tuple", {param("self")}, ann("tuple"),
             [](Args &a) -> py::object { return import_attr("attr", "astuple")(a[0]); },
             "The values of the record's fields, in field order.")
        .def("to_json",
             {param("self"), param("indent", {}, py::none()), param("path", ann("Optional[Path]"), py::none())},
             ann("str"), [](Args &a) { return to_json(a[0], a[1], a[2]); },
             "The record as JSON text, also written to `path` when given.")
        // Intended: the base serialises nothing itself, so JSON holds null where
        // the encoder cannot write a value; a record class redefines it.
        .def_static("_json_serialize_non_default", {param("val")}, ann("Any"),
                    [](Args &) -> py::object { return py::none(); })
        .def("to_dataframe", {param("self")}, ann("pd.DataFrame"), [](Args &a) { return to_dataframe(a[0]); },
             "The record as a one-row data frame.");
}

}  // namespace vonta::types::record
