// Reading log entries from the database.
//
// With the log's indexes the query itself takes well under a millisecond; the
// ORM's row loader then spends about 6 µs on each entry, several times the
// query. So the statement runs as a plain select of the table, and the rows
// become records here the way the loader makes them: the mapped class's new
// instance with its instance state, the column values (after the dialect's
// result processing) in its __dict__, and the state registered in the
// session's identity map under its key, so the records are persistent in
// the session as a query's would be; an entry the session already holds
// comes back as that object, its expired attributes filled from the row.
// Where something listens to loads, or a row may be of a mapped subclass,
// the session's own query runs instead.
//
// The records are made with parts of SQLAlchemy that are not its public
// interface (they are those of the 1.4 releases). Whether each of them is
// there, and the identity key has the form used here, is checked once; if
// not, every read takes the session's own query.
#include "log_rows.hpp"

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vonta::types {
namespace {

struct Mapping {
    py::object entry;  // LogEntry
    py::object table;
    py::object mapper;
    py::object manager;
    py::object identity_class;
    py::object new_state;  // the class manager's state constructor
    py::object default_fetch;  // the result's plain cursor strategy
    std::vector<py::object> columns;
    std::vector<py::object> keys;  // the attribute of each column
    std::size_t id_index = 0;
    py::dict statements;  // by shape, see statement()
    py::str state_attr, key_attr, session_id_attr, obj_attr, expired_attr, instance_dict_attr;
    py::dict processors;  // (dialect, the column types it reported) -> processors
    bool own_loading = false;  // the parts the records are made with are there
};

bool has_all(const py::object &owner, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (!py::hasattr(owner, name)) return false;
    return true;
}

// The parts of SQLAlchemy that records() and read_rows() use, looked up; false
// where one is missing or the identity key is not (class, primary key, token).
bool find_loading_parts(Mapping &m) {
    try {
        m.identity_class = m.mapper.attr("_identity_class");
        m.new_state = m.manager.attr("_state_constructor");
        m.default_fetch = import_attr("sqlalchemy.engine.cursor", "_DEFAULT_FETCH");
        if (py::str(m.manager.attr("STATE_ATTR")).cast<std::string>() != "_sa_instance_state") return false;
        py::object state_type = import_attr("sqlalchemy.orm.state", "InstanceState");
        if (!has_all(state_type, {"key", "session_id", "obj", "expired_attributes", "expired", "unloaded", "_commit",
                                  "_instance_dict"}))
            return false;
        py::object identity_map = import_attr("sqlalchemy.orm.identity", "WeakInstanceDict")();
        if (!has_all(identity_map, {"_dict", "_wr"}) || !PyDict_Check(identity_map.attr("_dict").ptr())) return false;
        py::list id;
        id.append(py::int_(0));
        py::object key = m.mapper.attr("identity_key_from_primary_key")(id);
        return key.equal(py::make_tuple(m.identity_class, py::make_tuple(0), py::none()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ImportError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

Mapping &mapping() {
    PYBIND11_CONSTINIT static CachedValue<Mapping> store;
    return store.get([] {
        Mapping m;
        m.entry = import_attr("vonta_shared.types._log_entry", "LogEntry");
        m.table = m.entry.attr("__table__");
        m.mapper = import_attr("sqlalchemy", "inspect")(m.entry);
        m.manager = m.mapper.attr("class_manager");
        m.own_loading = find_loading_parts(m);
        m.state_attr = intern("_sa_instance_state");
        m.key_attr = intern("key");
        m.session_id_attr = intern("session_id");
        m.obj_attr = intern("obj");
        m.expired_attr = intern("expired_attributes");
        m.instance_dict_attr = intern("_instance_dict");
        py::object id_column = m.table.attr("c").attr("id");
        for (py::handle column : m.table.attr("columns")) {
            if (column.is(id_column)) m.id_index = m.columns.size();
            m.columns.push_back(py::reinterpret_borrow<py::object>(column));
            std::string key = py::str(m.mapper.attr("get_property_by_column")(column).attr("key"));
            m.keys.push_back(intern(key.c_str()));
        }
        return m;
    });
}

// One select per shape (which filters, which end), built once: building a
// statement costs as much as running it.
py::object statement(Mapping &m, bool by_id, bool by_display, bool newest) {
    py::int_ shape(int(by_id) | int(by_display) << 1 | int(newest) << 2);
    if (m.statements.contains(shape)) return m.statements[shape];
    py::object bindparam = import_attr("sqlalchemy", "bindparam");
    py::object c = m.table.attr("c");
    py::object s = import_attr("sqlalchemy", "select")(m.table);
    if (by_id) s = s.attr("where")(native::eq(c.attr("vonta_id"), bindparam("vonta_id")));
    if (by_display) s = s.attr("where")(native::eq(c.attr("for_display"), bindparam("for_display")));
    py::object time = c.attr("datetime");
    s = s.attr("order_by")(newest ? time.attr("desc")() : time.attr("asc")());
    s = s.attr("limit")(bindparam("limit", py::arg("type_") = import_attr("sqlalchemy", "Integer")()));
    m.statements[shape] = s;
    return s;
}

// The loader does more than fill records where something listens to loads
// or to the session's statements, or where a row may be of a subclass.
bool needs_the_loader(const Mapping &m, const py::object &session) {
    if (!m.own_loading || !has_all(session, {"hash_key", "identity_map"}) ||
        !has_all(session.attr("identity_map"), {"_dict", "_wr"}))
        return true;
    py::object events = m.manager.attr("dispatch");
    py::object session_events = session.attr("dispatch");
    return truthy(events.attr("load")) || truthy(events.attr("refresh")) ||
           truthy(session_events.attr("loaded_as_persistent")) || truthy(session_events.attr("do_orm_execute")) ||
           py::len(m.mapper.attr("self_and_descendants")) > 1;
}

py::list through_the_loader(const Mapping &m, const py::object &session, const py::object &vonta_id,
                            const py::object &for_display, const py::object &limit, bool newest) {
    py::object q = session.attr("query")(m.entry);
    if (!vonta_id.is_none()) q = q.attr("filter")(native::eq(m.entry.attr("vonta_id"), vonta_id));
    if (!for_display.is_none()) q = q.attr("filter")(native::eq(m.entry.attr("for_display"), for_display));
    py::object time = m.entry.attr("datetime");
    q = q.attr("order_by")(newest ? time.attr("desc")() : time.attr("asc")());
    return q.attr("limit")(limit).attr("all")();
}

// What the result would do to each column's value, as the dialect reports
// it; the same for every result of one dialect with the same column types.
std::vector<py::object> processors(Mapping &m, const py::object &result) {
    py::object dialect = result.attr("dialect");
    py::list key;
    key.append(dialect);
    for (py::handle column : result.attr("cursor").attr("description")) key.append(column[py::int_(1)]);
    py::tuple cache_key(key);
    if (!m.processors.contains(cache_key)) {
        py::list made;
        for (std::size_t i = 0; i < m.columns.size(); ++i) {
            py::object impl = m.columns[i].attr("type").attr("dialect_impl")(dialect);
            made.append(impl.attr("result_processor")(dialect, cache_key[i + 1]));
        }
        m.processors[cache_key] = made;
    }
    std::vector<py::object> out;
    for (py::handle p : m.processors[cache_key]) out.push_back(py::reinterpret_borrow<py::object>(p));
    return out;
}

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    GcPause(const GcPause &) = delete;
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    int was_enabled_;
};

py::object check(PyObject *made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// An entry the session holds keeps its values, as with the loader, except
// those it no longer has (expired after a commit, or columns the database
// filled in on insert): those come from the row.
void refresh_unloaded(const Mapping &m, const py::object &state, const py::object &record,
                      const std::vector<py::object> &values) {
    if (py::len(state.attr(m.expired_attr)) == 0 && !truthy(state.attr("expired"))) return;
    py::object unloaded = state.attr("unloaded");
    if (py::len(unloaded) == 0) return;
    py::object fields = check(PyObject_GenericGetDict(record.ptr(), nullptr));
    for (std::size_t j = 0; j < m.keys.size(); ++j)
        if (unloaded.contains(m.keys[j])) fields[m.keys[j]] = values[j];
    state.attr("_commit")(fields, unloaded);
}

// The records of the rows, in their order.
py::list records(const Mapping &m, const py::object &session, const py::object &rows,
                                const std::vector<py::object> &process) {
    py::object identity_map = session.attr("identity_map");
    py::object states = identity_map.attr("_dict");
    py::object map_ref = identity_map.attr("_wr");
    py::object session_id = session.attr("hash_key");
    auto type = reinterpret_cast<PyTypeObject *>(m.entry.ptr());
    py::tuple no_args;
    // Every record allocates several tracked objects, none of them garbage:
    // collections triggered while they are made would only walk them.
    GcPause pause;
    py::object all = check(PySequence_Fast(rows.ptr(), "rows"));
    Py_ssize_t count = PySequence_Fast_GET_SIZE(all.ptr());
    std::size_t width = m.keys.size();
    std::vector<py::object> values(width);
    py::list out(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object row = check(PySequence_Fast(PySequence_Fast_GET_ITEM(all.ptr(), i), "row"));
        if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row.ptr())) != width)
            throw std::runtime_error("a log row does not have the log's columns");
        PyObject **cells = PySequence_Fast_ITEMS(row.ptr());
        for (std::size_t j = 0; j < width; ++j) {
            py::handle cell(cells[j]);
            values[j] = process.empty() || process[j].is_none() ? py::reinterpret_borrow<py::object>(cell)
                                                                : process[j](cell);
        }
        py::object key = py::make_tuple(m.identity_class, py::make_tuple(values[m.id_index]), py::none());
        PyObject *known = PyDict_GetItemWithError(states.ptr(), key.ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        if (known) {
            py::object state = py::reinterpret_borrow<py::object>(known);
            py::object record = state.attr(m.obj_attr)();
            if (!record.is_none()) {
                refresh_unloaded(m, state, record, values);
                PyList_SET_ITEM(out.ptr(), i, record.release().ptr());
                continue;
            }
        }
        py::object record = check(type->tp_new(type, no_args.ptr(), nullptr));
        py::object state = m.new_state(record, m.manager);
        if (PyObject_SetAttr(record.ptr(), m.state_attr.ptr(), state.ptr()) < 0) throw py::error_already_set();
        py::object fields = check(PyObject_GenericGetDict(record.ptr(), nullptr));
        for (std::size_t j = 0; j < width; ++j)
            if (PyDict_SetItem(fields.ptr(), m.keys[j].ptr(), values[j].ptr()) < 0) throw py::error_already_set();
        state.attr(m.key_attr) = key;
        state.attr(m.session_id_attr) = session_id;
        // What the identity map's _add_unpresent does for the loader.
        if (PyDict_SetItem(states.ptr(), key.ptr(), state.ptr()) < 0) throw py::error_already_set();
        state.attr(m.instance_dict_attr) = map_ref;
        PyList_SET_ITEM(out.ptr(), i, record.release().ptr());
    }
    return out;
}

// The rows in the statement's order, or none where only the loader gives the
// records they should be.
std::optional<py::list> read_rows(Mapping &m, const py::object &session, const py::object &vonta_id,
                                  const py::object &for_display, const py::object &limit, bool newest) {
    if (needs_the_loader(m, session)) return std::nullopt;
    // A query configures the mappers first (a process whose first use of
    // the database is a read has not yet); records of an unconfigured class
    // have attributes that cannot be read.
    m.mapper.attr("registry").attr("configure")(py::arg("cascade") = true);
    // The session's query flushes pending changes first, so it sees them.
    if (truthy(session.attr("autoflush"))) session.attr("flush")();
    py::dict params;
    if (!vonta_id.is_none()) params["vonta_id"] = vonta_id;
    if (!for_display.is_none()) params["for_display"] = for_display;
    params["limit"] = limit;
    py::dict bind_arguments;
    bind_arguments["mapper"] = m.mapper;
    py::object select = statement(m, !vonta_id.is_none(), !for_display.is_none(), newest);
    // The connection the session's query would use, in the session's transaction.
    py::object connection = session.attr("connection")(py::arg("bind_arguments") = bind_arguments);
    py::object result = connection.attr("execute")(select, params);
    native::Finally close([&] { result.attr("close")(); });
    // The cursor's own rows, processed here, unless the result buffers them
    // (then its rows are processed already).
    if (py::getattr(result, "cursor_strategy", py::none()).is(m.default_fetch))
        return records(m, session, result.attr("cursor").attr("fetchall")(), processors(m, result));
    return records(m, session, result.attr("all")(), {});
}

}  // namespace

py::list read_log(const py::object &session, const py::object &vonta_id, const py::object &for_display,
                  const py::object &limit, bool newest) {
    Mapping &m = mapping();
    std::optional<py::list> rows = read_rows(m, session, vonta_id, for_display, limit, newest);
    py::list out = rows ? *rows : through_the_loader(m, session, vonta_id, for_display, limit, newest);
    if (newest) out.attr("reverse")();
    return out;
}

}  // namespace vonta::types
