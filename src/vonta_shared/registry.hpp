// Sub-modules of the package. Each .cpp that defines a sub-module registers
// its body at static-initialisation time:
//
//   static vonta::Submodule const_module{"vonta_shared.const", &const_body};
//
// The finder (package.cpp) serves every registered name from this shared
// object, running the body the first time the name is imported.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vonta {
namespace py = pybind11;

using ModuleBody = void (*)(py::module_ &);

enum class Kind {
    module,        // a plain module
    package,       // a code package (sub-modules are ours too)
    data_package,  // a package whose files live in the resource folder
};

struct SubmoduleDef {
    std::string name;          // full dotted name
    ModuleBody body = nullptr; // may be null for a data package with no code
    Kind kind = Kind::module;
    std::string data_dir;      // data packages: folder relative to the package folder
    void (*main)() = nullptr;  // set for modules runnable with `python -m`
    // Run with `python -m`, the package root skips its body (no settings, no
    // database): the process needs none of the package's objects, or its main
    // runs the body itself, through run_package_body_once(), to report what
    // stops it in its own words.
    bool standalone = false;
};

struct Submodule {
    Submodule(std::string name, ModuleBody body, Kind kind = Kind::module);
    Submodule(SubmoduleDef def);
};

const SubmoduleDef *find_submodule(std::string_view fullname);

// Sub-packages publish the public names of their private modules: each
// Export copies `names` from `module` onto the package, in the given order
// (which is also the order the modules load in); `all` becomes __all__.
struct Export {
    const char *module;
    std::vector<const char *> names;
};
void reexport(py::module_ &package, std::initializer_list<Export> exports, std::initializer_list<const char *> all);

// The folder vonta_shared/ that holds the shared object and resources/.
const std::filesystem::path &package_dir();
// The shared object itself.
const std::filesystem::path &shared_object_path();

// The package root's body, unless the import of the package has run it.
void run_package_body_once();

// pathlib.Path of the package folder (a fresh object each call).
py::object package_path();

}  // namespace vonta
