// vonta_shared._ui._ui: `Ui`, the package's console and notebook output.
//
// The names a caller may replace (get_ipython, display, HTML, Markdown, ...)
// are module globals, looked up at each call as module-level imports would be.
#include "vonta_shared/registry.hpp"
#include "native/native.hpp"
#include "vonta_shared/python.hpp"
#include "stdout_block.hpp"
#include "table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace {
namespace py = pybind11;
using vonta::builtin;
using vonta::truthy;

constexpr const char *module_name = "vonta_shared._ui._ui";

// Filled by `ui_body` before anything else there runs; `global` reads through it, so no function
// here may be called earlier.
PYBIND11_CONSTINIT vonta::ModuleGlobal module_globals{"vonta_shared._ui._ui globals"};  // the module's dict

// Unlike a Python global lookup, this one does not go on to the builtins: a name absent from the
// module's dict is a NameError at once. `is_in_ipynb` relies on that error type.
py::object global(const char *name) {
    PyObject *value = PyDict_GetItemString(module_globals.get().ptr(), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // The dict lends its reference; taking one of our own keeps the value alive if the name is
    // rebound while the caller still uses it.
    return py::reinterpret_borrow<py::object>(value);
}

// ------------------------------------------------------------ operations

void init_ui(py::object self) {
    // Each part comes from calling what the global holds now, so a replaced `Console` or `Logo`
    // reaches only the `Ui` objects made afterwards.
    self.attr("html") = global("Html")();
    self.attr("logo") = global("Logo")();
    self.attr("ipython") = global("IPython")();
    self.attr("console") = global("Console")();
    // Detected once and stored. `show` and `init_notebook` read this attribute, not the static
    // method, so a caller can set it by hand. The lookup goes through `self`, which lets a
    // subclass override the detection.
    self.attr("is_in_ipynb") = self.attr("_is_in_ipynb")();
}

// Decides by the module that defines the shell's class, compared exactly. With no shell running,
// `get_ipython()` gives None, whose class lives in "builtins", so the answer is false; a terminal
// IPython shell is false too.
bool is_in_ipynb() {
    try {
        py::object shell = global("get_ipython")();
        py::object module = shell.attr("__class__").attr("__module__");
        for (const char *kernel : {"ipykernel.zmqshell", "google.colab._shell"})
            if (module.equal(py::str(kernel))) return true;
        return false;
    } catch (py::error_already_set &e) {
        // A `get_ipython` deleted from the module's globals means "not a notebook". Other errors
        // raised by the lookup or the call pass through unchanged.
        if (e.matches(PyExc_NameError)) return false;
        throw;
    }
}

// `from vonta_shared import CONFIG`, at every call: the root publishes CONFIG
// after this module has loaded, and callers may change the setting any time.
bool show_console_output(py::handle) {
    py::module_ root = py::module_::import("vonta_shared");
    if (!py::hasattr(root, "CONFIG")) {
        vonta::raise(builtin("ImportError")(
            "cannot import name 'CONFIG' from 'vonta_shared' (" + py::str(root.attr("__file__")).cast<std::string>() +
                ")",
            py::arg("name") = "vonta_shared"));
    }
    return truthy(root.attr("CONFIG").attr("SHOW_CONSOLE_OUTPUT"));
}

// The gate is called through `self`, so a subclass's `_show_console_output` decides. When it is
// off the text is dropped silently.
void print_text(py::object self, py::object text) {
    if (truthy(self.attr("_show_console_output")())) self.attr("console").attr("print")(text);
}

void print_markdown(py::object self, py::object markdown) {
    // Built only once the gate has passed: with output off, the argument is never parsed.
    if (truthy(self.attr("_show_console_output")()))
        self.attr("console").attr("print")(global("Markdown")(markdown));
}

py::object clean_string(py::handle, py::object val) {
    // re.sub keeps the compiled pattern in its own cache.
    PYBIND11_CONSTINIT static vonta::CachedAttr sub{"re", "sub"};
    // Newlines must become spaces before runs are collapsed: "a \n b" turns into "a", three
    // spaces, "b", and then "a b". The other order would leave the three spaces. Tabs inside the
    // text stay.
    py::object text = val.attr("replace")("\n", " ").attr("strip")();
    return sub()(" +", " ", text);
}

// `auto_format` is accepted and, as intended, changes nothing.
void show(py::object self, py::object obj, py::object /*auto_format*/) {
    py::object own_show = vonta::attr_or_none(obj, "show");
    // Callable first: a frame with a column named "show" hands out a Series,
    // whose truth value is an error.
    if (PyCallable_Check(own_show.ptr()) && truthy(own_show)) {
        // The object's own method takes over entirely: it gets no arguments and its result is
        // dropped.
        own_show();
        return;
    }
    if (py::isinstance(obj, global("DataFrame")) && truthy(self.attr("is_in_ipynb"))) {
        global("display")(global("HTML")(obj.attr("to_html")()));
        return;
    }
    // Reached by a frame outside a notebook as well. No branch of `show` asks
    // `_show_console_output`, so objects appear even while `print` is silent.
    self.attr("console").attr("print")(obj);
}

void init_notebook(py::object self) {
    if (!truthy(self.attr("is_in_ipynb"))) return;
    // Read from the package's resources at each call; outside a notebook the return above means
    // the file is never touched.
    py::object css = global("files")(global("resources")).attr("joinpath")("ipynb.css").attr("read_text")();
    global("display")(global("HTML")(py::str("<style>") + css + py::str("</style>")));
}

// ------------------------------------------------------------ the class

using native::Args;
using native::param;
using native::procedure;

// Needs `Table` and `DataFrame` in the module's dict already, or the import fails with NameError.
// They are read once for the signatures, so replacing those globals later leaves the annotations
// as they were.
py::object build_ui_class(py::object stdout_block) {
    py::object none = py::none(), str = builtin("str"), boolean = builtin("bool");
    py::object table = global("Table"), frame = global("DataFrame");
    py::object optional_str = vonta::optional(str);
    native::Class cls({"Ui", "", module_name, "UI base class for Vontaro."});
    // NA_REP is published for callers; intentionally nothing here reads it.
    cls.field("NA_REP", py::str(""))
        .def("__init__", {param("self")}, none, procedure([](Args &a) { init_ui(a[0]); }))
        .def_static("_is_in_ipynb", {}, boolean, [](Args &) -> py::object { return py::bool_(is_in_ipynb()); },
                    "Is the current execution shell ipynb based (or colab)?")
        .def("print", {param("self"), param("text")}, none, procedure([](Args &a) { print_text(a[0], a[1]); }))
        // Intended: prints as `print` does, under the same gate, with no debug setting read.
        .def("print_debug", {param("self"), param("text")}, none, procedure([](Args &a) { print_text(a[0], a[1]); }))
        .def("print_markdown", {param("self"), param("markdown", str)}, none,
             procedure([](Args &a) { print_markdown(a[0], a[1]); }))
        .def("clean_string", {param("self"), param("val", str)}, str,
             [](Args &a) { return clean_string(a[0], a[1]); })
        .def("_show_console_output", {param("self")}, boolean,
             [](Args &a) -> py::object { return py::bool_(show_console_output(a[0])); })
        .def("show", {param("self"), param("obj"), param("auto_format", boolean, py::bool_(true))}, none,
             procedure([](Args &a) { show(a[0], a[1], a[2]); }))
        .def_static("suppress_stdout", {}, {}, [stdout_block](Args &) { return stdout_block(); })
        .def("init_notebook", {param("self")}, none, procedure([](Args &a) { init_notebook(a[0]); }))
        .def("df_to_table",
             {param("self"), param("df", frame), param("rich_table", table),
              param("show_index", boolean, py::bool_(true)), param("index_name", optional_str, py::none())},
             table, [](Args &a) { return vonta::ui::df_to_table(a[1], a[2], a[3], a[4]); });
    return cls.build();
}

void ui_body(py::module_ &m) {
    module_globals.set(m.attr("__dict__"));
    m.attr("DataFrame") = vonta::import_attr("pandas", "DataFrame");
    m.attr("files") = vonta::import_attr("importlib_resources", "files");
    auto display = py::module_::import("IPython.display");
    // The function, not the module of the same name that the local variable holds; `show` and
    // `init_notebook` call it.
    m.attr("display") = display.attr("display");
    m.attr("HTML") = display.attr("HTML");
    m.attr("get_ipython") = vonta::import_attr("IPython", "get_ipython");
    m.attr("Console") = vonta::import_attr("rich.console", "Console");
    m.attr("Markdown") = vonta::import_attr("rich.markdown", "Markdown");
    m.attr("Table") = vonta::import_attr("rich.table", "Table");
    m.attr("resources") = py::module_::import("vonta_shared.resources");
    m.attr("Html") = vonta::import_attr("vonta_shared._ui._html", "Html");
    // This is the package's own logo holder, not the notebook library, from which only
    // `get_ipython` is taken above.
    m.attr("IPython") = vonta::import_attr("vonta_shared._ui._ipython", "IPython");
    m.attr("Logo") = vonta::import_attr("vonta_shared._ui._logo", "Logo");
    // Comes last because building the class reads globals set above. The factory is the block type
    // itself: each `suppress_stdout()` call makes a fresh block, which matters since a block
    // refuses to be entered twice.
    m.attr("Ui") = build_ui_class(vonta::ui::define_stdout_block(m));
}

vonta::Submodule ui_module{module_name, &ui_body};

}  // namespace
