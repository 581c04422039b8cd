// PyInit_vonta_shared: the package root and the finder that serves every
// vonta_shared.* sub-module from this shared object.
#include "vonta_shared/registry.hpp"
#include "root.hpp"
#include "vonta_shared/python.hpp"

#include <dlfcn.h>

#include <map>
#include <stdexcept>

namespace py = pybind11;

namespace vonta {
namespace {

std::map<std::string, SubmoduleDef, std::less<>> &registry() {
    static std::map<std::string, SubmoduleDef, std::less<>> defs;
    return defs;
}

std::filesystem::path locate_shared_object() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&locate_shared_object), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("vonta_shared: cannot locate its own shared object");
    return std::filesystem::canonical(info.dli_fname);
}

// A resource reader for the data packages: files() is the folder itself.
struct FolderReader {
    std::filesystem::path dir;
    py::object files() const { return import_attr("pathlib", "Path")(dir.string()); }
};

struct Loader {
    py::object create_module(py::handle /*spec*/) const { return py::none(); }

    void exec_module(py::module_ module) const {
        auto name = module.attr("__name__").cast<std::string>();
        const SubmoduleDef *def = find_submodule(name);
        if (def == nullptr) throw py::import_error("No module named '" + name + "'");
        if (def->body != nullptr) def->body(module);
    }

    py::object get_resource_reader(const std::string &name) const {
        const SubmoduleDef *def = find_submodule(name);
        if (def == nullptr || def->kind != Kind::data_package) return py::none();
        return py::cast(FolderReader{package_dir() / def->data_dir});
    }

    bool is_package(const std::string &name) const {
        const SubmoduleDef *def = find_submodule(name);
        return def != nullptr && def->kind != Kind::module;
    }

    // `python -m NAME` asks the loader for code to run as __main__. The one
    // piece of Python text in the package: a call of the module's native main.
    py::object get_code(const std::string &name) const {
        const SubmoduleDef *def = find_submodule(name);
        if (def == nullptr || def->main == nullptr) return py::none();
        std::string line = "__spec__.loader.run_main(__spec__.name)";
        return builtin("compile")(line, "<" + name + ">", "exec");
    }

    py::object get_source(const std::string &) const { return py::none(); }

    void run_main(const std::string &name) const {
        py::module_::import(name.c_str());
        const SubmoduleDef *def = find_submodule(name);
        if (def == nullptr || def->main == nullptr) throw py::import_error("No runnable module named '" + name + "'");
        def->main();
    }
};

// One loader for every sub-module; deliberately never destroyed, so no Python
// object is released after the interpreter has gone.
const py::object &the_loader() {
    PYBIND11_CONSTINIT static Cached loader;
    return loader.get([] { return py::cast(Loader{}); });
}

struct Finder {
    py::object find_spec(const std::string &fullname, py::object /*path*/, py::object /*target*/) const {
        const SubmoduleDef *def = find_submodule(fullname);
        if (def == nullptr) return py::none();
        auto machinery = py::module_::import("importlib.machinery");
        py::object loader = the_loader();
        bool is_pkg = def->kind != Kind::module;
        std::string origin = shared_object_path().string();
        py::object spec = machinery.attr("ModuleSpec")(fullname, loader, py::arg("origin") = origin,
                                                       py::arg("is_package") = is_pkg);
        spec.attr("has_location") = true;
        if (def->kind == Kind::data_package) {
            py::list locations;
            locations.append((package_dir() / def->data_dir).string());
            spec.attr("submodule_search_locations") = locations;
        }
        return spec;
    }

    void invalidate_caches() const {}
};

}  // namespace

Submodule::Submodule(std::string name, ModuleBody body, Kind kind) {
    SubmoduleDef def;
    def.name = std::move(name);
    def.body = body;
    def.kind = kind;
    registry().emplace(def.name, std::move(def));
}

Submodule::Submodule(SubmoduleDef def) {
    auto key = def.name;
    registry().emplace(std::move(key), std::move(def));
}

const SubmoduleDef *find_submodule(std::string_view fullname) {
    auto it = registry().find(fullname);
    return it == registry().end() ? nullptr : &it->second;
}

const std::filesystem::path &shared_object_path() {
    static const std::filesystem::path path = locate_shared_object();
    return path;
}

const std::filesystem::path &package_dir() {
    static const std::filesystem::path dir = shared_object_path().parent_path();
    return dir;
}

void reexport(py::module_ &package, std::initializer_list<Export> exports, std::initializer_list<const char *> all) {
    for (const Export &e : exports) {
        py::module_ source = py::module_::import(e.module);
        for (const char *name : e.names) package.attr(name) = source.attr(name);
    }
    py::list names;
    for (const char *name : all) names.append(name);
    package.attr("__all__") = names;
}

