#include "common.hpp"

namespace vonta::types {

std::vector<py::object> from_import(const char *module, std::initializer_list<const char *> names) {
    py::module_ mod = py::module_::import(module);
    std::vector<py::object> found;
    found.reserve(names.size());
    for (const char *name : names) {
        if (py::hasattr(mod, name)) {
            found.push_back(mod.attr(name));
            continue;
        }
        // A sub-module already imported counts, as in the import statement.
        py::object modules = import_attr("sys", "modules");
        py::object sub = modules.attr("get")(std::string(module) + "." + name);
        if (!sub.is_none()) {
            found.push_back(sub);
            continue;
        }
        py::object file = py::getattr(mod, "__file__", py::none());
        std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
        std::string message = "cannot import name '" + std::string(name) + "' from '" + module + "' (" + where + ")";
        py::object error = builtin("ImportError")(message, py::arg("name") = module, py::arg("path") = file);
        raise(error);
    }
    return found;
}

}  // namespace vonta::types
