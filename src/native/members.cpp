/*
 * Collects the description of a Python class step by step and hands it over in one call at the
 * end. Fields and members go into two separate lists in the order they were added, and the adding
 * calls return the builder so they can be chained. Each function is created at once under its
 * plain name, while the name it is stored under may be mangled. A free function does the same for
 * a class that already exists, setting the attribute directly.
 */
#include "native/detail.hpp"

namespace native {

namespace {

// What a class body does to `__name` (not a dunder): it becomes
// `_<class name without leading underscores>__name`.
std::string stored_name(const std::string &class_name, const std::string &name) {
    // In class _Foo, __x is stored as _Foo__x, while __init__ and _x stay as they are.
    bool is_private = name.size() > 2 && name.compare(0, 2, "__") == 0 &&
                      !(name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0);
    if (!is_private) return name;
    auto first = class_name.find_first_not_of('_');
    // A class name made only of underscores leaves nothing to prefix, so the name is kept, as in
    // Python.
    if (first == std::string::npos) return name;
    return "_" + class_name.substr(first) + name;
}

}  // namespace

Class::Class(ClassInfo info) : info_(std::move(info)) {
    // Members build their own qualified names from this one, so it must be filled before any is
    // added. A nested class passes its own, such as Outer.Inner, giving Outer.Inner.run for a
    // method run.
    if (info_.qualname.empty()) info_.qualname = info_.name;
}

Class &Class::field(std::string name, py::object value) {
    fields_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Class &Class::fields(const Members &values) {
    fields_.insert(fields_.end(), values.begin(), values.end());
    return *this;
}

FunctionInfo Class::method_info(std::string name, std::vector<Param> params, py::object returns,
                                std::string doc) const {
    // Built before the next line moves name away. The class's own info is copied, since later
    // members need it too.
    std::string qualname = info_.qualname + "." + name;
    return {std::move(name), std::move(qualname), info_.module, std::move(doc), std::move(params), std::move(returns)};
}

// Mangling uses the plain class name, not the qualified one, so nesting does not affect the stored
// name.
Class &Class::add(std::string name, py::object member) {
    methods_.emplace_back(stored_name(info_.name, name), std::move(member));
    return *this;
}

Class &Class::def(std::string name, std::vector<Param> params, py::object returns, Body body, std::string doc) {
    // Here name is copied, because the add call below still needs it.
    py::object fn = function(method_info(name, std::move(params), std::move(returns), std::move(doc)), std::move(body));
    return add(std::move(name), std::move(fn));
}

Class &Class::def_static(std::string name, std::vector<Param> params, py::object returns, Body body,
                         std::string doc) {
    py::object fn = function(method_info(name, std::move(params), std::move(returns), std::move(doc)), std::move(body));
    return add(std::move(name), staticmethod(std::move(fn)));
}

Class &Class::def_classmethod(std::string name, std::vector<Param> params, py::object returns, Body body,
                              std::string doc) {
    py::object fn = function(method_info(name, std::move(params), std::move(returns), std::move(doc)), std::move(body));
    return add(std::move(name), classmethod(std::move(fn)));
}

Class &Class::def_property(std::string name, py::object returns, Body getter, std::string doc) {
    py::object fn = function(method_info(name, {param("self")}, std::move(returns), std::move(doc)), std::move(getter));
    return add(std::move(name), property(std::move(fn)));
}

Class &Class::def_generator(std::string name, std::vector<Param> params, py::object returns, GeneratorBody body,
                            std::string doc) {
    py::object fn = generator_function(method_info(name, std::move(params), std::move(returns), std::move(doc)),
                                       std::move(body));
    return add(std::move(name), std::move(fn));
}

Class &Class::def_coroutine(std::string name, std::vector<Param> params, py::object returns, CoroutineBody body,
                            std::string doc) {
    py::object fn = coroutine_function(method_info(name, std::move(params), std::move(returns), std::move(doc)),
                                       std::move(body));
    return add(std::move(name), std::move(fn));
}

// Runs the decorator at once on the latest entry and stores the result in its place. That entry
// may already be a staticmethod, classmethod or property wrapper. Calls apply from the inside out:
// decorate(a) then decorate(b) gives b(a(f)), like @b written above @a.
Class &Class::decorate(const py::object &decorator) {
    if (methods_.empty()) throw py::value_error("class " + info_.name + ": no member to decorate");
    methods_.back().second = decorator(methods_.back().second);
    return *this;
}

// The name is stored exactly as given, without mangling. The value joins the same list as the
// methods, so a following decorate call would act on it.
Class &Class::attr(std::string name, py::object value) {
    methods_.emplace_back(std::move(name), std::move(value));
    return *this;
}

py::object Class::build() const { return new_class(info_, fields_, methods_); }

void def(py::handle cls, std::string name, std::vector<Param> params, py::object returns, Body body,
         std::string doc) {
    std::string class_name = py::str(cls.attr("__name__"));
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    std::string module = py::str(cls.attr("__module__"));
    py::object fn = function({name, std::move(qualname), std::move(module), std::move(doc), std::move(params),
                              std::move(returns)},
                             std::move(body));
    // The function reports its plain name, but the attribute is set under the mangled one,
    // replacing an attribute the class already holds there.
    py::setattr(cls, py::str(stored_name(class_name, name)), fn);
}

}  // namespace native
