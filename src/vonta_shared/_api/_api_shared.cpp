// vonta_shared._api._api_shared: one database session per HTTP request.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"

namespace {
namespace py = pybind11;

constexpr const char *module_name = "vonta_shared._api._api_shared";
using namespace vonta::api;

// Made when the module loads; stays bound to the engine of that moment.
PYBIND11_CONSTINIT vonta::ModuleGlobal session_local{"SessionLocal"};

native::Generator open_request_session(native::Args &) {
    py::object session = session_local.get()();
    // Closing ends any transaction still open without committing it. It runs
    // after the answer, and also when the request's error is thrown in here;
    // that error then goes on unchanged.
    native::Finally close([&] { session.attr("close")(); });
    co_yield session;
}

void body(py::module_ &m) {
    py::object db = import_attr("vonta_shared", "db");
    m.attr("db") = db;
    py::object sessionmaker = import_attr("sqlalchemy.orm", "sessionmaker");
    m.attr("sessionmaker") = sessionmaker;
    py::object engine = db.attr("engine");
    m.attr("SessionLocal") = session_local.set(
        sessionmaker(py::arg("autocommit") = false, py::arg("autoflush") = false, py::arg("bind") = engine));
    native::FunctionInfo info{"get_db", "", module_name, "", {}, {}};
    m.attr("get_db") = native::generator_function(std::move(info), &open_request_session);
}

vonta::Submodule reg{module_name, &body};

}  // namespace
