// vonta_shared._ui._ui: `Ui`, the package's console and notebook output.
//
// The names a caller may replace (get_ipython, display, HTML, Markdown, ...)
// are module globals, looked up at each call as module-level imports would be.
#include "../registry.hpp"
#include "stdout_block.hpp"
#include "table.hpp"

#include <string>
#include <string_view>

namespace {
namespace py = pybind11;

const char *const MODULE = "vonta_shared._ui._ui";

PyObject *module_globals = nullptr;  // the module's dict, kept for the process

py::object global(const char *name) {
    PyObject *value = module_globals != nullptr ? PyDict_GetItemString(module_globals, name) : nullptr;
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// ------------------------------------------------------------ operations

void init_ui(py::object self) {
    self.attr("html") = global("Html")();
    self.attr("logo") = global("Logo")();
    self.attr("ipython") = global("IPython")();
    self.attr("console") = global("Console")();
    self.attr("is_in_ipynb") = self.attr("_is_in_ipynb")();
}

bool is_in_ipynb() {
    try {
        py::object shell = global("get_ipython")();
        py::object module = py::type::handle_of(shell).attr("__module__");
        for (const char *kernel : {"ipykernel.zmqshell", "google.colab._shell"})
            if (module.equal(py::str(kernel))) return true;
        return false;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_NameError)) return false;
        throw;
    }
}

// `from vonta_shared import CONFIG`, at every call: the root publishes CONFIG
// after this module has loaded, and callers may change the setting any time.
bool show_console_output(py::handle) {
    py::module_ root = py::module_::import("vonta_shared");
    if (!py::hasattr(root, "CONFIG")) {
        py::object error = py::module_::import("builtins").attr("ImportError")(
            "cannot import name 'CONFIG' from 'vonta_shared' (" + py::str(root.attr("__file__")).cast<std::string>() +
                ")",
            py::arg("name") = "vonta_shared");
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return truthy(root.attr("CONFIG").attr("SHOW_CONSOLE_OUTPUT"));
}

void print_text(py::object self, py::object text) {
    if (truthy(self.attr("_show_console_output")())) self.attr("console").attr("print")(text);
}

void print_markdown(py::object self, py::object markdown) {
    if (truthy(self.attr("_show_console_output")()))
        self.attr("console").attr("print")(global("Markdown")(markdown));
}

py::object clean_string(py::handle, py::object val) {
    static auto *blanks = new py::object(py::module_::import("re").attr("compile")(" +"));
    py::object text = val.attr("replace")("\n", " ").attr("strip")();
    return blanks->attr("sub")(" ", text);
}

void show(py::object self, py::object obj, py::object /*auto_format*/) {
    py::object own_show = py::getattr(obj, "show", py::none());
    // Callable first: a frame with a column named "show" hands out a Series,
    // whose truth value is an error.
    if (PyCallable_Check(own_show.ptr()) && truthy(own_show)) {
        own_show();
        return;
    }
    if (py::isinstance(obj, global("DataFrame")) && truthy(self.attr("is_in_ipynb"))) {
        global("display")(global("HTML")(obj.attr("to_html")()));
        return;
    }
    self.attr("console").attr("print")(obj);
}

void init_notebook(py::object self) {
    if (!truthy(self.attr("is_in_ipynb"))) return;
    py::object css = global("files")(global("resources")).attr("joinpath")("ipynb.css").attr("read_text")();
    global("display")(global("HTML")(py::str("<style>") + css + py::str("</style>")));
}

// ------------------------------------------------------------ the class

py::object method(py::object cls, const char *name, py::cpp_function fn) {
    cls.attr(name) = fn;
    return fn;
}

// pybind11 takes any function named "__init__" for a constructor of its own
// classes; this class is a plain Python class, so the function gets another name.
template <class F, class... Extra> void def(py::object cls, const char *name, F &&f, const Extra &...extra) {
    const char *fn_name = std::string_view(name) == "__init__" ? "init" : name;
    method(cls, name, py::cpp_function(std::forward<F>(f), py::name(fn_name), py::is_method(cls), extra...));
}

template <class F, class... Extra> void def_static(py::object cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls), extra...);
    cls.attr(name) = py::staticmethod(fn);
}

py::object build_ui_class(py::module_ &m, py::object stdout_block) {
    py::dict ns;
    ns["__module__"] = MODULE;
    ns["__qualname__"] = "Ui";
    ns["__doc__"] = "UI base class for Vontaro.";
    ns["NA_REP"] = "";
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "Ui", py::make_tuple(), ns);
    def(cls, "__init__", &init_ui);
    def_static(cls, "_is_in_ipynb", &is_in_ipynb, py::doc("Is the current execution shell ipynb based (or colab)?"));
    def(cls, "print", &print_text, py::arg("text"));
    def(cls, "print_debug", &print_text, py::arg("text"));
    def(cls, "print_markdown", &print_markdown, py::arg("markdown"));
    def(cls, "clean_string", &clean_string, py::arg("val"));
    def(cls, "_show_console_output", &show_console_output);
    def(cls, "show", &show, py::arg("obj"), py::arg("auto_format") = true);
    def_static(cls, "suppress_stdout", [stdout_block]() { return stdout_block(); });
    def(cls, "init_notebook", &init_notebook);
    def(cls, "df_to_table", [](py::object, py::object df, py::object table, py::object show_index, py::object name) {
        return vonta::ui::df_to_table(df, table, show_index, name);
    }, py::arg("df"), py::arg("rich_table"), py::arg("show_index") = true, py::arg("index_name") = py::none());
    (void)m;
    return cls;
}

void ui_body(py::module_ &m) {
    module_globals = py::object(m.attr("__dict__")).release().ptr();
    m.attr("DataFrame") = py::module_::import("pandas").attr("DataFrame");
    m.attr("files") = py::module_::import("importlib_resources").attr("files");
    auto display = py::module_::import("IPython.display");
    m.attr("display") = display.attr("display");
    m.attr("HTML") = display.attr("HTML");
    m.attr("get_ipython") = py::module_::import("IPython").attr("get_ipython");
    m.attr("Console") = py::module_::import("rich.console").attr("Console");
    m.attr("Markdown") = py::module_::import("rich.markdown").attr("Markdown");
    m.attr("Table") = py::module_::import("rich.table").attr("Table");
    m.attr("resources") = py::module_::import("vonta_shared.resources");
    m.attr("Html") = py::module_::import("vonta_shared._ui._html").attr("Html");
    m.attr("IPython") = py::module_::import("vonta_shared._ui._ipython").attr("IPython");
    m.attr("Logo") = py::module_::import("vonta_shared._ui._logo").attr("Logo");
    m.attr("Ui") = build_ui_class(m, vonta::ui::define_stdout_block(m));
}

vonta::Submodule ui_module{MODULE, &ui_body};

}  // namespace
