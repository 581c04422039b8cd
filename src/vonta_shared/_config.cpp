// vonta_shared._config: the settings source and the settings record.
//
// Every setting has one upper-case name, used alike in the settings files, in
// VONTA_-prefixed environment variables and as a field of Config. Defaults are
// read from the source once, when this module loads; the estimator size limit
// is the exception and is asked of the source at every construction.
#include "native/native.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace py = pybind11;

constexpr const char *module_name = "vonta_shared._config";
constexpr long estimator_size_limit_fallback = 30000000;
constexpr long estimator_size_limit_max = 40000000;

constexpr const char *settings_files[] = {"settings.toml", ".secrets.toml"};

py::object make_settings_source() {
    py::list files;
    for (const char *name : settings_files) files.append(name);
    return vonta::import_attr("dynaconf", "Dynaconf")(
        py::arg("environments") = true, py::arg("envvar_prefix") = "VONTA", py::arg("settings_files") = files);
}

py::list default_palette() {
    py::list colours;
    for (const char *c : {"#AF3D31", "#2C6FBF", "#2A9E35", "#7C308E", "#BCA958", "#3E2599", "#32759B", "#719E10"})
        colours.append(c);
    return colours;
}

// The kind of value a field holds. TOML gives every value of the settings
// files (and of the variables, which the source reads as TOML) its type, so a
// value is taken only as what it is: a quoted "false" is a text, not a
// boolean. The few conversions below lose nothing and are what the record
// itself accepts for the field.
enum class Kind { boolean, integer, text, optional_text, list, table };

py::object annotation(Kind kind) {
    using vonta::builtin;
    switch (kind) {
    case Kind::boolean: return builtin("bool");
    case Kind::integer: return builtin("int");
    case Kind::text: return builtin("str");
    case Kind::optional_text: return vonta::optional(builtin("str"));
    case Kind::list: return builtin("list");
    case Kind::table: return builtin("dict");
    }
    throw std::logic_error("unknown setting kind");
}

const char *wanted(Kind kind) {
    switch (kind) {
    case Kind::boolean: return "true or false";
    case Kind::integer: return "an integer";
    case Kind::text:
    case Kind::optional_text: return "a text";
    case Kind::list: return "a list";
    case Kind::table: return "a table";
    }
    throw std::logic_error("unknown setting kind");
}

