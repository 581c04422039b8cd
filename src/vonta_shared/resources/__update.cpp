// vonta_shared.resources.__update: refreshes the local copies of five web
// assets in the resource folder. Run by hand:
//   python -m vonta_shared.resources.__update
// Importing it only defines the list and the function.
#include "native/native.hpp"
#include "vonta_shared/python.hpp"
#include "vonta_shared/registry.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vonta::import_attr;
using vonta::truthy;

constexpr const char *module_name = "vonta_shared.resources.__update";

std::string text(const py::handle &value) { return py::str(value).cast<std::string>(); }

// Hosts and the time limit are settings (VONTA_RESOURCES_FONTS_HOST, ...), so
// a mirror or a local test server can stand in for the public sources.
py::object setting(const char *key, py::object fallback) {
    return import_attr("vonta_shared._config", "_settings").attr("get")(key, fallback);
}

// Writes the body as received to a temporary file beside the target and
// renames it over the target only once it is complete, so a failure leaves
// the old copy whole.
void replace_file(const py::object &target, const py::bytes &content) {
    py::object os = py::module_::import("os");
    std::string name = text(target.attr("name"));
    py::tuple made = import_attr("tempfile", "mkstemp")(py::arg("dir") = target.attr("parent"),
                                                          py::arg("prefix") = "." + name + ".",
                                                          py::arg("suffix") = ".part");
    py::object temporary = made[1];
    try {
        py::object file = os.attr("fdopen")(made[0], "wb");
        try {
            file.attr("write")(content);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        // mkstemp makes owner-only files; a renewed copy keeps the old mode.
        int mode = 0644;
        if (truthy(target.attr("exists")()))
            mode = import_attr("stat", "S_IMODE")(os.attr("stat")(target).attr("st_mode")).cast<int>();
        os.attr("chmod")(temporary, mode);
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            os.attr("unlink")(temporary);
        } catch (py::error_already_set &) {
            // already gone; the first error is the one to report
        }
        throw;
    }
}

[[noreturn]] void raise_not_updated(const py::object &response, const std::string &url, const std::string &name) {
    std::string message = name + " was not updated: " + url + " answered " + text(response.attr("status_code")) +
                          " " + text(response.attr("reason"));
    py::object error = import_attr("requests", "HTTPError")(message, py::arg("response") = response);
    vonta::raise(error);
}

// The whole body, decoded from any transfer compression, within the time
// limit and the size bound: requests' own timeout bounds each wait on the
// socket, not an answer that keeps trickling in. read1 returns whatever one
// socket read brought, at most 64 KiB once decoded, so the clock and the
// decoded size are looked at while the body arrives: a small compressed
// answer that unpacks to gigabytes, or a body without end, stops at the bound.
py::bytes download(const py::object &response, const std::string &url, const std::string &name,
                   const py::object &timeout, const py::object &max_bytes) {
    py::object monotonic = import_attr("time", "monotonic");
    double deadline = monotonic().cast<double>() + timeout.cast<double>();
    long long bound = max_bytes.cast<long long>();
    long long received = 0;
    py::object read1 = response.attr("raw").attr("read1");
    py::list chunks;
    while (true) {
        py::bytes chunk = read1(1 << 16, py::arg("decode_content") = true);
        if (py::len(chunk) == 0) break;
        received += static_cast<long long>(py::len(chunk));
        if (received > bound) {
            py::object error = import_attr("requests", "RequestException")(
                name + " was not updated: " + url + " sent more than " + text(max_bytes) +
                    " bytes (the setting RESOURCES_MAX_BYTES)",
                py::arg("response") = response);
            vonta::raise(error);
        }
        chunks.append(chunk);
        if (monotonic().cast<double>() > deadline) {
            vonta::raise(import_attr("requests", "Timeout")(url + " took longer than " + text(timeout) + " seconds"));
        }
    }
    return py::bytes("").attr("join")(chunks);
}

// One source after the other, in the list's order. The first failure
// (transport, time limit, an answer other than 2xx, the file system) ends the
// run: files renewed before it stay renewed, this and later ones untouched.
py::object update_resources() {
    py::module_ module = py::module_::import(module_name);
    py::object requests = py::module_::import("requests");
    py::object folder = import_attr("pathlib", "Path")((vonta::package_dir() / "resources").string());
    py::object timeout = module.attr("TIMEOUT_SECONDS");
    py::object max_bytes = module.attr("MAX_BYTES");
    for (py::handle pair : module.attr("resources")) {
        std::string url = text(pair[py::int_(0)]);
        std::string name = text(pair[py::int_(1)]);
        py::object response = requests.attr("get")(url, py::arg("timeout") = timeout, py::arg("stream") = true);
        native::Finally close([&] { response.attr("close")(); });
        int status = response.attr("status_code").cast<int>();
        if (status < 200 || status >= 300) raise_not_updated(response, url, name);
        replace_file(folder.attr("__truediv__")(name), download(response, url, name, timeout, max_bytes));
    }
    return py::none();
}

void body(py::module_ &m) {
    // The polyfill source is Cloudflare's mirror of the v3 polyfill service:
    // the service's original domain changed hands in 2024 and served
    // malicious scripts afterwards.
    py::object fonts = setting("RESOURCES_FONTS_HOST", py::str("https://fonts.googleapis.com"));
    py::object cdnjs = setting("RESOURCES_CDNJS_HOST", py::str("https://cdnjs.cloudflare.com"));
    py::object polyfill = setting("RESOURCES_POLYFILL_HOST", py::str("https://cdnjs.cloudflare.com/polyfill"));
    py::object npm_cdn = setting("RESOURCES_NPM_CDN_HOST", py::str("https://cdn.jsdelivr.net"));
    m.attr("FONTS_HOST") = fonts;
    m.attr("CDNJS_HOST") = cdnjs;
    m.attr("POLYFILL_HOST") = polyfill;
    m.attr("NPM_CDN_HOST") = npm_cdn;
    m.attr("TIMEOUT_SECONDS") = setting("RESOURCES_TIMEOUT_SECONDS", py::float_(30.0));
    // Decoded bytes per file; the largest of the five (MathJax) is about 1 MB.
    m.attr("MAX_BYTES") = setting("RESOURCES_MAX_BYTES", py::int_(20'000'000));

    auto source = [](const py::object &host, const char *path_and_query, const char *target) {
        return py::make_tuple(text(host) + path_and_query, target);
    };
    py::list resources;
    resources.append(source(fonts, "/icon?family=Material+Icons", "material.icons.css"));
    resources.append(source(cdnjs, "/ajax/libs/materialize/1.0.0/css/materialize.min.css", "materialize.min.css"));
    resources.append(source(cdnjs, "/ajax/libs/materialize/1.0.0/js/materialize.min.js", "materialize.min.js"));
    resources.append(source(polyfill, "/v3/polyfill.min.js?features=es6", "polyfill.min.js"));
    resources.append(source(npm_cdn, "/npm/mathjax@3/es5/tex-mml-chtml.js", "tex-mml-chtml.js"));
    m.attr("resources") = resources;

    m.def("update_resources", &update_resources,
          "Downloads the five web assets of `resources` into the resource folder, in order.");
}

void run_as_main() { update_resources(); }

vonta::Submodule reg{vonta::SubmoduleDef{module_name, &body, vonta::Kind::module, "", &run_as_main}};

}  // namespace
