// vonta_shared._api._data: upload a data file as a stored frame, list the
// advertised file types, and read the column labels of a stored frame.
#include "vonta_shared/_loader/loader.hpp"
#include "vonta_shared/_loader/unpickler.hpp"
#include "vonta_shared/python.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/types/blob_data.hpp"
#include "routes.hpp"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace py = pybind11;
using namespace vonta::api;
using vonta::loader::frame_unpickler_class;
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

// ---------------------------------------------------------------- limits

// The largest upload body, the largest decoded frame and the largest stored
// value, as module settings (VONTA_UPLOAD_MAX_BYTES, ...) read when the module
// loads and looked up here at each request.
constexpr long long default_max_body = 256LL << 20;
constexpr long long default_max_frame = 1LL << 30;
constexpr long long default_max_labels = 4LL << 20;  // the labels' text, all together

long long limit(const char *name) { return import_attr(module_name, name).cast<long long>(); }

std::string bytes_text(long long n) { return std::to_string(n) + " bytes"; }

// 413: `what` names what is too large, the rest of the text the limit and
// its setting.
[[noreturn]] void refuse_too_large(const std::string &what, const char *kind, long long most, const char *setting) {
    raise_http_error(413, what + " is larger than the largest accepted " + kind + " of " + bytes_text(most) +
                              " (setting " + setting + ").");
}

// A setting's value: a whole number of bytes, or none where none is allowed.
py::object limit_setting(const char *name, py::object fallback, bool none_allowed = false) {
    py::object value = import_attr("vonta_shared._config", "_settings").attr("get")(name, fallback);
    if (value.is_none() && none_allowed) return value;
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value) || value.cast<long long>() < 0)
        raise_value_error(std::string(name) + " must be a whole number of bytes, not " +
                          py::repr(value).cast<std::string>());
    return value;
}

// ---------------------------------------------------------------- body limit

// What the body reader keeps between calls: the bytes counted so far, and a
// message that arrived behind body bytes not yet handed over.
struct BodyState {
    long long received = 0;
    py::object pending;
};

// Bodies are handed to the form parser in pieces of about this size: the
// server's pieces are 64 KiB, and the parser's cost goes by the piece.
constexpr long long piece_size = 1 << 20;

// Counts the body as the server hands it over, so an upload past the limit
// is refused while it arrives, before the form parser has spooled it whole;
// and joins the server's pieces into larger ones.
native::Task receive_counted(py::object receive, std::shared_ptr<BodyState> state, long long most) {
    if (state->pending) co_return std::exchange(state->pending, py::object());
    py::list pieces;
    long long size = 0;
    bool more = true;
    while (more && size < piece_size) {
        py::object message = co_await receive();
        if (message.attr("get")("type").cast<std::string>() != "http.request") {
            if (size == 0) co_return message;
            state->pending = message;
            break;
        }
        py::object body = message.attr("get")("body", py::bytes());
        if (!py::isinstance<py::bytes>(body)) co_return message;
        long long length = static_cast<long long>(PyBytes_GET_SIZE(body.ptr()));
        state->received += length;
        if (state->received > most) refuse_too_large("The upload's body", "body", most, "UPLOAD_MAX_BYTES");
        pieces.append(body);
        size += length;
        more = truthy(message.attr("get")("more_body", false));
    }
    py::dict joined;
    joined["type"] = "http.request";
    joined["body"] = py::bytes("").attr("join")(pieces);
    joined["more_body"] = more;
    co_return joined;
}

// A declared length past the limit is refused before any of the body is read.
void check_declared_length(const py::object &request, long long most) {
    py::object declared = request.attr("headers").attr("get")("content-length");
    if (declared.is_none()) return;
    std::string text = declared.cast<std::string>();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return;
    long long length = text.size() > 18 ? LLONG_MAX : std::stoll(text);
    if (length > most)
        refuse_too_large("The upload's body (" + text + " bytes)", "body", most, "UPLOAD_MAX_BYTES");
}

