// vonta_shared._config: the settings source and the settings record.
//
// Every setting has one upper-case name, used alike in the settings files, in
// VONTA_-prefixed environment variables and as a field of Config. Defaults are
// read from the source once, when this module loads; the estimator size limit
// is the exception and is asked of the source at every construction.
#include "native/native.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

#include <functional>
#include <vector>

namespace {
namespace py = pybind11;

constexpr const char *module_name = "vonta_shared._config";
constexpr long estimator_size_limit_fallback = 30000000;
constexpr long estimator_size_limit_max = 40000000;

py::object make_settings_source() {
    py::list files;
    files.append("settings.toml");
    files.append(".secrets.toml");
    return vonta::import_attr("dynaconf", "Dynaconf")(
        py::arg("environments") = true, py::arg("envvar_prefix") = "VONTA", py::arg("settings_files") = files);
}

// Looks the source up through the module attribute at call time, as a module
// global would be, so a replaced _settings is the one asked.
py::object estimator_size_limit_factory() {
    native::FunctionInfo info;
    info.name = "_estimator_size_limit_bytes";
    info.module = module_name;
    return native::function(std::move(info), [](native::Args &) -> py::object {
        py::object settings = py::module_::import(module_name).attr("_settings");
        return settings.attr("get")("ESTIMATOR_SIZE_LIMIT_BYTES", estimator_size_limit_fallback);
    });
}

py::list default_palette() {
    py::list colours;
    for (const char *c : {"#AF3D31", "#2C6FBF", "#2A9E35", "#7C308E", "#BCA958", "#3E2599", "#32759B", "#719E10"})
        colours.append(c);
    return colours;
}

// One field of the record: its type and how its fallback is made. A null
// fallback maker marks the field whose default is a factory.
struct Setting {
    const char *name;
    py::object type;
    std::function<py::object()> fallback;
};

std::vector<Setting> settings_table() {
    using vonta::builtin;
    py::object boolean = builtin("bool"), integer = builtin("int"), text = builtin("str");
    py::object optional_text = vonta::optional(text);
    py::object list = builtin("list"), mapping = builtin("dict");
    py::object path = vonta::import_attr("pathlib", "Path");

    // Path fallbacks hang off the package folder (and its parent), which is
    // where the shared object really lies, not the working folder.
    auto package = [] { return vonta::package_path(); };
    auto output_dir = [package] { return py::object(package().attr("parent").attr("joinpath")(".output")); };
    auto as_text = [text](const py::object &p) { return text(p); };
    auto value = [](py::object v) { return std::function<py::object()>([v] { return v; }); };

    return {
        {"DEBUG_MODE", boolean, value(py::bool_(false))},
        {"DB_ENGINE_URL", optional_text, value(py::none())},
        {"DB_ALWAYS_REBUILD", boolean, value(py::bool_(false))},
        {"DB_USE_TEST_CONFIG", boolean, value(py::bool_(false))},
        {"DB_ECHO", boolean, value(py::bool_(false))},
        {"ESTIMATOR_SIZE_LIMIT_BYTES", integer, nullptr},
        {"APP_HOST", text, value(py::str("localhost"))},
        {"APP_PORT", integer, value(py::int_(8000))},
        // The one path fallback kept as a path value: the server mounts it as is.
        {"APP_PATH", text, [package] { return package().attr("joinpath")("resources", "_app"); }},
        {"OUTPUT_PATH", text, [=] { return as_text(output_dir()); }},
        // Built from the package folder, not from OUTPUT_PATH: moving the
        // output folder by setting moves neither of these.
        {"PICKLE_STORE_PATH", text, [=] { return as_text(output_dir().attr("joinpath")(".store")); }},
        {"SHOW_CONSOLE_OUTPUT", boolean, value(py::bool_(true))},
        {"SHOW_CONSOLE_DETAIL", boolean, value(py::bool_(false))},
        {"SHOW_PROGRESS", boolean, value(py::bool_(true))},
        {"CAPTURE_DEPENDENCY_LOGGING", boolean, value(py::bool_(false))},
        {"LOG_LEVEL", text, value(py::str("DEBUG"))},
        // "{time}" stays in the text: whoever opens the log fills it in.
        {"LOG_FILE", text, [=] { return as_text(output_dir().attr("joinpath")("logs", "vonta_{time}.log")); }},
        {"LOG_FILE_RETENTION", text, value(py::str("10 days"))},
        {"AVAILABLE_COLOR_PALLETE", list, [] { return py::object(default_palette()); }},
        {"GROUP_COLOR_MAPPING", mapping, [] { return py::object(py::dict()); }},
        {"H2O_FILE_STORE_PATH", text, value(py::str("./.output/.h2o-estimators"))},
        {"SETTINGS_FILE_ID", optional_text, value(py::none())},
        {"DEMOGRAPHIC_ESTIMATION_DATA_DIR", text,
         [=] { return as_text(path.attr("home")().attr("joinpath")(".cache", "vonta_disparity")); }},
    };
}

void config_body(py::module_ &m) {
    py::object settings = make_settings_source();
    m.attr("_settings") = settings;

    auto pydantic = py::module_::import("pydantic");
    py::dict annotations;
    native::Members fields;
    for (const Setting &s : settings_table()) {
        annotations[s.name] = s.type;
        py::object default_value =
            s.fallback ? settings.attr("get")(s.name, s.fallback())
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
