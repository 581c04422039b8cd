// vonta_shared.types._blob: one stored object (usually a data frame) per row
// of table "blob", and the description of a stored blob for HTTP clients.
#include "blob_data.hpp"
#include "common.hpp"
#include "vonta_shared/registry.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using native::Args;
using native::param;
using namespace vonta::types;

// On first import, `body` builds a string enum, the table model Blob and the response model
// BlobResponse as Python classes and sets them on the module. Each model pairs an annotations
// dict, which gives the field types, with class attributes, which give the defaults; the two are
// matched by field name. The id generator has to exist before Blob, because it becomes the default
// factory of the primary key. Blob keeps the stored object in a dill-pickled column and its
// accessors return it after a type check, while BlobResponse describes a blob without carrying its
// data.
constexpr const char *module_name = "vonta_shared.types._blob";

// With str ahead of Enum in the bases each member is a string too, so BlobDataType.DATAFRAME ==
// "dataframe" holds.
py::object data_type_enum() {
    native::ClassInfo info;
    info.name = "BlobDataType";
    info.module = module_name;
    info.bases = {builtin("str"), import_attr("enum", "Enum")};
    return native::new_class(info, {{"ANY", py::str("any")}, {"DATAFRAME", py::str("dataframe")},
                                    {"SERIES", py::str("series")}});
}

// The typed accessors: the stored object itself, or a ValueError naming what
// the blob holds instead.
void def_accessor(native::Class &cls, const char *name, const char *expected_module, const char *expected,
                  const char *label, const char *doc) {
    std::string message = std::string("Blob cannot be evaluated as a ") + label + ". Blob type: ";
    py::object expected_type = import_attr(expected_module, expected);
    cls.def(
        name, {param("self")}, expected_type,
        [expected_type, message](Args &a) -> py::object {
            py::object data = a[0].attr("data");
            if (is_instance(data, expected_type)) return data;
            throw py::value_error(message + py::str(py::type::of(data)).cast<std::string>());
        },
        doc);
}

py::object blob_model(py::object blob_id) {
    py::object Field = import_attr("sqlmodel", "Field");
    py::module_ sa = py::module_::import("sqlalchemy");
    py::dict annotations;
    annotations["id"] = builtin("str");
    annotations["expires"] = optional(import_attr("datetime", "datetime"));
    annotations["data"] = import_attr("typing", "Any");
    annotations["content_type"] = optional(builtin("str"));
    annotations["filename"] = optional(builtin("str"));
    annotations["extension"] = optional(builtin("str"));
    // Read with dill; written with the standard pickler where that stores
    // what dill would, else with dill (blobs may hold objects the standard
    // pickler refuses).
    py::object data_column = sa.attr("Column")("data", sa.attr("PickleType")("pickler"_a = blob_pickler()));
    native::Members fields = {
        {"__annotations__", annotations},
        {"id", Field("default_factory"_a = blob_id, "primary_key"_a = true)},
        {"expires", Field("default"_a = py::none())},
        {"data", Field("default"_a = py::none(), "sa_column"_a = data_column)},
        {"content_type", py::none()},
        {"filename", py::none()},
        {"extension", py::none()},
    };
    native::ClassInfo info{"Blob", "", module_name, "", {import_attr("sqlmodel", "SQLModel")}};
    info.keywords["table"] = true;
    native::Class cls(info);
    cls.fields(fields);
    def_accessor(cls, "as_dataframe", "pandas", "DataFrame", "DataFrame",
                 "Attempt to return the blob as a pandas DataFrame.");
    def_accessor(cls, "as_series", "pandas", "Series", "Series", "Attempt to return the blob as a pandas Series.");
    return cls.build();
}

py::object response_model() {
    py::dict annotations;
    annotations["id"] = builtin("str");
    annotations["expires"] = optional(import_attr("datetime", "datetime"));
    annotations["content_type"] = optional(builtin("str"));
    annotations["filename"] = optional(builtin("str"));
    annotations["extension"] = optional(builtin("str"));
    annotations["uri"] = optional(builtin("str"));
    annotations["rows"] = optional(builtin("int"));
    annotations["cols"] = optional(builtin("int"));
    annotations["column_names"] = optional(import_attr("typing", "List")[builtin("str")]);
    native::Members fields = {{"__annotations__", annotations}};
    for (const char *name : {"expires", "content_type", "filename", "extension", "uri", "rows", "cols", "column_names"})
        fields.emplace_back(name, py::none());
    native::ClassInfo info;
    info.name = "BlobResponse";
    info.module = module_name;
    info.bases = {import_attr("sqlmodel", "SQLModel")};
    return native::new_class(info, fields);
}

void body(py::module_ &m) {
    py::object new_id = import_attr("vonta_shared.types._types_shared", "get_new_id");
    m.attr("get_new_id") = new_id;
    py::object blob_id = native::function(
        {"_get_blob_id", "", module_name, "Generate a new blob ID.", {}, builtin("str")},
        [new_id](Args &) -> py::object { return py::str("b-") + py::str(new_id()); });
    m.attr("_get_blob_id") = blob_id;
    m.attr("BlobDataType") = data_type_enum();
    m.attr("_blob_pickler") = blob_pickler();
    m.attr("Blob") = blob_model(blob_id);
    m.attr("BlobResponse") = response_model();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