native::Task handle_limited(py::object route_handler, native::Args a) {
    py::object request = a[0];
    long long most = limit("UPLOAD_MAX_BYTES");
    check_declared_length(request, most);
    auto state = std::make_shared<BodyState>();
    py::object receive = request.attr("receive");
    native::FunctionInfo info{"receive", "", module_name, "", {}};
    py::object counted = native::coroutine_function(
        std::move(info), [receive, state, most](native::Args &) { return receive_counted(receive, state, most); });
    py::object limited = import_attr("starlette.requests", "Request")(request.attr("scope"), counted, request.attr("_send"));
    py::object response = co_await route_handler(limited);
    co_return response;
}

py::object get_route_handler() {
    native::FunctionInfo info{"get_route_handler", "_UploadRoute.get_route_handler", module_name,
                              "The framework's handler, given a request whose body is counted.",
                              {param("self")}};
    return native::function(std::move(info), [](Args &a) -> py::object {
        py::object route_handler = import_attr("fastapi.routing", "APIRoute").attr("get_route_handler")(a[0]);
        native::FunctionInfo handler{"app", "", module_name, "", {param("request")}};
        return native::coroutine_function(std::move(handler),
                                          [route_handler](Args &r) { return handle_limited(route_handler, r); });
    });
}

py::object upload_route_class() {
    native::ClassInfo info{"_UploadRoute", "", module_name, "A route whose request body may not exceed UPLOAD_MAX_BYTES.",
                           {import_attr("fastapi.routing", "APIRoute")}, py::dict()};
    return native::new_class(info, {}, {{"get_route_handler", get_route_handler()}});
}

// ---------------------------------------------------------------- readers

