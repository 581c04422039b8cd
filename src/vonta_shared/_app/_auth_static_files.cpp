// vonta_shared._app._auth_static_files: HTTP basic authentication against the
// user name and password of the settings, and static-file sites (with and
// without that check) that answer 404 for every path that names no file.
#include "native/native.hpp"
#include "vonta_shared/python.hpp"
#include "vonta_shared/registry.hpp"

#include <optional>
#include <string>

namespace {
namespace py = pybind11;
using native::Args;
using native::param;
using vonta::import_attr;

constexpr const char *module_name = "vonta_shared._app._auth_static_files";

// Set by the module body and never released: the coroutines below run on the
// server thread and must not race interpreter shutdown for them.
PYBIND11_CONSTINIT vonta::ModuleGlobal security{"security"};
PYBIND11_CONSTINIT vonta::ModuleGlobal verify_username_fn{"verify_username"};
PYBIND11_CONSTINIT vonta::ModuleGlobal static_files_type{"StaticFiles"};

[[noreturn]] void refuse() {
    py::dict headers;
    headers["WWW-Authenticate"] = "Basic";
    vonta::raise(import_attr("fastapi", "HTTPException")(
        py::arg("status_code") = 401, py::arg("detail") = "Incorrect email or password",
        py::arg("headers") = headers));
}

// The accepted value of a setting as UTF-8 bytes; none while it is unset or
// empty. A value the settings source parsed into a number (an environment
// variable such as VONTA_APP_AUTH_PASSWORD=1234) counts by its text form.
std::optional<py::object> accepted_bytes(const char *key) {
    py::object value = import_attr("vonta_shared._config", "_settings").attr("get")(key);
    if (value.is_none()) return std::nullopt;
    py::str text(value);
    if (py::len(text) == 0) return std::nullopt;
    return text.attr("encode")("utf-8");
}

// The framework's extractor decodes credentials as ASCII only and refuses
// every other pair. RFC 7617 names UTF-8; a client that sends Latin-1 bytes
// instead (not valid UTF-8) is read as Latin-1. None where the header holds no
// basic credentials at all, so the extractor's own refusal stands.
std::optional<py::object> non_ascii_credentials(const py::object &request) {
    py::object header = request.attr("headers").attr("get")("Authorization");
    py::tuple split = vonta::import_attr("fastapi.security.utils", "get_authorization_scheme_param")(header);
    if (!vonta::truthy(header) || split[0].attr("lower")().cast<std::string>() != "basic") return std::nullopt;
    py::object decoded;
    try {
        decoded = vonta::import_attr("base64", "b64decode")(split[1]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // binascii.Error is one
        return std::nullopt;
    }
    py::object text;
    try {
        text = decoded.attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        text = decoded.attr("decode")("latin-1");
    }
    py::tuple parts = text.attr("partition")(":");
    if (py::len(parts[1]) == 0) return std::nullopt;
    return vonta::import_attr("fastapi.security", "HTTPBasicCredentials")(py::arg("username") = parts[0],
                                                                          py::arg("password") = parts[2]);
}

native::Task verify_username_body(Args a) {
    py::object credentials;
    std::optional<py::error_already_set> refused;
    try {
        credentials = co_await security.get()(a[0]);
    } catch (py::error_already_set &e) {
        if (!e.matches(vonta::import_attr("fastapi", "HTTPException"))) throw;
        refused = e;
    }
    if (refused) {
        auto decoded = non_ascii_credentials(a[0]);
        if (!decoded) vonta::raise(refused->value());
        credentials = *decoded;
    }
    py::str username = credentials.attr("username");
    py::object given_user = username.attr("encode")("utf-8");
    py::object given_password = credentials.attr("password").attr("encode")("utf-8");

    auto user = accepted_bytes("APP_AUTH_USERNAME");
    auto password = accepted_bytes("APP_AUTH_PASSWORD");
    if (!user || !password) refuse();

    // Both comparisons run every time, each in constant time, so the answer's
    // timing tells nothing about which half was wrong or where.
    py::object compare = import_attr("hmac", "compare_digest");
    bool user_ok = compare(given_user, *user).cast<bool>();
    bool password_ok = compare(given_password, *password).cast<bool>();
    if (!(user_ok && password_ok)) refuse();
    co_return username;
}

py::object auth_static_files_init(Args &a) {
    static_files_type.get().attr("__init__")(a[0], *a[1], **a[2]);
    return py::none();
}

// A path that cannot name a file (one with a NUL byte, say) is looked up
// like any other name that no file has: the framework's lookup raises the
// interpreter's ValueError for it, which would reach the client as its text.
py::object lookup_path(Args &a) {
    try {
        return import_attr("starlette.staticfiles", "StaticFiles").attr("lookup_path")(a[0], a[1]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::make_tuple("", py::none());
    }
}

// The framework drops the components that ".." takes back before the lookup,
// so "\0/../index.html" would name index.html: a path with a NUL byte anywhere
// names no file, whatever follows it.
py::object get_path(Args &a) {
    py::object path = a[1][py::str("path")];
    if (vonta::truthy(path.attr("__contains__")(py::str("\0", 1)))) return py::str("\0", 1);
    return import_attr("starlette.staticfiles", "StaticFiles").attr("get_path")(a[0], a[1]);
}

bool scope_type_is(const py::object &scope, const char *type) {
    py::object value = scope[py::str("type")];
    return py::isinstance<py::str>(value) && value.cast<std::string>() == type;
}

native::Task auth_static_files_call(Args a) {
    const py::object &scope = a[1];
    if (!scope_type_is(scope, "http")) {
        // Files are only served over HTTP. A WebSocket handshake is refused
        // (the server answers it with 403); any other kind of connection is
        // left without an answer. Neither reaches the check or the files.
        if (scope_type_is(scope, "websocket")) {
            py::dict close;
            close["type"] = "websocket.close";
            close["code"] = 1008;
            co_await a[3](close);
        }
        co_return py::none();
    }
    py::object request = import_attr("starlette.requests", "Request")(scope, a[2]);
    co_await verify_username_fn.get()(request);
    co_await static_files_type.get().attr("__call__")(a[0], scope, a[2], a[3]);
    co_return py::none();
}

void body(py::module_ &m) {
    py::object request_type = import_attr("starlette.requests", "Request");
    py::object str_type = vonta::builtin("str");
    py::object none_type = py::none();  // the annotation "-> None"
    native::Class site({"SiteFiles", "", module_name,
                        "Static files where a path that cannot name a file (one with a NUL byte, say) is a "
                        "missing file, answered 404 as any other.",
                        {import_attr("starlette.staticfiles", "StaticFiles")}});
    site.def("lookup_path", {param("self"), param("path", str_type)}, vonta::builtin("tuple"), &lookup_path)
        .def("get_path", {param("self"), param("scope")}, str_type, &get_path);
    py::object static_files = static_files_type.set(site.build());
    m.attr("SiteFiles") = static_files;
    m.attr("security") = security.set(import_attr("fastapi.security", "HTTPBasic")());

    m.attr("verify_username") = verify_username_fn.set(native::coroutine_function(
        {"verify_username", "", module_name,
         "Checks the request's HTTP basic credentials against the configured user name and password; "
         "returns the user name.",
         {param("request", request_type)}, str_type},
        [](Args &a) { return verify_username_body(a); }));

    native::Class cls({"AuthStaticFiles", "", module_name,
                       "Static files that are served only to requests with the configured HTTP basic credentials.",
                       {static_files}});
    cls.def("__init__", {param("self"), native::varargs(), native::varkw()}, none_type, &auth_static_files_init)
        .def_coroutine("__call__", {param("self"), param("scope"), param("receive"), param("send")}, none_type,
                       [](Args &a) { return auth_static_files_call(a); });
    m.attr("AuthStaticFiles") = cls.build();
}

vonta::Submodule reg{module_name, &body};

}  // namespace
