#include "vonta_shared/shared_session.hpp"

#include "vonta_shared/python.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace vonta {
namespace {

constexpr const char *kStateKey = "vonta_shared.shared_session";

struct Ticket {
    py::object record;
    SaveKind kind;
    bool done = false;   // set by the thread that wrote it, under the lock
    py::object error;    // none: stored
};
using TicketPtr = std::shared_ptr<Ticket>;

struct State {
    py::object lock;  // threading.RLock: waiting for it lets other threads run
    std::deque<TicketPtr> queue;
};

// Kept in the session's own `info` mapping: made once per session, gone with it.
State &state_of(const py::object &session, py::object &keep) {
    py::dict info = session.attr("info");
    if (info.contains(kStateKey)) {
        keep = info[kStateKey];
    } else {
        auto *made = new State{import_attr("threading", "RLock")(), {}};
        py::capsule capsule(made, [](void *p) { delete static_cast<State *>(p); });
        keep = info.attr("setdefault")(kStateKey, capsule);
    }
    return *keep.cast<py::capsule>().get_pointer<State>();
}

class Holding {
public:
    explicit Holding(const py::object &lock) : lock_(lock) { lock_.attr("acquire")(); }
    Holding(const Holding &) = delete;
    ~Holding() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("vonta_shared: releasing a session lock");
        }
    }

private:
    py::object lock_;
};

void write(const py::object &session, const Ticket &t) {
    session.attr(t.kind == SaveKind::merge ? "merge" : "add")(t.record);
}

// `with session.begin_nested(): ...`: a failure undoes this block's writes
// and nothing else; the session's transaction goes on.
template <class Writes> void in_savepoint(const py::object &session, Writes &&writes) {
    py::object block = session.attr("begin_nested")();
    block.attr("__enter__")();
    try {
        writes();
    } catch (py::error_already_set &e) {
        block.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    block.attr("__exit__")(py::none(), py::none(), py::none());
}

bool is_clean(const py::object &session) {
    return !truthy(session.attr("new")) && !truthy(session.attr("dirty")) && !truthy(session.attr("deleted"));
}

// The whole group in one go. Only while the session holds no change of its
// own: undoing a failed group then undoes nothing but the group's new rows,
// and each record can be written again on its own.
bool write_together(const py::object &session, const std::vector<TicketPtr> &group) {
    if (!is_clean(session)) return false;
    auto write_all = [&] {
        for (const auto &t : group) write(session, *t);
    };
    if (py::len(session.attr("identity_map")) == 0) {
        // Nothing loaded that a rollback would expire: no savepoint needed.
        try {
            write_all();
            session.attr("commit")();
            return true;
        } catch (py::error_already_set &) {
            session.attr("rollback")();
            return false;
        }
    }
    try {
        in_savepoint(session, write_all);
    } catch (py::error_already_set &) {
        return false;
    }
    session.attr("commit")();
    return true;
}

void write_each(const py::object &session, const std::vector<TicketPtr> &group) {
    for (const auto &t : group) {
        try {
            in_savepoint(session, [&] { write(session, *t); });
        } catch (py::error_already_set &e) {
            t->error = e.value();
        }
    }
    session.attr("commit")();
}

void write_group(const py::object &session, const std::vector<TicketPtr> &group) {
    py::object failure;
    try {
        if (!write_together(session, group)) write_each(session, group);
    } catch (py::error_already_set &e) {
        failure = e.value();
    } catch (const std::exception &e) {
        failure = builtin("RuntimeError")(e.what());
    }
    if (failure) {
        // The commit (or the session) failed: nothing of the group is stored.
        try {
            session.attr("rollback")();
        } catch (py::error_already_set &) {
        }
        for (const auto &t : group)
            if (!t->error) t->error = failure;
    }
    for (const auto &t : group) t->done = true;
}

}  // namespace

void save_through(py::handle session_handle, py::handle record, SaveKind kind) {
    auto session = py::reinterpret_borrow<py::object>(session_handle);
    py::object keep;
    State &state = state_of(session, keep);
    auto ticket = std::make_shared<Ticket>(Ticket{py::reinterpret_borrow<py::object>(record), kind});
    state.queue.push_back(ticket);
    {
        std::optional<Holding> held;
        try {
            held.emplace(state.lock);
        } catch (...) {
            // Interrupted while waiting: this record is not to be written.
            auto &q = state.queue;
            q.erase(std::remove(q.begin(), q.end(), ticket), q.end());
            throw;
        }
        // Another thread may have written it with its own group meanwhile;
        // otherwise this thread writes everything queued, its record among it.
        if (!ticket->done) {
            std::vector<TicketPtr> group(state.queue.begin(), state.queue.end());
            state.queue.clear();
            write_group(session, group);
        }
    }
    if (ticket->error) raise(ticket->error);
}

py::object with_session(py::handle session_handle, const std::function<py::object()> &use) {
    auto session = py::reinterpret_borrow<py::object>(session_handle);
    py::object keep;
    State &state = state_of(session, keep);
    Holding held(state.lock);
    return use();
}

}  // namespace vonta