bool is_integer(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// The value as the field takes it, or none when the field cannot take it.
std::optional<py::object> as_kind(Kind kind, const py::object &v) {
    PyObject *p = v.ptr();
    switch (kind) {
    case Kind::boolean:
        if (PyBool_Check(p)) return v;
        // 0 and 1 have always worked where a flag is tested for truth.
        if (is_integer(v) && (v.equal(py::int_(0)) || v.equal(py::int_(1)))) return py::bool_(vonta::truthy(v));
        return std::nullopt;
    case Kind::integer:
        if (is_integer(v)) return v;
        // 3e7 in TOML is a float; a whole one is that integer.
        if (PyFloat_Check(p) && std::isfinite(PyFloat_AS_DOUBLE(p)) &&
            PyFloat_AS_DOUBLE(p) == std::floor(PyFloat_AS_DOUBLE(p)))
            return vonta::builtin("int")(v);
        return std::nullopt;
    case Kind::optional_text:
        if (v.is_none()) return v;
        [[fallthrough]];
    case Kind::text:
        if (PyUnicode_Check(p)) return v;
        // A variable's 12345 is read as an integer; as a text it is "12345".
        if (is_integer(v)) return py::str(v);
        return std::nullopt;
    case Kind::list:
        if (PyList_Check(p)) return v;
        return std::nullopt;
    case Kind::table:
        if (PyDict_Check(p)) return v;
        return std::nullopt;
    }
    return std::nullopt;
}

// "the text 'false'", "the integer 5", "the boolean true": the value as the
// user wrote it, shortened where it is long.
std::string described(const py::object &v) {
    PyObject *p = v.ptr();
    if (PyBool_Check(p)) return vonta::truthy(v) ? "the boolean true" : "the boolean false";
    if (v.is_none()) return "none";
    std::string shown, kind;
    if (PyUnicode_Check(p)) kind = "text", shown = py::repr(v);
    else if (PyLong_Check(p)) kind = "integer", shown = py::repr(v);
    else if (PyFloat_Check(p)) kind = "number", shown = py::repr(v);
    else if (PyList_Check(p)) kind = "list", shown = py::repr(vonta::builtin("list")(v));
    else if (PyDict_Check(p)) kind = "table", shown = py::repr(vonta::builtin("dict")(v));
    else kind = py::str(py::type::handle_of(v).attr("__name__")), shown = py::repr(v);
    constexpr std::size_t longest = 80;
    if (shown.size() > longest) shown = shown.substr(0, longest) + "...";
    return "the " + kind + " " + shown;
}

// Where the source took the setting from: the settings file's name, or the
// environment variable's. Only asked when the value is wrong, so it may cost
// a second lookup; a source that cannot tell gives an empty text.
std::string origin(const py::object &settings, const char *name) {
    try {
        py::list history = vonta::import_attr("dynaconf.utils.inspect", "get_history")(settings, name);
        if (py::len(history) == 0) return "";
        py::object last = history[py::len(history) - 1];  // the source loaded last wins
        std::string loader = py::str(last["loader"]);
        if (loader.rfind("env", 0) == 0) return std::string("VONTA_") + name;
        if (loader == "set_method") return "set at run time";
        return py::str(vonta::import_attr("pathlib", "Path")(last["identifier"]).attr("name"));
    } catch (py::error_already_set &) {
        return "";
    }
}

[[noreturn]] void refuse(const py::object &settings, const char *name, const std::string &rule,
                         const py::object &value) {
    std::string where = origin(settings, name);
    vonta::raise(vonta::builtin("ValueError")(std::string(name) + " must be " + rule + ", not " + described(value) +
                                              (where.empty() ? "" : " (" + where + ")")));
}

// The source's value of a setting in the field's kind, or the fallback when
// the source holds none (the fallbacks are right as they are, APP_PATH's
// path value too).
py::object read_setting(const py::object &settings, const char *name, Kind kind, const py::object &fallback) {
    py::object value = settings.attr("get")(name, fallback);
    if (value.is(fallback)) return value;
    std::optional<py::object> taken = as_kind(kind, value);
    if (!taken) refuse(settings, name, wanted(kind), value);
    // A variable's 0x10 or 1_000 reads as an integer too: a text field takes
    // the digits as the variable wrote them, not the number's own.
    if ((kind == Kind::text || kind == Kind::optional_text) && is_integer(value)) {
        std::string variable = std::string("VONTA_") + name;
        py::object environ = vonta::import_attr("os", "environ");
        if (origin(settings, name) == variable && vonta::truthy(environ.attr("__contains__")(variable)))
            return environ[py::str(variable)].attr("strip")();
    }
    return *taken;
}

// Looks the source up through the module attribute at call time, as a module
// global would be, so a replaced _settings is the one asked. The bound is
// the field's own: a larger limit from the source is refused as an explicit
// one is.
py::object estimator_size_limit_factory() {
    native::FunctionInfo info;
    info.name = "_estimator_size_limit_bytes";
    info.module = module_name;
    return native::function(std::move(info), [](native::Args &) -> py::object {
        py::object settings = py::module_::import(module_name).attr("_settings");
        const char *name = "ESTIMATOR_SIZE_LIMIT_BYTES";
        py::object value = read_setting(settings, name, Kind::integer, py::int_(estimator_size_limit_fallback));
        if (value.cast<py::int_>() > py::int_(estimator_size_limit_max))
            refuse(settings, name, "at most " + std::to_string(estimator_size_limit_max), value);
        return value;
    });
}

// One field of the record: its kind and how its fallback is made. A null
// fallback maker marks the field whose default is a factory.
struct Setting {
    const char *name;
    Kind kind;
    std::function<py::object()> fallback;
};

std::vector<Setting> settings_table() {
    py::object text = vonta::builtin("str");
    py::object path = vonta::import_attr("pathlib", "Path");

    // Path fallbacks hang off the package folder (and its parent), which is
    // where the shared object really lies, not the working folder.
    auto package = [] { return vonta::package_path(); };
    auto output_dir = [package] { return py::object(package().attr("parent").attr("joinpath")(".output")); };
    auto as_text = [text](const py::object &p) { return text(p); };
    auto value = [](py::object v) { return std::function<py::object()>([v] { return v; }); };

    return {
        {"DEBUG_MODE", Kind::boolean, value(py::bool_(false))},
        {"DB_ENGINE_URL", Kind::optional_text, value(py::none())},
        {"DB_ALWAYS_REBUILD", Kind::boolean, value(py::bool_(false))},
        {"DB_USE_TEST_CONFIG", Kind::boolean, value(py::bool_(false))},
        {"DB_ECHO", Kind::boolean, value(py::bool_(false))},
        {"ESTIMATOR_SIZE_LIMIT_BYTES", Kind::integer, nullptr},
        {"APP_HOST", Kind::text, value(py::str("localhost"))},
        {"APP_PORT", Kind::integer, value(py::int_(8000))},
        // The one path fallback kept as a path value: the server mounts it as is.
        {"APP_PATH", Kind::text, [package] { return package().attr("joinpath")("resources", "_app"); }},
        {"OUTPUT_PATH", Kind::text, [=] { return as_text(output_dir()); }},
        // Built from the package folder, not from OUTPUT_PATH: moving the
        // output folder by setting moves neither of these.
        {"PICKLE_STORE_PATH", Kind::text, [=] { return as_text(output_dir().attr("joinpath")(".store")); }},
        {"SHOW_CONSOLE_OUTPUT", Kind::boolean, value(py::bool_(true))},
        {"SHOW_CONSOLE_DETAIL", Kind::boolean, value(py::bool_(false))},
        {"SHOW_PROGRESS", Kind::boolean, value(py::bool_(true))},
        {"CAPTURE_DEPENDENCY_LOGGING", Kind::boolean, value(py::bool_(false))},
        {"LOG_LEVEL", Kind::text, value(py::str("DEBUG"))},
        // "{time}" stays in the text: whoever opens the log fills it in.
        {"LOG_FILE", Kind::text, [=] { return as_text(output_dir().attr("joinpath")("logs", "vonta_{time}.log")); }},
        {"LOG_FILE_RETENTION", Kind::text, value(py::str("10 days"))},
        {"AVAILABLE_COLOR_PALLETE", Kind::list, [] { return py::object(default_palette()); }},
        {"GROUP_COLOR_MAPPING", Kind::table, [] { return py::object(py::dict()); }},
        {"H2O_FILE_STORE_PATH", Kind::text, value(py::str("./.output/.h2o-estimators"))},
        {"SETTINGS_FILE_ID", Kind::optional_text, value(py::none())},
        {"DEMOGRAPHIC_ESTIMATION_DATA_DIR", Kind::text,
         [=] { return as_text(path.attr("home")().attr("joinpath")(".cache", "vonta_disparity")); }},
    };
}

// The settings file that does not parse, found where the source looks for
// it; "a settings file" where that does not tell.
std::string unparsable_file() {
    py::object find_file = vonta::import_attr("dynaconf.utils.files", "find_file");
    py::object parse = vonta::import_attr("tomllib", "loads");
    for (const char *name : settings_files) {
        std::string found = py::str(find_file(name));
        if (found.empty()) continue;
        try {
            parse(vonta::import_attr("pathlib", "Path")(found).attr("read_text")(py::arg("encoding") = "utf-8"));
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ValueError)) return name;
            throw;
        }
    }
    return "a settings file";
}

