#include "ids.hpp"

#include "vonta_shared/python.hpp"

namespace vonta {
namespace py = pybind11;

namespace {
// Changing the salt changes every id from then on, never the stored ones, and
// the two id makers would stop agreeing if they held copies: keep it here only.
constexpr std::string_view record_id_salt = "3RT1U7N2LG7WI0OC 0JXHQJ4OUG3CN7MN LVJF8DL7O1M60OR1";
static_assert(record_id_salt.size() == 50);

// Looked up once: ids are made per stored row, and an import per call costs
// more than the encoding itself.
PYBIND11_CONSTINIT CachedAttr hashids_class{"hashids", "Hashids"};
PYBIND11_CONSTINIT CachedAttr system_random_class{"random", "SystemRandom"};

// Made once, as the constants of Python code are: an id is made on every GET
// /id/new and for every stored row.
PYBIND11_CONSTINIT Cached encoder_settings;
PYBIND11_CONSTINIT Interned randrange_name{"randrange"}, encode_name{"encode"};
}  // namespace

py::object record_id_encoder() {
    const py::object &settings = encoder_settings.get([] {
        py::dict out;
        out["min_length"] = record_id_min_length;
        out["alphabet"] = py::str(record_id_alphabet);
        out["salt"] = py::str(record_id_salt);
        return py::object(out);
    });
    PyObject *encoder = PyObject_Call(hashids_class().ptr(), py::tuple().ptr(), settings.ptr());
    if (encoder == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(encoder);
}

py::object new_record_id() {
    py::object encoder = record_id_encoder();
    py::object source = system_random_class()();
    py::int_ start(0), stop(record_id_stop);
    py::object n = call_method(source, randrange_name(), start, stop);
    return call_method(encoder, encode_name(), n);
}

}  // namespace vonta
