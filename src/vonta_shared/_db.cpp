// vonta_shared._db: the package's one gateway to its relational database.
//
// `Database` is a real Python class (the dependency container reads the
// signature of its __init__); its state lives in ordinary instance
// attributes, which callers and subclasses see as on any Python object.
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

constexpr const char *module_name = "vonta_shared._db";
constexpr const char *kNoUrl = "`DB_URL` not set. It must be set via `set_db()`.";

[[noreturn]] void raise_exception(const char *text) {
    PyErr_SetString(PyExc_Exception, text);
    throw py::error_already_set();
}

// ------------------------------------------------------------------ URLs

// The URL's backend, or "" when the text is no URL the database library can
// parse (that error is left to create_engine). Deciding by the scheme keeps a
// user or database named "sqlite" on another server from being taken for
// SQLite.
std::string backend_of(const py::handle &url, py::object *parsed = nullptr) {
    try {
        py::object u = import_attr("sqlalchemy.engine", "make_url")(url);
        if (parsed) *parsed = u;
        return u.attr("get_backend_name")().cast<std::string>();
    } catch (py::error_already_set &) {
        return "";
    }
}

// The library's own rule for an in-memory SQLite database: no file name,
// ":memory:", or a URI with mode=memory.
bool in_memory(const py::object &u) {
    py::object database = u.attr("database");
    if (database.is_none() || !py::bool_(database)) return true;
    if (py::str(database).cast<std::string>() == ":memory:") return true;
    return py::str(u.attr("query").attr("get")("mode", "")).cast<std::string>() == "memory";
}

// ---------------------------------------------------------------- engine

py::object create_engine_for(py::handle self) {
    py::object url = self.attr("DB_URL");
    py::object config = self.attr("config");
    py::object parsed;
    bool sqlite = backend_of(url, &parsed) == "sqlite";
    py::dict connect_args;
    py::dict options;
    if (sqlite) {
        // One engine serves the caller's thread and the HTTP workers.
        connect_args["check_same_thread"] = false;
        // A memory database lives in its connection: share the one
        // connection, or each thread would see a database of its own.
        if (in_memory(parsed)) options["poolclass"] = import_attr("sqlalchemy.pool", "StaticPool");
    }
    options["echo"] = config.attr("DB_ECHO");
    options["connect_args"] = connect_args;
    return import_attr("sqlalchemy", "create_engine")(url, **options);
}

// Held while the engine or the shared session is made, so that threads
// starting at once share one of each (and one schema build) instead of each
// making its own. Re-entrant: the schema build reads `engine`.
std::optional<py::object> creating(py::handle self) {
    py::object lock = py::getattr(self, "_CREATION_LOCK", py::none());
    if (lock.is_none()) return std::nullopt;
    lock.attr("acquire")();
    return lock;
}

struct Release {
    std::optional<py::object> lock;
    ~Release() {
        if (!lock) return;
        try {
            lock->attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("vonta_shared._db");
        }
    }
};

py::object engine(py::handle self) {
    py::object url = self.attr("DB_URL");
    if (!py::bool_(url)) raise_exception(kNoUrl);
    if (py::bool_(self.attr("_ENGINE"))) return self.attr("_ENGINE");
    Release held{creating(self)};
    if (!py::bool_(self.attr("_ENGINE"))) {
        py::object created = create_engine_for(self);
        // Stored before the schema build, which reads `engine` itself.
        py::setattr(self, "_ENGINE", created);
        try {
            self.attr("build_schema")(self.attr("config").attr("DB_ALWAYS_REBUILD"));
        } catch (...) {
            // An engine whose schema failed is not kept: the next use tries
            // again instead of meeting missing tables.
            py::setattr(self, "_ENGINE", py::none());
            try {
                created.attr("dispose")();
            } catch (py::error_already_set &) {
            }
            throw;
        }
    }
    return self.attr("_ENGINE");
}

py::object new_session(py::handle self) {
    return import_attr("sqlalchemy.orm", "Session")(py::arg("bind") = self.attr("engine"),
                                                py::arg("expire_on_commit") = false);
}

py::object session(py::handle self) {
    if (!py::bool_(self.attr("_SESSION"))) {
        Release held{creating(self)};
        if (!py::bool_(self.attr("_SESSION"))) py::setattr(self, "_SESSION", new_session(self));
    }
    return self.attr("_SESSION");
}

void set_db(py::handle self, py::handle db_url) {
    py::setattr(self, "_ENGINE", py::none());
    py::setattr(self, "DB_URL", db_url);
    py::object e = self.attr("engine");
    if (!py::isinstance(e, import_attr("sqlalchemy.engine", "Engine")))
        raise_exception("Failed to initialize database engine");
}

void determine_default_db(py::handle self) {
    py::object configured = self.attr("config").attr("DB_ENGINE_URL");
    if (py::bool_(configured)) {
        py::setattr(self, "DB_URL", configured);
    } else {
        std::string version = py::str(self.attr("version"));
        py::setattr(self, "DB_URL", py::str("sqlite+pysqlite:///vonta-" + version + ".db"));
    }
}

