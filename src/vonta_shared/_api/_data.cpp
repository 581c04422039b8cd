// vonta_shared._api._data: upload a data file as a stored frame, list the
// advertised file types, and read the column labels of a stored frame.
#include "frame_pickle.hpp"
#include "vonta_shared/registry.hpp"
#include "routes.hpp"

#include <string>

namespace {
namespace py = pybind11;
using namespace vonta::api;
using native::Args;
using native::param;

constexpr const char *module_name = "vonta_shared._api._data";

PYBIND11_CONSTINIT vonta::ModuleGlobal supported_types{"SUPPORTED_DATA_TYPE_EXTENSIONS"};

py::object blob_type() { return import_attr("vonta_shared.types", "Blob"); }

// Labels go out as text whatever their type (numbers, tuples of a
// multi-level header), so the answer always matches its declared model.
py::list labels_as_text(py::handle labels) {
    py::list out;
    for (py::handle label : labels)
        out.append(py::isinstance<py::str>(label) ? py::reinterpret_borrow<py::object>(label) : py::str(label));
    return out;
}

// ---------------------------------------------------------------- readers

// A reader that fails on the content has been handed bad input: its
// ValueErrors keep their own text, any other failure is reported the same way
// instead of as a server fault.
py::object read_with(const char *reader, py::handle file) {
    try {
        return import_attr("pandas", reader)(file);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
        raise_value_error(std::string("Could not read the file with ") + reader + ": " +
                          py::str(e.value()).cast<std::string>());
    }
}

py::object read_upload(const std::string &extension, py::handle file) {
    if (extension == "parquet") return read_with("read_parquet", file);
    if (extension == "pickle") return load_frame_pickle(file);
    // Read, though intentionally not advertised in SUPPORTED_DATA_TYPE_EXTENSIONS.
    if (extension == "csv") return read_with("read_csv", file);
    if (extension == "json") return read_with("read_json", file);
    raise_value_error("Unsupported file type: " + extension);
}

// ---------------------------------------------------------------- shape

struct Shape {
    py::list column_names;
    std::size_t rows = 0;
};

// Frames are stored as they are; a series counts as one column named after
// the series (0 when it has no name, as in its one-column frame). Anything
// else is refused before it is stored.
Shape shape_of(const py::object &data) {
    if (is_instance(data, import_attr("pandas", "DataFrame"))) return {labels_as_text(data.attr("columns")), py::len(data)};
    if (is_instance(data, import_attr("pandas", "Series"))) {
        py::object name = data.attr("name");
        py::list labels;
        labels.append(name.is_none() ? py::int_(0) : name);
        return {labels_as_text(labels), py::len(data)};
    }
    raise_value_error("Uploaded data must be a DataFrame or a Series. Data type: " +
                      py::str(py::type::of(data)).cast<std::string>());
}

// ---------------------------------------------------------------- expiry

// The column holds naive UTC date-times: an aware value is converted first.
py::object stored_expiry(const py::object &expires) {
    py::module_ dt = py::module_::import("datetime");
    if (expires.is_none()) {
        py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
        return now.attr("replace")(py::arg("tzinfo") = py::none()) + dt.attr("timedelta")(py::arg("days") = 365);
    }
    if (expires.attr("utcoffset")().is_none()) return expires;
    try {
        py::object utc = expires.attr("astimezone")(dt.attr("timezone").attr("utc"));
        return utc.attr("replace")(py::arg("tzinfo") = py::none());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        raise_value_error("expires is out of range once converted to UTC: " + py::str(expires).cast<std::string>());
    }
}

// ---------------------------------------------------------------- handlers

native::Task supported_types_body(Args) { co_return supported_types.get(); }

py::object data_upload_supported_types() {
    native::FunctionInfo info{"data_upload_supported_types", "", module_name,
                              "Get a list of supported data types for upload.", {}, {}};
    return native::coroutine_function(std::move(info), [](Args &a) { return supported_types_body(a); });
}

py::object columns_of_stored(Args &a) {
    py::object blob_cls = blob_type();
    py::object id = a["id"];
    py::object query = a["session"].attr("query")(blob_cls).attr("filter")(native::eq(blob_cls.attr("id"), id));
    py::object blob = query.attr("first")();
    if (blob.is_none()) raise_http_error(404, "Data with id " + py::str(id).cast<std::string>() + " not found");
    return labels_as_text(blob.attr("as_dataframe")().attr("columns"));
}

py::object get_data_columns(py::object get_db) {
    py::object str = builtin("str");
    native::FunctionInfo info{"get_data_columns", "", module_name,
                              "Get the columns of an uploaded dataframe by its id.",
                              {param("id", str), param("session", session_type(), depends(get_db))},
                              list_of(str)};
    return native::function(std::move(info), &columns_of_stored);
}

// The last piece of the name after a ".", lower-cased: the whole name when it
// has no ".", the empty text when it ends in one.
py::object extension_of(const py::object &filename) {
    py::list pieces = filename.attr("split")(".");
    return pieces[py::len(pieces) - 1].attr("lower")();
}

// The answer shows what was stored: the five stored fields are read back
// after the commit, without loading and unpickling the frame again.
py::object answer_for(const py::object &session, const py::object &blob, const Shape &shape) {
    py::list stored;
    for (const char *field : {"id", "expires", "content_type", "filename", "extension"}) stored.append(field);
    session.attr("refresh")(blob, py::arg("attribute_names") = stored);
    return import_attr("vonta_shared.types", "BlobResponse")(
        py::arg("id") = blob.attr("id"), py::arg("expires") = blob.attr("expires"),
        py::arg("content_type") = blob.attr("content_type"), py::arg("filename") = blob.attr("filename"),
        py::arg("extension") = blob.attr("extension"), py::arg("uri") = "", py::arg("rows") = shape.rows,
        py::arg("cols") = py::len(shape.column_names), py::arg("column_names") = shape.column_names);
}

// Everything is read and checked before the one commit, so an error answer
// never leaves a stored blob behind.
py::object store_upload(Args &a) {
    py::object file = a["file"], session = a["session"];
    py::object filename = file.attr("filename");
    if (filename.is_none()) filename = py::str("");
    py::object extension = extension_of(filename);
    std::string ext = extension.cast<std::string>();
    if (ext.empty())
        raise_value_error("File must have a supported extension: " +
                          py::str(supported_types.get()).cast<std::string>() + " ");

    py::object data = read_upload(ext, file.attr("file"));
    Shape shape = shape_of(data);
    py::object expires = stored_expiry(a["expires"]);

    py::object blob = blob_type()(py::arg("filename") = filename, py::arg("content_type") = file.attr("content_type"),
                                  py::arg("data") = data, py::arg("extension") = extension,
                                  py::arg("expires") = expires);
    session.attr("add")(blob);
    session.attr("commit")();
    return answer_for(session, blob, shape);
}

py::object data_upload(py::object get_db) {
    py::module_ fastapi = py::module_::import("fastapi");
    std::string types = py::str(", ").attr("join")(supported_types.get()).cast<std::string>();
    py::object file_field = fastapi.attr("File")(py::ellipsis(), py::arg("description") = "Supported file types: " + types);
    native::FunctionInfo info{
        "data_upload", "", module_name,
        "Upload a data file that can be used in any Vontaro function as a\ndataframe or series by reference.",
        {param("file", fastapi.attr("UploadFile"), file_field),
         param("expires", optional(import_attr("datetime", "datetime")), py::none()),
         param("session", session_type(), depends(get_db))},
        import_attr("vonta_shared.types", "BlobResponse")};
    return native::function(std::move(info), &store_upload);
}

void body(py::module_ &m) {
    py::module_ fastapi = py::module_::import("fastapi");
    for (const char *name : {"Depends", "File", "HTTPException", "UploadFile"}) m.attr(name) = fastapi.attr(name);
    m.attr("app_api") = app_api();
    py::module_ types = py::module_::import("vonta_shared.types");
    m.attr("Blob") = types.attr("Blob");
    m.attr("BlobResponse") = types.attr("BlobResponse");
    py::object get_db = import_attr("vonta_shared._api._api_shared", "get_db");
    m.attr("get_db") = get_db;
    m.attr("_FrameUnpickler") = frame_unpickler_class();

    py::list extensions;
    for (const char *t : {"parquet", "pickle", "json"}) extensions.append(t);
    m.attr("SUPPORTED_DATA_TYPE_EXTENSIONS") = supported_types.set(extensions);

    py::dict data_tags(py::arg("tags") = tags({"data"}));
    m.attr("data_upload_supported_types") =
        route("get", "/data/upload/supported-types", data_upload_supported_types(), data_tags);
    m.attr("get_data_columns") = route("get", "/data/{id}/columns", get_data_columns(get_db), data_tags);
    m.attr("data_upload") =
        route("post", "/data/upload", data_upload(get_db),
              py::dict(py::arg("tags") = tags({"data"}), py::arg("response_model") = types.attr("BlobResponse")));

    refresh_application();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
