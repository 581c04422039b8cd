#include "native/detail.hpp"

namespace native {

namespace {

void fill_body(py::dict ns, const ClassInfo &info, const Members &fields) {
    ns["__module__"] = py::str(info.module);
    ns["__qualname__"] = py::str(info.qualname.empty() ? info.name : info.qualname);
    if (!info.doc.empty()) ns["__doc__"] = py::str(info.doc);
    if (!info.annotations.empty()) ns["__annotations__"] = py::dict(info.annotations);  // a copy: metaclasses edit it
    for (const auto &[name, value] : fields) ns[py::str(name)] = value;
}

// What a class body would do for a method: set it and let descriptors that
// care learn their name (cached_property and the like).
void attach(py::handle cls, const std::string &name, const py::object &value) {
    py::setattr(cls, py::str(name), value);
    py::object type_of_value = py::type::of(value);
    if (py::hasattr(type_of_value, "__set_name__")) value.attr("__set_name__")(cls, py::str(name));
}

}  // namespace

py::object new_class(const ClassInfo &info, const Members &fields, const Members &methods) {
    if (info.name.empty()) throw py::value_error("class name is empty");
    if (info.module.empty()) throw py::value_error("class " + info.name + " needs a __module__");
    py::tuple bases(info.bases.size());
    for (std::size_t i = 0; i < info.bases.size(); ++i) bases[i] = info.bases[i];
    py::cpp_function exec_body([&](py::dict ns) { fill_body(ns, info, fields); });
    py::object cls = py::module_::import("types").attr("new_class")(py::str(info.name), bases, info.keywords, exec_body);
    for (const auto &[name, value] : methods) attach(cls, name, value);
    return cls;
}

}  // namespace native
