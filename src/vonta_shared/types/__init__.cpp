// vonta_shared.types: the typed records, the log, blobs and performance
// reports, re-exported from their private modules.
#include "common.hpp"
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;

struct Export {
    const char *module;
    std::vector<const char *> names;
};

void body(py::module_ &m) {
    // Loading _blob loads _types_shared first; _log loads _log_entry, which
    // loads _log_level and _vonta_type.
    const Export exports[] = {
        {"_blob", {"Blob", "BlobDataType", "BlobResponse"}},
        {"_log", {"Log"}},
        {"_log_entry", {"LogEntry"}},
        {"_log_level", {"LogLevel"}},
        {"_perf_report", {"PerfReport"}},
        {"_vonta_type", {"VontaType"}},
        {"_types_shared", {"get_name_slug", "get_new_id"}},
    };
    for (const Export &e : exports) {
        py::module_ sub = py::module_::import(("vonta_shared.types." + std::string(e.module)).c_str());
        for (const char *name : e.names) m.attr(name) = sub.attr(name);
    }
    py::list all;
    for (const char *name : {"Blob", "BlobDataType", "BlobResponse", "Log", "LogEntry", "LogLevel", "PerfReport",
                             "VontaType", "get_name_slug", "get_new_id"})
        all.append(name);
    m.attr("__all__") = all;
}

vonta::Submodule reg{"vonta_shared.types", &body, vonta::Kind::package};

}  // namespace
