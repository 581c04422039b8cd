// vonta_shared._ui._ui: `Ui`, the package's console and notebook output.
//
// The names a caller may replace (get_ipython, display, HTML, Markdown, ...)
// are module globals, looked up at each call as module-level imports would be.
#include "../registry.hpp"
#include "method.hpp"
#include "native/native.hpp"
#include "stdout_block.hpp"
#include "table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace {
namespace py = pybind11;

const char *const MODULE = "vonta_shared._ui._ui";

// Null until ui_body sets it, which has to come before the first call of global().
PyObject *module_globals = nullptr;  // the module's dict, kept for the process

// Looks in the module's dict alone, not in builtins. A missing name raises NameError, as in
// Python, and is_in_ipynb relies on exactly that error type. The dict lends its reference, so the
// result takes one of its own and stays valid if the global is replaced meanwhile.
py::object global(const char *name) {
    PyObject *value = module_globals != nullptr ? PyDict_GetItemString(module_globals, name) : nullptr;
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// PyObject_IsTrue gives -1 when the object's own truth test raises. That error is passed on;
// otherwise -1 would count as true.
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
    // Called through self, so a subclass may override the check. The answer is stored once per
    // instance, and show and init_notebook read the stored value instead of asking the shell
    // again.
    self.attr("is_in_ipynb") = self.attr("_is_in_ipynb")();
}

// Compares the module of the running shell's class with two exact names. With no shell,
// get_ipython returns None, whose class lives in "builtins", so the answer is false; a terminal
// IPython shell fails the comparison too. A shell subclass defined in another module would not
// match.
bool is_in_ipynb() {
    try {
        py::object shell = global("get_ipython")();
        py::object module = shell.attr("__class__").attr("__module__");
        for (const char *kernel : {"ipykernel.zmqshell", "google.colab._shell"})
            if (module.equal(py::str(kernel))) return true;
        return false;
    } catch (py::error_already_set &e) {
        // NameError means get_ipython is gone from the module globals, which counts as no
        // notebook. Every other error reaches the caller.
        if (e.matches(PyExc_NameError)) return false;
        throw;
    }
}

// `from vonta_shared import CONFIG`, at every call: the root publishes CONFIG
// after this module has loaded, and callers may change the setting any time.
bool show_console_output(py::handle) {
    py::module_ root = py::module_::import("vonta_shared");
    if (!py::hasattr(root, "CONFIG")) {
        // Built as an instance, not just a message, so that the exception carries its name
        // attribute as a failed from-import would.
        py::object error = py::module_::import("builtins").attr("ImportError")(
            "cannot import name 'CONFIG' from 'vonta_shared' (" + py::str(root.attr("__file__")).cast<std::string>() +
                ")",
            py::arg("name") = "vonta_shared");
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return truthy(root.attr("CONFIG").attr("SHOW_CONSOLE_OUTPUT"));
}

// Serves both print and print_debug. The setting is asked for through self on each call, so an
// override or a changed CONFIG takes effect at the next print.
void print_text(py::object self, py::object text) {
    if (truthy(self.attr("_show_console_output")())) self.attr("console").attr("print")(text);
}

// Markdown here is rich's class, not the notebook one of the same name, and it is only constructed
// when output is on.
void print_markdown(py::object self, py::object markdown) {
    if (truthy(self.attr("_show_console_output")()))
        self.attr("console").attr("print")(global("Markdown")(markdown));
}

py::object clean_string(py::handle, py::object val) {
    // re.sub keeps the compiled pattern in its own cache.
    static auto *sub = new py::object(py::module_::import("re").attr("sub"));
    // Newlines must become spaces before runs are collapsed, or a line break next to a space would
    // leave a double gap. For example " a \n b " becomes " a   b ", then "a   b" after strip, then
    // "a b". Tabs inside the text stay.
    py::object text = val.attr("replace")("\n", " ").attr("strip")();
    return (*sub)(" +", " ", text);
}

// getattr(obj, "show", None): only the absence of the attribute is swallowed.
py::object show_attribute(py::handle obj) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), "show");
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // An error other than AttributeError, say from a property that fails while computing its
    // value, is a real failure and goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// Tries three outlets in order: the object's own show(), HTML for a DataFrame in a notebook, then
// the rich console. Unlike the print functions, it does not consult _show_console_output.
void show(py::object self, py::object obj, py::object /*auto_format*/) {
    py::object own_show = show_attribute(obj);
    // Callable first: a frame with a column named "show" hands out a Series,
    // whose truth value is an error.
    if (PyCallable_Check(own_show.ptr()) && truthy(own_show)) {
        own_show();
        return;
    }
    // DataFrame is read from the module globals at each call, so it must stay something isinstance
    // accepts. Outside a notebook a frame falls through to the console print below.
    if (py::isinstance(obj, global("DataFrame")) && truthy(self.attr("is_in_ipynb"))) {
        global("display")(global("HTML")(obj.attr("to_html")()));
        return;
    }
    self.attr("console").attr("print")(obj);
}

