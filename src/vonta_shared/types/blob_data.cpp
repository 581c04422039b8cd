// Blob data is written with the standard C pickler at protocol 5 whenever
// that stores what dill would: dill's pickler is written in Python and walks
// every cell of an object column, the C one does not. dill stores some
// objects differently: classes and functions defined in __main__ (by value,
// so they load in another process), instances of ndarray subclasses (with
// their __dict__), and whatever the standard pickler refuses (lambdas, local
// classes, modules). For those the whole object goes to dill as before.
// Reading stays dill.loads, which reads both kinds of stream.
#include "blob_data.hpp"

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

#include <cstring>

namespace vonta::types {
namespace {

constexpr const char *module_name = "vonta_shared.types._blob";
constexpr int fast_protocol = 5;

PYBIND11_CONSTINIT vonta::CachedAttr ndarray{"numpy", "ndarray"};
PYBIND11_CONSTINIT vonta::CachedAttr bytes_io{"io", "BytesIO"};
PYBIND11_CONSTINIT vonta::CachedAttr dill_dumps{"dill", "dumps"};
PYBIND11_CONSTINIT vonta::Cached standard_pickler;
PYBIND11_CONSTINIT vonta::Cached pickled_type;
PYBIND11_CONSTINIT vonta::Cached pickler_object;

// The module a class or function says it was defined in; for any other
// object, its class's. No module at all counts as __main__ for classes and
// functions: dill stores those by value too.
bool defined_in_main(py::handle obj) {
    bool own = PyType_Check(obj.ptr()) || PyFunction_Check(obj.ptr());
    py::handle owner = own ? obj : py::handle(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    PyObject *module = PyObject_GetAttrString(owner.ptr(), "__module__");
    if (!module) {
        PyErr_Clear();
        return false;
    }
    py::object held = py::reinterpret_steal<py::object>(module);
    if (module == Py_None) return own;
    const char *text = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(text, "__main__") == 0;
}

bool ndarray_subclass_instance(py::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    auto *base = reinterpret_cast<PyTypeObject *>(ndarray().ptr());
    return type != base && PyType_IsSubtype(type, base);
}

// Called by the C pickler for every object but the plainest (None, numbers,
// text, bytes, exact lists, tuples and dicts), before it reduces the object.
py::object reducer_override() {
    native::FunctionInfo info{"reducer_override", "_StandardPickler.reducer_override", module_name,
                              "Refuse what dill stores differently; reduce everything else as usual.",
                              {native::param("self"), native::param("obj")}};
    return native::function(std::move(info), [](native::Args &a) -> py::object {
        const py::object &obj = a[1];
        if (defined_in_main(obj) || ndarray_subclass_instance(obj))
            vonta::raise(vonta::import_attr("pickle", "PicklingError")("stored by value"));
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    });
}

const py::object &standard_pickler_class() {
    return standard_pickler.get([] {
        native::ClassInfo info{"_StandardPickler", "", module_name,
                               "The C pickler, refusing objects that dill stores differently.",
                               {vonta::import_attr("pickle", "Pickler")}, py::dict()};
        return native::new_class(info, {}, {{"reducer_override", reducer_override()}});
    });
}

const py::object &already_pickled_class() {
    return pickled_type.get([] {
        native::ClassInfo info{"_AlreadyPickled", "", module_name, "Blob data that is already pickled.",
                               {vonta::builtin("object")}, py::dict()};
        return native::new_class(info, {});
    });
}

// None when the standard pickler refuses the object or anything in it.
py::object pickle_with_standard(py::handle data) {
    py::object buffer = bytes_io()();
    try {
        standard_pickler_class()(buffer, fast_protocol).attr("dump")(data);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    return buffer.attr("getvalue")();
}

py::object dumps(py::handle data, py::handle protocol) {
    if (vonta::is_instance(data, already_pickled_class())) return data.attr("pickled");
    py::object pickled = pickle_with_standard(data);
    if (!pickled.is_none()) return pickled;
    py::object level = protocol.is_none() ? py::object(py::int_(fast_protocol)) : py::reinterpret_borrow<py::object>(protocol);
    return dill_dumps()(data, level);
}

}  // namespace

py::bytes pickle_blob_data(py::handle data) { return dumps(data, py::none()); }

long long pickle_blob_data_to(py::handle data, py::handle file) {
    long long start = file.attr("tell")().cast<long long>();
    try {
        standard_pickler_class()(file, fast_protocol).attr("dump")(data);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
        file.attr("seek")(start);
        file.attr("truncate")();
        file.attr("write")(dill_dumps()(data, fast_protocol));
    }
    return file.attr("tell")().cast<long long>() - start;
}

py::object already_pickled(py::bytes pickled) {
    py::object value = already_pickled_class()();
    value.attr("pickled") = std::move(pickled);
    return value;
}

py::object blob_pickler() {
    return pickler_object.get([] {
        native::FunctionInfo info{"dumps", "_blob_pickler.dumps", module_name,
                                  "Pickle blob data: the standard pickler where it stores what dill would, else dill.",
                                  {native::param("obj"), native::param("protocol", {}, py::none())}};
        py::object dumps_fn = native::function(std::move(info), [](native::Args &a) -> py::object {
            return dumps(a[0], a[1]);
        });
        return vonta::import_attr("types", "SimpleNamespace")(py::arg("dumps") = dumps_fn,
                                                              py::arg("loads") = vonta::import_attr("dill", "loads"));
    });
}

}  // namespace vonta::types