py::object package_path() { return import_attr("pathlib", "Path")(package_dir().string()); }

}  // namespace vonta

namespace vonta {
namespace {

bool package_body_ran = false;

// `python -m NAME` imports the package before NAME (sys.argv[0] is "-m"
// until NAME is found); the interpreter's own command line says which NAME.
// A package's NAME runs its NAME.__main__.
bool started_as_standalone_main() {
    py::module_ sys = py::module_::import("sys");
    py::list script_argv = sys.attr("argv");
    if (py::len(script_argv) == 0 || py::str(script_argv[0]).cast<std::string>() != "-m") return false;
    py::list argv = sys.attr("orig_argv");
    for (std::size_t i = 0; i + 1 < py::len(argv); ++i) {
        if (py::str(argv[i]).cast<std::string>() != "-m") continue;
        std::string name = py::str(argv[i + 1]);
        const SubmoduleDef *def = find_submodule(name);
        if (def == nullptr && name == "vonta_shared") def = find_submodule("vonta_shared.__main__");
        return def != nullptr && def->standalone;
    }
    return false;
}

void init_package(py::module_ &m) {
    py::class_<FolderReader>(m, "_FolderReader", py::module_local())
        .def("files", &FolderReader::files);
    py::class_<Loader>(m, "_Loader", py::module_local())
        .def("create_module", &Loader::create_module, py::arg("spec"))
        .def("exec_module", &Loader::exec_module, py::arg("module"))
        .def("get_resource_reader", &Loader::get_resource_reader, py::arg("fullname"))
        .def("is_package", &Loader::is_package, py::arg("fullname"))
        .def("get_code", &Loader::get_code, py::arg("fullname"))
        .def("get_source", &Loader::get_source, py::arg("fullname"))
        .def("run_main", &Loader::run_main, py::arg("fullname"));
    py::class_<Finder>(m, "_Finder", py::module_local())
        .def("find_spec", &Finder::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
             py::arg("target") = py::none())
        .def("invalidate_caches", &Finder::invalidate_caches);

    // Sub-modules are imported while this function still runs: the package
    // must already be importable as a package by then.
    py::list path;
    path.append(package_dir().string());
    m.attr("__path__") = path;
    m.attr("__file__") = shared_object_path().string();
    import_attr("sys", "modules")["vonta_shared"] = m;

    // The finder goes first, ahead of the path finder, which would otherwise
    // take resources/ for a namespace package.
    import_attr("sys", "meta_path").attr("insert")(0, Finder{});

    if (!started_as_standalone_main()) {
        package_body_ran = true;
        run_package_body(m);
    }
}

// A failed start-up leaves nothing behind: the next import starts afresh.
void forget_package() {
    auto sys = py::module_::import("sys");
    py::list names;
    for (auto item : sys.attr("modules").cast<py::dict>()) {
        auto name = item.first.cast<std::string>();
        if (name == "vonta_shared" || name.rfind("vonta_shared.", 0) == 0) names.append(item.first);
    }
    for (auto name : names) PyDict_DelItem(sys.attr("modules").ptr(), name.ptr());
    py::list meta_path = sys.attr("meta_path");
    for (py::ssize_t i = py::len(meta_path) - 1; i >= 0; --i)
        if (py::isinstance<Finder>(meta_path[i])) meta_path.attr("pop")(i);
}

// Runs a step of the start; if it fails, the half-built package is removed
// (the next import starts afresh) and the step's own error goes on.
template <class Step> void or_forget_package(Step &&step) {
    try {
        step();
    } catch (...) {
        py::error_scope keep;
        try {
            forget_package();
        } catch (...) {
        }
        throw;
    }
}

PyModuleDef package_def{};

}  // namespace

void run_package_body_once() {
    if (package_body_ran) return;
    package_body_ran = true;
    py::module_ root = py::module_::import("vonta_shared");
    or_forget_package([&] { run_package_body(root); });
}

}  // namespace vonta

// Written out rather than through PYBIND11_MODULE so that an error raised while
// the package starts (a settings file that does not parse, say) reaches the
// importer as itself, not wrapped in a generic ImportError.
extern "C" PYBIND11_EXPORT PyObject *PyInit_vonta_shared() {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    try {
        auto m = py::module_::create_extension_module(
            "vonta_shared",
            "Shared layer of the Vontaro data-science library: settings, database, console and notebook "
            "output, HTTP server, typed records and REST API.",
            &vonta::package_def);
        vonta::or_forget_package([&] { vonta::init_package(m); });
        return m.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}