// The first read loads the files: one that is not TOML is refused by name.
void load_settings_files(const py::object &settings) {
    try {
        settings.attr("get")("DEBUG_MODE");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) ||
            py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>() != "TOMLDecodeError")
            throw;
        // The parser's own error stays as the cause.
        py::object error = vonta::builtin("ValueError")(unparsable_file() + " is not valid TOML: " +
                                                        py::str(e.value()).cast<std::string>());
        error.attr("__cause__") = e.value();
        vonta::raise(error);
    }
}

void config_body(py::module_ &m) {
    py::object settings = make_settings_source();
    m.attr("_settings") = settings;
    load_settings_files(settings);

    auto pydantic = py::module_::import("pydantic");
    py::dict annotations;
    native::Members fields;
    for (const Setting &s : settings_table()) {
        annotations[s.name] = annotation(s.kind);
        py::object default_value =
            s.fallback ? read_setting(settings, s.name, s.kind, s.fallback())
                       : pydantic.attr("Field")(py::arg("default_factory") = estimator_size_limit_factory(),
                                                py::arg("le") = estimator_size_limit_max);
        fields.emplace_back(s.name, default_value);
    }

    native::ClassInfo info;
    info.name = "Config";
    info.module = module_name;
    info.bases = {pydantic.attr("BaseModel")};
    info.annotations = annotations;
    m.attr("Config") = native::new_class(info, fields);
}

vonta::Submodule config_module{module_name, &config_body};

}  // namespace