// Does nothing outside a notebook. Inside one, the stylesheet is read again and displayed at each
// call, and a missing ipynb.css raises.
void init_notebook(py::object self) {
    if (!truthy(self.attr("is_in_ipynb"))) return;
    py::object css = global("files")(global("resources")).attr("joinpath")("ipynb.css").attr("read_text")();
    global("display")(global("HTML")(py::str("<style>") + css + py::str("</style>")));
}

// ------------------------------------------------------------ the class

using native::param;

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object method(const char *name, std::vector<native::Param> params, native::Body body, py::object returns = {},
                  std::string doc = {}) {
    return vonta::ui::method("Ui", MODULE, name, std::move(params), std::move(body), std::move(returns),
                             std::move(doc));
}

// Adapts a two-argument operation to the bridge's body form: a[0] is self, a[1] the one argument,
// and None is the result. The lambda copies the function pointer, so it does not depend on this
// call's frame.
native::Body returns_none(void (*op)(py::object, py::object)) {
    return [op](native::Args &a) -> py::object {
        op(a[0], a[1]);
        return py::none();
    };
}

// Table and DataFrame are read once here, for the annotations. Replacing those globals later
// changes what show() tests against, but not the signatures.
native::Members ui_methods(py::object stdout_block) {
    py::object none = py::none(), str = builtin("str"), boolean = builtin("bool");
    py::object table = global("Table"), frame = global("DataFrame");
    py::object optional_str = py::module_::import("typing").attr("Optional")[str];
    return {
        {"__init__", method("__init__", {param("self")}, [](native::Args &a) -> py::object {
             init_ui(a[0]);
             return py::none();
         }, none)},
        {"_is_in_ipynb", native::staticmethod(method("_is_in_ipynb", {}, [](native::Args &) -> py::object {
             return py::bool_(is_in_ipynb());
         }, boolean, "Is the current execution shell ipynb based (or colab)?"))},
        {"print", method("print", {param("self"), param("text")}, returns_none(&print_text), none)},
        {"print_debug", method("print_debug", {param("self"), param("text")}, returns_none(&print_text), none)},
        {"print_markdown", method("print_markdown", {param("self"), param("markdown", str)},
                                  returns_none(&print_markdown), none)},
        {"clean_string", method("clean_string", {param("self"), param("val", str)}, [](native::Args &a) {
             return clean_string(a[0], a[1]);
         }, str)},
        {"_show_console_output", method("_show_console_output", {param("self")}, [](native::Args &a) -> py::object {
             return py::bool_(show_console_output(a[0]));
         }, boolean)},
        {"show", method("show", {param("self"), param("obj"), param("auto_format", boolean, py::bool_(true))},
                        [](native::Args &a) -> py::object {
                            show(a[0], a[1], a[2]);
                            return py::none();
                        }, none)},
        {"suppress_stdout", native::staticmethod(method("suppress_stdout", {}, [stdout_block](native::Args &) {
             // The captured factory makes a new block per call. That matters because a block can
             // be entered only once; a second enter on the same one raises.
             return stdout_block();
         }))},
        {"init_notebook", method("init_notebook", {param("self")}, [](native::Args &a) -> py::object {
             init_notebook(a[0]);
             return py::none();
         }, none)},
        {"df_to_table", method("df_to_table",
                               {param("self"), param("df", frame), param("rich_table", table),
                                param("show_index", boolean, py::bool_(true)),
                                param("index_name", optional_str, py::none())},
                               [](native::Args &a) { return vonta::ui::df_to_table(a[1], a[2], a[3], a[4]); },
                               table)},
    };
}

py::object build_ui_class(py::object stdout_block) {
    native::ClassInfo info;
    info.name = "Ui";
    info.module = MODULE;
    info.doc = "UI base class for Vontaro.";
    return native::new_class(info, {{"NA_REP", py::str("")}}, ui_methods(stdout_block));
}

void ui_body(py::module_ &m) {
    // release() gives up the reference without decrementing it, so the dict outlives this
    // function. It is the live dict, so names set on m below, or replaced later by callers, are
    // visible to global().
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
    // Must come last: building the method signatures looks up Table and DataFrame through
    // global(), which would raise NameError if they were not yet set. The argument is evaluated
    // first, so the block type is registered on the module before the class that hands out its
    // blocks.
    m.attr("Ui") = build_ui_class(vonta::ui::define_stdout_block(m));
}

vonta::Submodule ui_module{MODULE, &ui_body};

}  // namespace
