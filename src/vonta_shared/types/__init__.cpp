// vonta_shared.types: the typed records, the log, blobs and performance
// reports, re-exported from their private modules.
#include "common.hpp"
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;

void body(py::module_ &m) {
    // Loading _blob loads _types_shared first; _log loads _log_entry, which
    // loads _log_level and _vonta_type.
    vonta::reexport(m,
                    {
                        {"vonta_shared.types._blob", {"Blob", "BlobDataType", "BlobResponse"}},
                        {"vonta_shared.types._log", {"Log"}},
                        {"vonta_shared.types._log_entry", {"LogEntry"}},
                        {"vonta_shared.types._log_level", {"LogLevel"}},
                        {"vonta_shared.types._perf_report", {"PerfReport"}},
                        {"vonta_shared.types._vonta_type", {"VontaType"}},
                        {"vonta_shared.types._types_shared", {"get_name_slug", "get_new_id"}},
                    },
                    {"Blob", "BlobDataType", "BlobResponse", "Log", "LogEntry", "LogLevel", "PerfReport", "VontaType",
                     "get_name_slug", "get_new_id"});
}

vonta::Submodule reg{"vonta_shared.types", &body, vonta::Kind::package};

}  // namespace
