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
}  // namespace

py::object record_id_encoder() {
    return hashids_class()(
        py::arg("min_length") = record_id_min_length, py::arg("alphabet") = py::str(record_id_alphabet),
        py::arg("salt") = py::str(record_id_salt));
}

py::object new_record_id() {
    py::object encoder = record_id_encoder();
    py::object source = system_random_class()();
    py::object n = source.attr("randrange")(0, record_id_stop);
    return encoder.attr("encode")(n);
}

}  // namespace vonta
