// native::Finally and native::wait_until, checked by test_native_helpers.py.
#include "native_testmod.hpp"

namespace testmod {
using namespace native;

void add_helper_samples(py::module_ &m) {
    // The clean-up's error must not escape a destructor (that would end the process).
    m.attr("clean_up_with") = function(info("clean_up_with", {param("callback")}), [](Args &a) -> py::object {
        py::object callback = a[0];
        Finally clean_up([callback] { callback(); });
        return py::str("done");
    });
    // Waits (GIL released) until flag.is_set(), or gives up after `limit` checks.
    m.attr("wait_for_flag") = function(
        info("wait_for_flag", {param("flag"), param("limit", builtin("int"), py::int_(-1))}, builtin("bool")),
        [](Args &a) -> py::object {
            long checks = 0, limit = a.get<long>(1);
            py::object flag = a[0];
            return py::bool_(wait_until([&] { return flag.attr("is_set")().cast<bool>(); },
                                        [&] { return limit >= 0 && ++checks > limit; }, 1.0));
        });
}

}  // namespace testmod