// ---------------------------------------------------------------- schema

// Every table is compiled for the server before any is created, so a server
// that cannot hold the schema (Oracle has no JSON type here) gets one clear
// error and no half-built schema.
void check_schema_fits(const py::object &metadata, const py::object &engine) {
    py::object dialect = engine.attr("dialect");
    py::object create_table = import_attr("sqlalchemy.schema", "CreateTable");
    py::object compile_error = import_attr("sqlalchemy.exc", "CompileError");
    for (py::handle table : metadata.attr("sorted_tables")) {
        try {
            // What CreateTable(table).compile(dialect=...) does: the dialect's DDL compiler.
            dialect.attr("ddl_compiler")(dialect, create_table(table));
        } catch (py::error_already_set &e) {
            if (!e.matches(compile_error)) throw;
            std::string text = "The database schema cannot be built on " +
                               dialect.attr("name").cast<std::string>() + ": table \"" +
                               table.attr("name").cast<std::string>() + "\": " + std::string(py::str(e.value()));
            py::raise_from(e, compile_error.ptr(), text.c_str());
            throw py::error_already_set();
        }
    }
}

// Adding or dropping a key by ALTER marks the key object "not inline" for
// good, so after a build on a server with ALTER a later build on SQLite
// (which has no ALTER and takes every key inline) would leave the cycle's keys
// out. Each build starts from the keys as declared.
void reset_cycle_keys(const py::object &metadata) {
    for (py::handle table : metadata.attr("sorted_tables"))
        for (py::handle key : table.attr("foreign_key_constraints"))
            if (py::bool_(key.attr("use_alter"))) py::setattr(key, "_create_rule", py::none());
}

// create_all leaves a table that exists alone, indexes included, so a
// database built before an index was declared gets it here. Building an index
// changes no row.
void create_missing_indexes(const py::object &metadata, const py::object &engine) {
    for (py::handle table : metadata.attr("sorted_tables"))
        for (py::handle index : table.attr("indexes"))
            index.attr("create")(py::arg("bind") = engine, py::arg("checkfirst") = true);
}

void build_schema(py::handle self, py::handle drop_all_existing) {
    py::object metadata = import_attr("vonta_shared.orm", "metadata");
    py::object e = self.attr("engine");
    check_schema_fits(metadata, e);
    // An equality test, not a truth test: a non-empty text does not drop.
    int drop = PyObject_RichCompareBool(drop_all_existing.ptr(), Py_True, Py_EQ);
    if (drop < 0) throw py::error_already_set();
    if (drop) {
        reset_cycle_keys(metadata);
        metadata.attr("drop_all")(e);
    }
    reset_cycle_keys(metadata);
    metadata.attr("create_all")(py::arg("bind") = e);
    create_missing_indexes(metadata, e);
}

