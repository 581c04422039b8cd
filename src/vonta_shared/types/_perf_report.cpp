// vonta_shared.types._perf_report: PerfReport, a named report of timers
// (data frames), shown as one console panel.
#include "common.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using namespace vonta::types;

constexpr const char *module_name = "vonta_shared.types._perf_report";
// Shown at the foot of each panel, whether or not the report has timers.
constexpr const char *timers_note =
    "(Timers are available as a collection of pandas dataframes on the `timers` attribute of the `PerfReport` "
    "type.)";

// Align wraps one renderable and leaves it unchanged, so text and other rich objects can both be
// centred this way.
py::object centred(py::object renderable) {
    return import_attr("rich.align", "Align")(renderable, "align"_a = "center");
}

// Gathers the parts in display order (description, body, one table per data frame, the note) and
// prints them as one panel. The console and the table helper come from the module's ui at each
// call, so replacing that attribute affects reports that already exist.
void show(py::object module, py::object self) {
    py::object ui = module.attr("ui");
    py::list parts;
    py::object description = self.attr("description");
    // The description is shown as written, never read as console markup.
    if (truthy(description)) parts.append(centred(plain_text(description)));
    // Unlike the description, the body is rendered as Markdown. None and an empty text both leave
    // the part out.
    py::object body = self.attr("body");
    if (truthy(body)) parts.append(import_attr("rich.markdown", "Markdown")(body));
    py::object timers = self.attr("timers");
    // The truth test is on the dictionary, so None and {} are skipped alike. It must not be moved
    // to a frame, because pandas raises ValueError for the truth value of a DataFrame.
    if (truthy(timers)) {
        py::object frame_type = import_attr("pandas", "DataFrame");
        py::object table_type = import_attr("rich.table", "Table");
        for (auto item : timers.attr("items")()) {
            py::object frame = item[py::int_(1)];
            // Values of another type are passed over without an error: {"load": frame, "note":
            // "x"} shows one table, titled "load".
            if (!is_instance(frame, frame_type)) continue;
            py::object table = table_type("title"_a = item[py::int_(0)], "expand"_a = true);
            parts.append(ui.attr("df_to_table")("df"_a = frame, "show_index"_a = false, "rich_table"_a = table));
        }
    }
    parts.append(centred(plain_text(py::str(timers_note))));
    // Group takes its renderables as separate arguments, hence the unpacking. The note above is
    // added in all cases, so the group has at least one part.
    py::object group = import_attr("rich.console", "Group")(*py::tuple(parts));
    ui.attr("console").attr("print")(import_attr("rich.panel", "Panel")(group, "title"_a = self.attr("name")));
}

void body(py::module_ &m) {
    m.attr("ui") = import_attr("vonta_shared", "ui");
    py::object new_id = import_attr("vonta_shared.types._types_shared", "get_new_id");
    m.attr("get_new_id") = new_id;
    py::object Field = import_attr("sqlmodel", "Field");
    py::object str_type = builtin("str");

    py::dict annotations;
    annotations["id"] = str_type;
    annotations["name"] = str_type;
    annotations["description"] = optional(str_type);
    annotations["body"] = optional(str_type);
    py::object frames = import_attr("typing", "Dict")[py::make_tuple(str_type, import_attr("pandas", "DataFrame"))];
    annotations["timers"] = optional(frames);
    annotations["timers_json"] = optional(str_type);
    // Data frames are not pydantic types: the model must accept them as they are.
    py::object config = builtin("type")("Config", py::tuple(), py::dict("arbitrary_types_allowed"_a = true));
    native::Members fields = {
        {"__annotations__", annotations},
        {"Config", config},
        {"id", Field("default_factory"_a = new_id, "primary_key"_a = true)},
        {"name", py::str("Performance Report")},
        {"description", py::none()},
        {"body", py::none()},
        {"timers", py::none()},
        {"timers_json", py::none()},
    };
    native::ClassInfo info{"PerfReport", "", module_name, "Performance report.", {import_attr("sqlmodel", "SQLModel")}};
    info.keywords["table"] = false;
    native::Class cls(info);
    py::object module = m;
    cls.fields(fields)
        .def("show", {param("self")}, py::none(),
             native::procedure([module](Args &a) { show(module, a[0]); }),
             "Display the performance report in a context-aware manner.")
        .def("_ipython_display_", {param("self")}, py::none(),
             native::procedure([](Args &a) { a[0].attr("show")(); }),
             "Display the performance report in a Jupyter notebook.");
    m.attr("PerfReport") = cls.build();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