// Every format is decoded in the loading process, never here; what comes
// back is the frame rebuilt from its checked result.
py::object read_upload(const std::string &extension, py::handle file, const py::object &filename) {
    using vonta::loader::wire::Format;
    std::string name = py::str(filename).cast<std::string>();
    py::object upload = py::reinterpret_borrow<py::object>(file);
    if (extension == "parquet") return vonta::loader::load_upload(upload, Format::parquet, name);
    if (extension == "pickle") return vonta::loader::load_upload(upload, Format::pickle, name);
    // Read, though intentionally not advertised in SUPPORTED_DATA_TYPE_EXTENSIONS.
    if (extension == "csv") return vonta::loader::load_upload(upload, Format::csv, name);
    if (extension == "json") return vonta::loader::load_upload(upload, Format::json, name);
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
    // A stored series has the one column its upload answered.
    py::object data = blob.attr("data");
    if (is_instance(data, import_attr("pandas", "Series"))) return shape_of(data).column_names;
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

// ---------------------------------------------------------------- storage

// Memory freed by the upload (the file's decoded copy, the frame, its
// pickle) goes back to the system once the answer is ready, not to the
// allocator's free lists.
void give_memory_back() { malloc_trim(0); }

// The frame's memory from its blocks and index, without looking into object
// cells (the loading process has counted their text) and without anything
// that hashes or looks up labels.
long long check_frame_size(const py::object &data) {
    long long size = data.attr("index").attr("nbytes").cast<long long>();
    for (py::handle block : data.attr("_mgr").attr("blocks")) size += block.attr("values").attr("nbytes").cast<long long>();
    long long most = limit("UPLOAD_MAX_FRAME_BYTES");
    if (size > most)
        refuse_too_large("The frame decoded from the file (" + bytes_text(size) + ")", "frame", most, "UPLOAD_MAX_FRAME_BYTES");
    return size;
}

long long count_of(const py::bytes &data, char byte) {
    return data.attr("count")(py::bytes(&byte, 1)).cast<long long>();
}

std::string dialect_of(const py::object &session) {
    return session.attr("get_bind")().attr("dialect").attr("name").cast<std::string>();
}

// Room for the row's other values and the statement around the one value.
constexpr long long statement_room = 64 << 10;

// What the database takes in one value, judged by what the value takes on
// its way there: SQLite's length limit; PostgreSQL's 1 GiB message, which
// psycopg2 fills with two hex digits per byte; the MySQL/MariaDB server's
// max_allowed_packet, which the escaped value fills. Answers the refusal's
// text, or nothing when the value fits.
std::optional<std::string> database_refusal(const py::object &session, long long size, const py::bytes &pickled) {
    std::string name = dialect_of(session);
    std::string start = "The data to store takes " + bytes_text(size) + ", more than the database takes in one value";
    if (name == "sqlite" || name == "postgresql") {
        long long room = name == "sqlite" ? 1000000000LL - statement_room : ((1LL << 30) - 1 - statement_room) / 2;
        if (size > room) return start + " (" + bytes_text(room) + ").";
    } else if (name == "mysql" || name == "mariadb") {
        py::object query = import_attr("sqlalchemy", "text")("SELECT @@max_allowed_packet");
        long long packet = session.attr("execute")(query).attr("scalar")().cast<long long>();
        long long escaped = size;
        for (char c : {'\0', '\\', '\n', '\r', '\x1a', '"', '\''}) escaped += count_of(pickled, c);
        if (escaped > packet - statement_room)
            return start + " (" + bytes_text(escaped) + " once escaped, in a packet of at most " + bytes_text(packet) +
                   ": the server's max_allowed_packet).";
    }
    return std::nullopt;
}

// `pickled` is read only on MySQL/MariaDB, where its escaping counts.
void check_stored_size(const py::object &session, long long size, const py::bytes &pickled) {
    py::object setting = import_attr(module_name, "UPLOAD_MAX_BLOB_BYTES");
    if (!setting.is_none() && size > setting.cast<long long>())
        refuse_too_large("The data to store (" + bytes_text(size) + ")", "blob", setting.cast<long long>(),
                         "UPLOAD_MAX_BLOB_BYTES");
    if (auto refusal = database_refusal(session, size, pickled)) raise_http_error(413, *refusal);
}

// SQLite copies a value twice on its way into the file (its own copy of the
// bound parameter, or of the zero-filled value that stands in for it, then
// the record it builds of the row), so a large pickle held in memory while
// it is stored would cost three times its size. A large frame is therefore
// pickled into a temporary file instead, let go, and its pickle copied from
// the file into the row piece by piece through SQLite's incremental blob
// writes, in the same transaction: at no time does the server hold more than
// the frame, or the two copies SQLite makes. That costs a second write of the
// value's pages (SQLite writes the zero-filled value first), so a frame
// below `in_place_from` is stored the plain way: its third copy fits in the
// room any upload takes.
constexpr long long sqlite_piece = 1 << 20;
constexpr long long in_place_from = 32LL << 20;

std::string sql_name(const std::string &name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void write_in_place(const py::object &session, const py::object &blob, const py::object &spool, long long size) {
    session.attr("flush")();
    py::object connection = session.attr("connection")().attr("connection").attr("driver_connection");
    py::object table = blob_type().attr("__table__");
    std::string table_name = table.attr("name").cast<std::string>();
    std::string column = table.attr("c")["data"].attr("name").cast<std::string>();
    std::string id_column = table.attr("c")["id"].attr("name").cast<std::string>();
    py::object row = connection
                         .attr("execute")("SELECT rowid FROM " + sql_name(table_name) + " WHERE " + sql_name(id_column) + " = ?",
                                          py::make_tuple(blob.attr("id")))
                         .attr("fetchone")();
    if (row.is_none()) throw std::runtime_error("the stored row was not found again");
    py::object rowid = row[py::int_(0)];
    connection.attr("execute")("UPDATE " + sql_name(table_name) + " SET " + sql_name(column) + " = zeroblob(?) WHERE rowid = ?",
                               py::make_tuple(size, rowid));
    py::object target = connection.attr("blobopen")(table_name, column, rowid);
    native::Finally close([&] { target.attr("close")(); });
    spool.attr("seek")(0);
    for (long long at = 0; at < size; at += sqlite_piece) target.attr("write")(spool.attr("read")(sqlite_piece));
}

// Everything is read and checked before the one commit, so an error answer
// never leaves a stored blob behind. The frame is let go once pickled: the
// server holds at most the frame and its pickle at once. Runs on a worker
// thread (the database waits there).
py::object store_frame(py::object data, py::object file, py::object filename, py::object extension,
                       py::object session, py::object expires_given) {
    Shape shape = shape_of(data);
    long long frame_size = check_frame_size(data);
    py::object expires = stored_expiry(expires_given);
    py::object spool = py::none();
    native::Finally close_spool([&] {
        if (!spool.is_none()) spool.attr("close")();
    });
    py::bytes pickled;
    long long size;
    if (frame_size >= in_place_from && dialect_of(session) == "sqlite") {
        spool = import_attr("tempfile", "TemporaryFile")();
        size = vonta::types::pickle_blob_data_to(data, spool);
    } else {
        pickled = vonta::types::pickle_blob_data(data);
        size = static_cast<long long>(PyBytes_GET_SIZE(pickled.ptr()));
    }
    data = py::none();
    check_stored_size(session, size, pickled);

    py::object blob = blob_type()(py::arg("filename") = filename, py::arg("content_type") = file.attr("content_type"),
                                  py::arg("data") = vonta::types::already_pickled(std::move(pickled)),
                                  py::arg("extension") = extension, py::arg("expires") = expires);
    session.attr("add")(blob);
    if (!spool.is_none()) write_in_place(session, blob, spool, size);
    session.attr("commit")();
    py::object answer = answer_for(session, blob, shape);
    give_memory_back();
    return answer;
}

// The upload's wait for a loader holds no thread: the route runs on the
// event loop and hands only the storing to a worker thread.
native::Task store_upload(Args a) {
    py::object file = a["file"], session = a["session"];
    py::object filename = file.attr("filename");
    if (filename.is_none()) filename = py::str("");
    py::object extension = extension_of(filename);
    std::string ext = extension.cast<std::string>();
    if (ext.empty())
        raise_value_error("File must have a supported extension: " +
                          py::str(supported_types.get()).cast<std::string>() + " ");

    // Every awaited object is named first: GCC 12 destroys the temporaries
    // of a co_await expression twice.
    py::object content = file.attr("file");
    py::object reading = read_upload(ext, content, filename);
    py::object data = co_await reading;
    reading = py::none();
    // The storing step takes the one reference to the frame, so that the
    // frame (and the stream its arrays rest on) is freed once pickled, before
    // the database takes its own copy of the pickle.
    auto held = std::make_shared<py::object>(std::move(data));
    native::FunctionInfo info{"store_frame", "", module_name, "", {}};
    py::object store = native::function(std::move(info), [=](Args &) {
        return store_frame(std::exchange(*held, py::none()), file, filename, extension, session, a["expires"]);
    });
    py::object storing = import_attr("starlette.concurrency", "run_in_threadpool")(store);
    py::object answer = co_await storing;
    co_return answer;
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
    return native::coroutine_function(std::move(info), [](Args &a) { return store_upload(a); });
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

    m.attr("UPLOAD_MAX_BYTES") = limit_setting("UPLOAD_MAX_BYTES", py::int_(default_max_body));
    m.attr("UPLOAD_MAX_FRAME_BYTES") = limit_setting("UPLOAD_MAX_FRAME_BYTES", py::int_(default_max_frame));
    m.attr("UPLOAD_MAX_BLOB_BYTES") = limit_setting("UPLOAD_MAX_BLOB_BYTES", py::none(), true);
    m.attr("UPLOAD_MAX_LABEL_BYTES") = limit_setting("UPLOAD_MAX_LABEL_BYTES", py::int_(default_max_labels));

    py::list extensions;
    for (const char *t : {"parquet", "pickle", "json"}) extensions.append(t);
    m.attr("SUPPORTED_DATA_TYPE_EXTENSIONS") = supported_types.set(extensions);

    py::dict data_tags(py::arg("tags") = tags({"data"}));
    m.attr("data_upload_supported_types") =
        route("get", "/data/upload/supported-types", data_upload_supported_types(), data_tags);
    m.attr("get_data_columns") =
        route("get", "/data/{id}/columns", get_data_columns(get_db),
              py::dict(py::arg("tags") = tags({"data"}), py::arg("responses") = error_responses({400, 404})));
    py::object upload = data_upload(get_db);
    app_api().attr("router").attr("add_api_route")("/data/upload", upload, py::arg("methods") = tags({"POST"}),
                                                   py::arg("tags") = tags({"data"}),
                                                   py::arg("response_model") = types.attr("BlobResponse"),
                                                   py::arg("responses") = error_responses({400, 413, 503}),
                                                   py::arg("route_class_override") = upload_route_class());
    m.attr("data_upload") = upload;

    refresh_application();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
