// vonta_shared._api._api_shared: one database session per HTTP request.
#include "vonta_shared/registry.hpp"
#include "routes.hpp"

namespace {
namespace py = pybind11;
using namespace vonta::api;

// Made once, when the module loads; stays bound to the engine of that moment.
py::object *session_local = nullptr;

native::Generator open_request_session(native::Args &) {
    py::object session = (*session_local)();
    // Closing ends any transaction still open without committing it. It runs
    // after the answer, and also when the request's error is thrown in here;
    // that error then goes on unchanged.
    try {
        co_yield session;
    } catch (...) {
        try {
            session.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    session.attr("close")();
}

void body(py::module_ &m) {
    py::object db = mod("vonta_shared").attr("db");
    m.attr("db") = db;
    py::object sessionmaker = mod("sqlalchemy.orm").attr("sessionmaker");
    m.attr("sessionmaker") = sessionmaker;
    py::object engine = db.attr("engine");
    // Leaked on purpose: never released after the interpreter has gone.
    session_local = new py::object(sessionmaker(py::arg("autocommit") = false, py::arg("autoflush") = false,
                                                py::arg("bind") = engine));
    m.attr("SessionLocal") = *session_local;
    native::FunctionInfo info{"get_db", "", "vonta_shared._api._api_shared", "", {}, {}};
    m.attr("get_db") = native::generator_function(std::move(info), &open_request_session);
}

vonta::Submodule reg{"vonta_shared._api._api_shared", &body};

}  // namespace