void optimize(py::handle self) {
    py::object url = self.attr("DB_URL");
    if (!py::bool_(url) || backend_of(url) != "sqlite") return;
    py::object block = self.attr("engine").attr("begin")();
    py::object connection = block.attr("__enter__")();
    try {
        connection.attr("exec_driver_sql")("VACUUM");
    } catch (py::error_already_set &e) {
        block.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    block.attr("__exit__")(py::none(), py::none(), py::none());
}

py::object sql_to_df(py::handle self, py::handle sql) {
    return import_attr("pandas", "read_sql")(sql, self.attr("session").attr("bind"));
}

// ------------------------------------------------------------ URL builders

// User name and password are percent-encoded, so credentials holding ":",
// "@", "/" or "%" reach the server as given; plain ones read as before.
py::object connection_url(const std::string &prefix, const Args &a) {
    py::object quote = import_attr("urllib.parse", "quote");
    auto text = [](py::handle v) { return std::string(py::str(v)); };
    auto encoded = [&](py::handle v) { return quote(py::str(v), py::arg("safe") = "").cast<std::string>(); };
    return py::str(prefix + encoded(a[0]) + ":" + encoded(a[1]) + "@" + text(a[2]) + "/" + text(a[3]));
}

// --------------------------------------------------------------- the class

std::string url_builder_doc(const char *server, const char *network_path, const char *database) {
    return std::string(server) + " connection URL. network_path: IP address or DNS name of the " +
           "server, e.g. " + network_path + "; database: " + database + ".";
}

py::object make_database_class() {
    py::object none = py::none();
    py::object str = vonta::builtin("str");
    py::object integer = vonta::builtin("int");
    py::object boolean = vonta::builtin("bool");
    py::object config = import_attr("vonta_shared._config", "Config");
    py::object engine_t = import_attr("sqlalchemy.engine", "Engine");
    py::object session_t = import_attr("sqlalchemy.orm", "Session");
    py::object frame_t = import_attr("pandas", "DataFrame");

    py::dict annotations;
    annotations["DB_URL"] = vonta::optional(str);
    for (const char *width : {"FN_LEN", "ENUM_LEN", "LIST_LEN", "STR_LEN", "MED_STR_LEN", "LONG_STR_LEN", "ID_LEN"})
        annotations[width] = integer;
    annotations["_ENGINE"] = vonta::optional(engine_t);
    annotations["_SESSION"] = vonta::optional(session_t);

    native::Members fields{
        {"__annotations__", annotations},
        {"DB_URL", none},
        {"FN_LEN", py::int_(2000)},
        {"ENUM_LEN", py::int_(50)},
        {"LIST_LEN", py::int_(255)},
        {"STR_LEN", py::int_(50)},
        {"MED_STR_LEN", py::int_(255)},
        {"LONG_STR_LEN", py::int_(2000)},
        {"ID_LEN", py::int_(25)},
        {"CONN_URL_SQLITE_IN_MEM", py::str("sqlite+pysqlite:///:memory:")},
        {"_ENGINE", none},
        {"_SESSION", none},
    };

    auto self_only = [](auto fn) { return [fn](Args &a) -> py::object { return fn(a[0]); }; };

    native::Class cls({"Database", "", module_name, "The package's gateway to its relational database."});
    cls.fields(fields)
        .def("__init__", {param("self"), param("config", config), param("version", str)}, none,
             native::procedure([](Args &a) {
                 py::setattr(a[0], "config", a[1]);
                 py::setattr(a[0], "mapper_registry", import_attr("sqlalchemy.orm", "registry")());
                 py::setattr(a[0], "version", a[2]);
                 py::setattr(a[0], "_CREATION_LOCK", import_attr("threading", "RLock")());
                 a[0].attr("_determine_default_db")();
             }))
        .def("_determine_default_db", {param("self")}, none,
             native::procedure([](Args &a) { determine_default_db(a[0]); }),
             "Choose the database URL: the setting DB_ENGINE_URL, or, when no database is given by the standard "
             "configuration, a settings file or an environment variable, the SQLite file "
             "\"vonta-<version>.db\" in the working folder.")
        .def("set_db", {param("self"), param("db_url", str)}, none,
             native::procedure([](Args &a) { set_db(a[0], a[1]); }),
             "Switch to another database URL: create its engine and build the schema on it. A shared "
             "session made before stays bound to the former engine.")
        .def_property("engine", engine_t, self_only(engine),
                      "The database engine, created (and the schema built) on first use.")
        // The help text stays as it has always read; the session is the one
        // shared session of the process, for every thread.
        .def_property("session", session_t, self_only(session), "Return a session scoped to the current thread.")
        .def("new_session", {param("self")}, session_t, self_only(new_session),
             "A new session on the engine; the caller closes it.");
    struct Builder {
        const char *name, *prefix, *server, *network_path, *database;
    };
    for (const Builder &b : {
             Builder{"conn_url_posgresql", "postgresql://", "PostgreSQL", "\"dbhost\" or \"dbhost:5432\"", "the database name"},
             Builder{"conn_url_mysql", "mysql://", "MySQL or MariaDB", "\"dbhost\" or \"dbhost:3306\"", "the database name"},
             Builder{"conn_url_oracle", "oracle://", "Oracle", "\"dbhost:1521\"", "the SID, e.g. \"ORCL\""},
             Builder{"conn_url_mssql", "mssql+pymssql://", "Microsoft SQL Server (pymssql driver)", "\"dbhost:1433\"",
                     "the database name"},
         }) {
        std::string prefix = b.prefix;
        cls.def_static(b.name,
                       {param("user", str), param("pw", str), param("network_path", str), param("database", str)}, str,
                       [prefix](Args &a) { return connection_url(prefix, a); },
                       url_builder_doc(b.server, b.network_path, b.database));
    }
    cls.def("build_schema", {param("self"), param("drop_all_existing", boolean, py::bool_(false))}, none,
            native::procedure([](Args &a) { build_schema(a[0], a[1]); }),
            "Create the schema's missing tables. drop_all_existing=True first drops every table of the "
            "schema: ALL EXISTING DATA IS LOST. The setting DB_ALWAYS_REBUILD=True does that on every run.")
        .def("optimize", {param("self")}, none, native::procedure([](Args &a) { optimize(a[0]); }),
             "VACUUM a SQLite database; other databases are left alone.")
        .def("sql_to_df", {param("self"), param("sql", str)}, frame_t,
             [](Args &a) -> py::object { return sql_to_df(a[0], a[1]); },
             "Run an SQL query on the shared session's engine and return the result as a "
             "DataFrame.");
    return cls.build();
}

void db_body(py::module_ &m) {
    m.attr("pd") = py::module_::import("pandas");
    m.attr("Config") = import_attr("vonta_shared._config", "Config");
    m.attr("create_engine") = import_attr("sqlalchemy", "create_engine");
    m.attr("Engine") = import_attr("sqlalchemy.engine", "Engine");
    m.attr("Session") = import_attr("sqlalchemy.orm", "Session");
    m.attr("registry") = import_attr("sqlalchemy.orm", "registry");
    m.attr("Optional") = import_attr("typing", "Optional");
    m.attr("Database") = make_database_class();
}

vonta::Submodule db_module{module_name, &db_body};

}  // namespace
