// Classes built through their base's metaclass, checked by
// test_native_classes.py with lagom, pickle, dill, attrs, pydantic, SQLModel.
#include "native_testmod.hpp"

namespace testmod {
using namespace native;

namespace {

// The qualname stays empty unless the caller sets it afterwards. The module name matters for
// pickling, which finds a class again by its module and qualname.
ClassInfo class_info(std::string name, std::vector<py::object> bases = {}, py::dict keywords = {},
                     py::dict annotations = {}, std::string doc = {}) {
    return ClassInfo{std::move(name), {}, module_name, std::move(doc), std::move(bases), std::move(keywords),
                     std::move(annotations)};
}

// A native __init__ that stores its named arguments on self.
py::object storing_init(std::string qualname, std::vector<Param> params) {
    // With self in front, `stored[i]` names the argument in `a[i]`, which is why the loop below
    // starts at 1. For Point, `a[1]` is x and `a[2]` is y.
    params.insert(params.begin(), param("self"));
    // Copied before `params` is moved away below; the lambda keeps its own copy because it
    // outlives this call.
    auto stored = params;
    return function(info("__init__", std::move(params), py::none(), {}, std::move(qualname)),
                    [stored](Args &a) -> py::object {
                        for (std::size_t i = 1; i < stored.size(); ++i) py::setattr(a[0], py::str(stored[i].name), a[i]);
                        return py::none();
                    });
}

// Equal means exactly the same class and equal attributes. The class is compared first, so
// comparing with a value such as 3 gives False without reading a `__dict__` that it lacks.
py::object equal_by_dict() {
    return function(info("__eq__", {param("self"), param("other")}, builtin("bool")), [](Args &a) -> py::object {
        return py::bool_(py::type::of(a[0]).is(py::type::of(a[1])) &&
                         a[0].attr("__dict__").equal(a[1].attr("__dict__")));
    });
}

// Engine() and Car(engine: Engine), both with native __init__s, for lagom.
void add_lagom_classes(py::module_ &m) {
    // Engine must exist first, since the class object itself annotates Car's parameter; lagom
    // reads that annotation to know what to build and pass in.
    py::object engine = new_class(class_info("Engine", {}, {}, {}, "Makes cars go."), {},
                                  {{"__init__", storing_init("Engine.__init__", {})}});
    py::object car = new_class(class_info("Car"), {},
                               {{"__init__", storing_init("Car.__init__", {param("engine", engine)})}});
    m.attr("Engine") = engine;
    m.attr("Car") = car;
}

void add_picklable_class(py::module_ &m) {
    auto init = storing_init("Point.__init__", {param("x", builtin("int")), param("y", builtin("int"), py::int_(0))});
    // Python sets `__hash__` to None by itself only when `__eq__` is in the class body, so for
    // methods attached afterwards it is given explicitly. `dimensions` belongs to the class and
    // thus takes no part in the comparison of instances.
    m.attr("Point") = new_class(class_info("Point"), {{"dimensions", py::int_(2)}},
                                {{"__init__", init}, {"__eq__", equal_by_dict()}, {"__hash__", py::none()}});
    // A nested class: found again through its dotted __qualname__.
    auto inner = class_info("Inner");
    inner.qualname = "Point.Inner";
    // Inner stores nothing, so any two of its instances are equal, as an instance and its
    // unpickled copy must be.
    m.attr("Point").attr("Inner") = new_class(inner, {}, {{"__eq__", equal_by_dict()}, {"__hash__", py::none()}});
}

// attr.ib()s in the body, in creation order, with a method attached afterwards.
py::object make_attrs_class() {
    py::module_ attr = py::module_::import("attr");
    // The braced list is evaluated left to right, so zeta is created first. attrs then takes zeta
    // as the first argument, although alpha sorts before it, and accepts alpha's default because
    // no mandatory field follows. Pair(2).total() is 3.
    Members fields{{"zeta", attr.attr("ib")()}, {"alpha", attr.attr("ib")(py::arg("default") = 1)}};
    auto total = function(info("total", {param("self")}, builtin("int"), {}, "Pair.total"), [](Args &a) -> py::object {
        return a[0].attr("zeta") + a[0].attr("alpha");
    });
    return attr.attr("s")(new_class(class_info("Pair"), fields, {{"total", total}}));
}

// A pydantic model: annotated fields in the body, a native method set after.
py::object make_pydantic_model() {
    // The metaclass collects fields while the class is being created, so annotations and the
    // default must be there by then. With size left at 3, a Box named "a" has the label "a:3".
    py::dict annotations;
    annotations["name"] = builtin("str");
    annotations["size"] = builtin("int");
    auto label = function(info("label", {param("self")}, builtin("str"), {}, "Box.label"), [](Args &a) -> py::object {
        return py::str("{}:{}").format(a[0].attr("name"), a[0].attr("size"));
    });
    return new_class(class_info("Box", {py::module_::import("pydantic").attr("BaseModel")}, {}, annotations,
                                "A box."),
                     {{"size", py::int_(3)}}, {{"label", label}});
}

// A SQLModel table: the metaclass keyword table=True reaches the metaclass.
py::object make_table(std::string name) {
    // The caller chooses the name because SQLModel derives the table name from it, and a second
    // table of the same name in the shared metadata is an error.
    py::module_ sqlmodel = py::module_::import("sqlmodel");
    py::dict annotations;
    // Optional with a default of None, since the database assigns the key only when the row is
    // inserted.
    annotations["id"] = typing("Optional")[builtin("int")];
    annotations["name"] = builtin("str");
    py::dict keywords;
    keywords["table"] = true;
    return new_class(class_info(std::move(name), {sqlmodel.attr("SQLModel")}, keywords, annotations),
                     {{"id", sqlmodel.attr("Field")(py::arg("default") = py::none(), py::arg("primary_key") = true)}});
}

// A uvicorn server that serves from any thread: uvicorn calls the override.
py::object make_quiet_server_class() {
    // Python allows signal handlers to be set only from the main thread. The override sets none
    // and leaves a flag on the server, by which a test can see that it was called.
    auto skip = function(info("install_signal_handlers", {param("self")}, py::none(), {}, "QuietServer.install_signal_handlers"),
                         [](Args &a) -> py::object {
                             a[0].attr("signal_handlers_skipped") = true;
                             return py::none();
                         });
    return new_class(class_info("QuietServer", {py::module_::import("uvicorn").attr("Server")}), {},
                     {{"install_signal_handlers", skip}});
}

}  // namespace

// Engine, Car and Point are made at import and stay module attributes, where pickle can look them
// up. The other classes are built on call, so attrs, pydantic, SQLModel and uvicorn are imported
// only when their sample is requested.
void add_class_samples(py::module_ &m) {
    m.attr("make_quiet_server_class") = function(info("make_quiet_server_class", {}),
                                                 [](Args &) { return make_quiet_server_class(); });
    add_lagom_classes(m);
    add_picklable_class(m);
    m.attr("make_attrs_class") = function(info("make_attrs_class", {}), [](Args &) { return make_attrs_class(); });
    m.attr("make_pydantic_model") = function(info("make_pydantic_model", {}),
                                             [](Args &) { return make_pydantic_model(); });
    m.attr("make_table") = function(info("make_table", {param("name", builtin("str"))}),
                                    [](Args &a) { return make_table(a.get<std::string>(0)); });
}

}  // namespace testmod
