// Reading a SQLite result on a worker thread at the driver's own speed: the
// statement runs on the very connection the sqlite3 module opened (same
// transaction, same library), its rows are stepped in batches without the
// interpreter lock, and each batch becomes the tuples that module's cursor
// would give.
#include "sqlite_bulk.hpp"

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

#include <dlfcn.h>
#include <pythread.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <string>
#include <vector>

namespace vonta::api {
namespace {

struct sqlite3;
struct sqlite3_stmt;

constexpr int sqlite_ok = 0, sqlite_row = 100, sqlite_done = 101;
constexpr int sqlite_integer = 1, sqlite_float = 2, sqlite_text = 3, sqlite_blob = 4;
using Destructor = void (*)(void *);
const Destructor sqlite_transient = reinterpret_cast<Destructor>(-1);  // SQLite copies the value

// The SQLite library functions, taken from the library the sqlite3 module
// itself is linked with: a second copy of SQLite must never touch its handles.
struct Library {
    int (*prepare)(sqlite3 *, const char *, int, sqlite3_stmt **, const char **) = nullptr;
    int (*stmt_readonly)(sqlite3_stmt *) = nullptr;
    int (*bind_parameter_count)(sqlite3_stmt *) = nullptr;
    int (*bind_int64)(sqlite3_stmt *, int, long long) = nullptr;
    int (*bind_double)(sqlite3_stmt *, int, double) = nullptr;
    int (*bind_text)(sqlite3_stmt *, int, const char *, int, Destructor) = nullptr;
    int (*bind_blob)(sqlite3_stmt *, int, const void *, int, Destructor) = nullptr;
    int (*bind_null)(sqlite3_stmt *, int) = nullptr;
    int (*step)(sqlite3_stmt *) = nullptr;
    int (*column_count)(sqlite3_stmt *) = nullptr;
    const char *(*column_name)(sqlite3_stmt *, int) = nullptr;
    int (*column_type)(sqlite3_stmt *, int) = nullptr;
    long long (*column_int64)(sqlite3_stmt *, int) = nullptr;
    double (*column_double)(sqlite3_stmt *, int) = nullptr;
    const unsigned char *(*column_text)(sqlite3_stmt *, int) = nullptr;
    const void *(*column_blob)(sqlite3_stmt *, int) = nullptr;
    int (*column_bytes)(sqlite3_stmt *, int) = nullptr;
    int (*finalize)(sqlite3_stmt *) = nullptr;
    const char *(*errmsg)(sqlite3 *) = nullptr;
    const char *(*errstr)(int) = nullptr;
    int (*extended_errcode)(sqlite3 *) = nullptr;
    long long (*last_insert_rowid)(sqlite3 *) = nullptr;
    bool usable = false;  // every function found, and the connection layout below confirmed
};

// The start of the sqlite3 module's connection object as CPython 3.11 lays
// it out. It is confirmed once against two connections of known settings
// before any handle is read through it.
struct ConnectionHead {
    PyObject_HEAD
    sqlite3 *db;
    void *state;
    int detect_types;
    PyObject *isolation_level;
    const char *begin_statement;
    int check_same_thread;
    int initialized;
    unsigned long thread_ident;
};

ConnectionHead *head(const py::handle connection) { return reinterpret_cast<ConnectionHead *>(connection.ptr()); }

template <class F> bool find(void *library, const char *name, F &slot) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

bool find_all(Library &l, void *h) {
    return find(h, "sqlite3_prepare_v2", l.prepare) && find(h, "sqlite3_stmt_readonly", l.stmt_readonly) &&
           find(h, "sqlite3_bind_parameter_count", l.bind_parameter_count) &&
           find(h, "sqlite3_bind_int64", l.bind_int64) && find(h, "sqlite3_bind_double", l.bind_double) &&
           find(h, "sqlite3_bind_text", l.bind_text) && find(h, "sqlite3_bind_blob", l.bind_blob) &&
           find(h, "sqlite3_bind_null", l.bind_null) && find(h, "sqlite3_step", l.step) &&
           find(h, "sqlite3_column_count", l.column_count) && find(h, "sqlite3_column_name", l.column_name) &&
           find(h, "sqlite3_column_type", l.column_type) && find(h, "sqlite3_column_int64", l.column_int64) &&
           find(h, "sqlite3_column_double", l.column_double) && find(h, "sqlite3_column_text", l.column_text) &&
           find(h, "sqlite3_column_blob", l.column_blob) && find(h, "sqlite3_column_bytes", l.column_bytes) &&
           find(h, "sqlite3_finalize", l.finalize) && find(h, "sqlite3_errmsg", l.errmsg) &&
           find(h, "sqlite3_errstr", l.errstr) && find(h, "sqlite3_extended_errcode", l.extended_errcode) &&
           find(h, "sqlite3_last_insert_rowid", l.last_insert_rowid);
}

// Reads one integer through `db` with the library found: the handle is the
// connection's own only if it sees the value the module wrote through it.
long long read_user_version(const Library &l, sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    if (l.prepare(db, "PRAGMA user_version", -1, &stmt, nullptr) != sqlite_ok || !stmt) return -1;
    long long value = l.step(stmt) == sqlite_row ? l.column_int64(stmt, 0) : -1;
    l.finalize(stmt);
    return value;
}

bool layout_confirmed(const Library &l) {
    py::object connect = import_attr("sqlite3", "connect");
    py::object plain = connect(":memory:");
    py::object typed = connect(":memory:", py::arg("detect_types") = 3, py::arg("check_same_thread") = false);
    native::Finally close([&] {
        plain.attr("close")();
        typed.attr("close")();
    });
    ConnectionHead *a = head(plain), *b = head(typed);
    if (a->detect_types != 0 || b->detect_types != 3 || a->check_same_thread != 1 || b->check_same_thread != 0 ||
        a->initialized != 1 || b->initialized != 1 || a->thread_ident != PyThread_get_thread_ident() || !a->db ||
        !b->db || a->db == b->db)
        return false;
    plain.attr("execute")("PRAGMA user_version = 4242");
    return read_user_version(l, a->db) == 4242 && read_user_version(l, b->db) == 0;
}

Library load_library() {
    Library l;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    py::object file = attr_or_none(py::module_::import("_sqlite3"), "__file__");
    void *h = file.is_none() ? dlopen(nullptr, RTLD_NOW)
                             : dlopen(file.cast<std::string>().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h && find_all(l, h)) l.usable = layout_confirmed(l);
#endif
    return l;
}

const Library &library() {
    PYBIND11_CONSTINIT static CachedValue<Library> store;
    return store.get(&load_library);
}

// The handle of a connection these cursors read as the module would: its
// plain type, no converters, plain tuples of plain texts, usable here.
sqlite3 *plain_handle(const py::handle connection) {
    if (!library().usable) return nullptr;
    if (Py_TYPE(connection.ptr()) != reinterpret_cast<PyTypeObject *>(import_attr("sqlite3", "Connection").ptr()))
        return nullptr;
    ConnectionHead *c = head(connection);
    if (!c->initialized || !c->db || c->detect_types != 0) return nullptr;
    if (c->check_same_thread && c->thread_ident != PyThread_get_thread_ident()) return nullptr;
    if (!connection.attr("row_factory").is_none() || !py::object(connection.attr("text_factory")).is(builtin("str")))
        return nullptr;
    return c->db;
}

// The module adapts a value before binding it where an adapter is registered
// for its type; a statement with such a value is left to the module.
bool adapters_touch_plain_values() {
    py::object adapters = import_attr("sqlite3", "adapters");
    if (py::len(adapters) == 0) return false;
    py::object none_type = py::type::of(py::none());
    for (py::handle key : adapters) {
        py::handle t = key[py::int_(0)];
        for (const char *name : {"int", "float", "str", "bytes", "bytearray", "bool"})
            if (t.is(builtin(name))) return true;
        if (t.is(none_type)) return true;
    }
    return false;
}

// Binds the positional parameters as the module binds values of these exact
// types; false where it would do anything else (adapt, refuse, count).
bool bind_all(const Library &l, sqlite3_stmt *stmt, const py::handle parameters) {
    if (!PyTuple_CheckExact(parameters.ptr()) && !PyList_CheckExact(parameters.ptr())) return false;
    py::sequence values = py::reinterpret_borrow<py::sequence>(parameters);
    if (static_cast<int>(py::len(values)) != l.bind_parameter_count(stmt)) return false;
    for (int i = 0; i < static_cast<int>(py::len(values)); ++i) {
        PyObject *v = values[static_cast<std::size_t>(i)].ptr();
        int rc;
        if (v == Py_None) {
            rc = l.bind_null(stmt, i + 1);
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow) return false;
            rc = l.bind_int64(stmt, i + 1, n);
        } else if (PyFloat_CheckExact(v)) {
            rc = l.bind_double(stmt, i + 1, PyFloat_AS_DOUBLE(v));
        } else if (PyUnicode_CheckExact(v)) {
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(v, &size);
            if (!text || size > INT32_MAX) {
                PyErr_Clear();
                return false;
            }
            rc = l.bind_text(stmt, i + 1, text, static_cast<int>(size), sqlite_transient);
        } else if (PyBytes_CheckExact(v) && PyBytes_GET_SIZE(v) <= INT32_MAX) {
            rc = l.bind_blob(stmt, i + 1, PyBytes_AS_STRING(v), static_cast<int>(PyBytes_GET_SIZE(v)),
                             sqlite_transient);
        } else {
            return false;
        }
        if (rc != sqlite_ok) return false;
    }
    return true;
}

// Rows stepped without the interpreter lock: their cells, texts and blobs
// side by side in one buffer.
struct Cell {
    int type;
    long long integer;
    double real;
    std::size_t offset, size;
};

struct Batch {
    std::vector<Cell> cells;
    std::string bytes;
    int code = sqlite_row;  // sqlite_row: more rows may follow
    int extended_code = 0;
    std::string message;
};

// Bounds of one batch: the lock is taken about once per megabyte, and kept for a few milliseconds.
constexpr std::size_t batch_bytes = 1u << 20, batch_cells = 1u << 15;

void read_cell(const Library &l, sqlite3_stmt *stmt, int j, Batch &b) {
    Cell cell{l.column_type(stmt, j), 0, 0.0, 0, 0};
    if (cell.type == sqlite_integer) cell.integer = l.column_int64(stmt, j);
    else if (cell.type == sqlite_float) cell.real = l.column_double(stmt, j);
    else if (cell.type == sqlite_text || cell.type == sqlite_blob) {
        const char *data = cell.type == sqlite_text ? reinterpret_cast<const char *>(l.column_text(stmt, j))
                                                    : static_cast<const char *>(l.column_blob(stmt, j));
        cell.size = static_cast<std::size_t>(l.column_bytes(stmt, j));
        cell.offset = b.bytes.size();
        if (data) b.bytes.append(data, cell.size);
    }
    b.cells.push_back(cell);
}

// Runs without the interpreter lock.
void step_batch(const Library &l, sqlite3 *db, sqlite3_stmt *stmt, int width, Batch &b) {
    while (b.bytes.size() < batch_bytes && b.cells.size() < batch_cells) {
        int rc = l.step(stmt);
        if (rc == sqlite_row) {
            for (int j = 0; j < width; ++j) read_cell(l, stmt, j, b);
            continue;
        }
        b.code = rc;
        if (rc != sqlite_done) {
            b.extended_code = l.extended_errcode(db);
            b.message = l.errmsg(db);
        }
        return;
    }
}

py::object check(PyObject *made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object cell_value(const Batch &b, const Cell &c, sqlite3_stmt *stmt, const Library &l, int j) {
    switch (c.type) {
    case sqlite_integer: return check(PyLong_FromLongLong(c.integer));
    case sqlite_float: return check(PyFloat_FromDouble(c.real));
    case sqlite_blob: return check(PyBytes_FromStringAndSize(b.bytes.data() + c.offset, c.size));
    case sqlite_text: {
        PyObject *text = PyUnicode_DecodeUTF8(b.bytes.data() + c.offset, c.size, nullptr);
        if (text) return py::reinterpret_steal<py::object>(text);
        PyErr_Clear();
        std::string shown(b.bytes.data() + c.offset, c.size);
        py::object error = import_attr("sqlite3", "OperationalError")(
            "Could not decode to UTF-8 column '" + std::string(l.column_name(stmt, j)) + "' with text '" +
            py::str(py::bytes(shown)).cast<std::string>() + "'");
        raise(error);
    }
    default: return py::none();
    }
}

void append_rows(const Library &l, sqlite3_stmt *stmt, int width, const Batch &b, py::list &rows) {
    for (std::size_t first = 0; first + width <= b.cells.size() && width > 0; first += width) {
        py::tuple row(width);
        for (int j = 0; j < width; ++j)
            PyTuple_SET_ITEM(row.ptr(), j, cell_value(b, b.cells[first + j], stmt, l, j).release().ptr());
        rows.append(std::move(row));
    }
}

// The module's exception for a result code, as its cursor raises it.
[[noreturn]] void raise_sqlite_error(int code, int extended_code, const std::string &message) {
    const char *kind = "DatabaseError";
    switch (code & 0xff) {
    case 2: case 12: kind = "InternalError"; break;                        // INTERNAL, NOTFOUND
    case 7: throw std::bad_alloc();                                         // NOMEM
    case 1: case 3: case 4: case 5: case 6: case 8: case 9: case 10: case 13:
    case 14: case 15: case 16: case 17: kind = "OperationalError"; break;   // ERROR .. SCHEMA
    case 18: kind = "DataError"; break;                                     // TOOBIG
    case 19: case 20: kind = "IntegrityError"; break;                       // CONSTRAINT, MISMATCH
    case 21: case 25: kind = "InterfaceError"; break;                       // MISUSE, RANGE
    default: break;
    }
    py::object error = import_attr("sqlite3", kind)(message);
    error.attr("sqlite_errorcode") = extended_code;
    error.attr("sqlite_errorname") = library().errstr(extended_code);
    raise(error);
}

class Statement {
public:
    Statement(const Library &l, sqlite3_stmt *stmt) : l_(l), stmt_(stmt) {}
    Statement(const Statement &) = delete;
    ~Statement() {
        if (stmt_) l_.finalize(stmt_);
    }
    sqlite3_stmt *get() const { return stmt_; }

private:
    const Library &l_;
    sqlite3_stmt *stmt_;
};

// A DB-API cursor over one connection of the sqlite3 module. A read-only
// statement whose parameters it binds as the module does is read here, all
// rows at execute; any other statement goes to the module's own cursor.
class Cursor {
public:
    explicit Cursor(py::object connection) : connection_(std::move(connection)) {}

    void execute(const py::object &operation, const py::object &parameters) {
        rows_ = py::list();
        next_ = 0;
        description_ = py::none();
        delegate_ = py::none();
        if (!read_here(operation, parameters)) {
            delegate_ = connection_.attr("cursor")();
            delegate_.attr("execute")(operation, parameters);
        }
    }

    py::object fetchone() {
        if (!delegate_.is_none()) return delegate_.attr("fetchone")();
        if (next_ >= py::len(rows_)) return py::none();
        return rows_[next_++];
    }

    py::list fetchmany(const py::object &size) {
        if (!delegate_.is_none()) return delegate_.attr("fetchmany")(size.is_none() ? py::int_(arraysize) : size);
        std::size_t n = size.is_none() ? static_cast<std::size_t>(arraysize) : size.cast<std::size_t>();
        return take(std::min(py::len(rows_), next_ + n));
    }

    py::list fetchall() {
        if (!delegate_.is_none()) return delegate_.attr("fetchall")();
        return take(py::len(rows_));
    }

    void close() {
        if (!delegate_.is_none()) delegate_.attr("close")();
        rows_ = py::list();
        next_ = 0;
    }

    py::object description() const { return delegate_.is_none() ? description_ : delegate_.attr("description"); }
    py::object rowcount() const { return delegate_.is_none() ? py::int_(-1) : delegate_.attr("rowcount"); }
    py::object lastrowid() const { return delegate_.is_none() ? lastrowid_ : delegate_.attr("lastrowid"); }

    long arraysize = 1;

private:
    py::list take(std::size_t end) {
        py::list out;
        for (; next_ < end; ++next_) out.append(rows_[next_]);
        if (next_ == py::len(rows_)) rows_ = py::list();
        if (py::len(rows_) == 0) next_ = 0;
        return out;
    }

    bool read_here(const py::object &operation, const py::object &parameters) {
        sqlite3 *db = plain_handle(connection_);
        if (!db || !PyUnicode_CheckExact(operation.ptr()) || adapters_touch_plain_values()) return false;
        const Library &l = library();
        std::string sql = operation.cast<std::string>();
        sqlite3_stmt *made = nullptr;
        const char *rest = nullptr;
        int rc;
        {
            py::gil_scoped_release unlocked;
            rc = l.prepare(db, sql.c_str(), static_cast<int>(sql.size() + 1), &made, &rest);
        }
        Statement stmt(l, made);
        if (rc != sqlite_ok || !made || !l.stmt_readonly(made) || !only_blanks(rest)) return false;
        if (!bind_all(l, made, parameters)) return false;
        describe(l, made);
        read_rows(l, db, made);
        lastrowid_ = py::int_(l.last_insert_rowid(db));
        return true;
    }

    static bool only_blanks(const char *rest) {
        for (; rest && *rest; ++rest)
            if (!std::isspace(static_cast<unsigned char>(*rest)) && *rest != ';') return false;
        return true;
    }

    void describe(const Library &l, sqlite3_stmt *stmt) {
        int width = l.column_count(stmt);
        if (width == 0) return;
        py::tuple columns(width);
        for (int j = 0; j < width; ++j)
            columns[j] = py::make_tuple(py::str(l.column_name(stmt, j)), py::none(), py::none(), py::none(),
                                        py::none(), py::none(), py::none());
        description_ = columns;
    }

    void read_rows(const Library &l, sqlite3 *db, sqlite3_stmt *stmt) {
        int width = l.column_count(stmt);
        for (;;) {
            Batch batch;
            {
                py::gil_scoped_release unlocked;
                step_batch(l, db, stmt, width, batch);
            }
            append_rows(l, stmt, width, batch, rows_);
            if (batch.code == sqlite_done) return;
            if (batch.code != sqlite_row) raise_sqlite_error(batch.code, batch.extended_code, batch.message);
        }
    }

    py::object connection_;
    py::object delegate_ = py::none();
    py::object description_ = py::none();
    py::object lastrowid_ = py::none();
    py::list rows_;
    std::size_t next_ = 0;
};

py::object cursor_class(py::module_ &scope) {
    return py::class_<Cursor>(scope, "_BulkSQLiteCursor", py::module_local())
        .def(
            "execute",
            [](py::object self, py::object operation, py::object parameters) {
                self.cast<Cursor &>().execute(operation, parameters);
                return self;
            },
            py::arg("operation"), py::arg("parameters") = py::tuple())
        .def("fetchone", &Cursor::fetchone)
        .def("fetchmany", &Cursor::fetchmany, py::arg("size") = py::none())
        .def("fetchall", &Cursor::fetchall)
        .def("close", &Cursor::close)
        .def_property_readonly("description", &Cursor::description)
        .def_property_readonly("rowcount", &Cursor::rowcount)
        .def_property_readonly("lastrowid", &Cursor::lastrowid)
        .def_readwrite("arraysize", &Cursor::arraysize);
}

}  // namespace

void register_bulk_cursor(py::module_ &scope) {
    // Once per process: a module body run again (a reload) finds the type made.
    PYBIND11_CONSTINIT static Cached made;
    scope.attr("_BulkSQLiteCursor") = made.get([&] { return cursor_class(scope); });
}

py::object with_bulk_sqlite_reads(const py::object &session, const std::function<py::object()> &read) {
    py::object pooled = session.attr("connection")().attr("connection");
    py::object connection = pooled.attr("dbapi_connection");
    if (!plain_handle(connection)) return read();
    // The pool's proxy of the connection hands out the engine's cursors; for
    // this checkout, and this read only, it hands out these.
    pooled.attr("cursor") = py::cpp_function([connection] { return Cursor(connection); });
    native::Finally restore([&] { py::delattr(pooled, "cursor"); });
    return read();
}

}  // namespace vonta::api
