// vonta_shared._loader: the loading process, where uploaded pickles are
// loaded, never in the server. The server starts it once, lazily, as
//   python -P -m vonta_shared._loader <control fd> <server pid>
// It imports numpy, pandas and pyarrow, warms them up, and then forks one
// child per upload: the child limits itself (address space, CPU time, wall
// time, file size, no core dumps), loads the pickle with the restricted
// unpickler, and hands back the frame as labels in JSON plus an Arrow stream
// in a memory file. Nothing of the package's database layer is loaded here
// (the package root does not run its body in this process), and each child is
// a fresh copy of the warm zygote, so no upload sees another.
#include "vonta_shared/_loader/frame_arrow.hpp"
#include "vonta_shared/_loader/loader.hpp"
#include "vonta_shared/_loader/readers.hpp"
#include "vonta_shared/_loader/sandbox.hpp"
#include "vonta_shared/_loader/unpickler.hpp"
#include "vonta_shared/_loader/wire.hpp"
#include "native/native.hpp"
#include "vonta_shared/registry.hpp"
#include "vonta_shared/python.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace py = pybind11;
namespace wire = vonta::loader::wire;
using Clock = std::chrono::steady_clock;
using vonta::import_attr;

void set_limit(int resource, rlim_t soft, rlim_t hard) { vonta::loader::sandbox::limit(resource, soft, hard); }

// Whether this kernel takes the system-call filter: tried once, in a child of
// the warm zygote, and told to the server with the ready byte.
bool filter_available = true;

// The process's mapped size now: the address-space limit is set above it.
rlim_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void send_reply(int reply_fd, const wire::Reply &reply, int file_fd) {
    wire::send_with_fds(reply_fd, &reply, sizeof reply, &file_fd, file_fd >= 0 ? 1 : 0);
}

// The child's two memory files, made before it is confined: once confined
// it can make no more (memory in files it never maps would escape its
// address-space limit), and these are bounded by its file-size limit.
int message_file = -1, frame_file = -1;

int memory_file(int &prepared, const char *name) {
    int fd = prepared >= 0 ? prepared : memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    prepared = -1;
    return fd;
}

// A sealed memory file holding `text` (a failure's message), or -1.
int sealed_text(const std::string &text) {
    int fd = memory_file(message_file, "vonta-message");
    if (fd < 0) return -1;
    if (!write_all(fd, text.data(), text.size()) || fcntl(fd, F_ADD_SEALS, wire::result_seals) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

[[noreturn]] void refuse(int reply_fd, const vonta::loader::Refusal &refusal) {
    std::string text = refusal.message.substr(0, wire::max_message_bytes);
    int fd = sealed_text(text);
    wire::Reply reply{wire::reply_magic, 0, fd >= 0 ? text.size() : 0, 0, refusal.reason, 0};
    send_reply(reply_fd, reply, fd);
    _exit(1);
}

// ------------------------------------------------------------ one upload

// A child may use threads of its own (it never forks): Arrow copies the
// columns of a wide block in parallel.
int conversion_threads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

// Every limit is set, and the filter installed, before the first byte of the
// upload is read; one that fails stops the load.
void confine_child(const wire::Request &request, int reply_fd) {
    namespace sandbox = vonta::loader::sandbox;
    rlim_t room = static_cast<rlim_t>(request.address_space_allowance);
    rlim_t size = mapped_bytes() + room;
    bool limited = sandbox::limit(RLIMIT_AS, size, size) && sandbox::limit(RLIMIT_FSIZE, room, room) &&
                   sandbox::limit(RLIMIT_CPU, request.cpu_seconds, request.cpu_seconds + 1) &&
                   sandbox::limit(RLIMIT_CORE, 0, 0);
    if (!limited) refuse(reply_fd, {wire::Reason::limits_not_set, "a resource limit could not be set"});
    itimerval wall{};
    wall.it_value.tv_sec = request.wall_milliseconds / 1000;
    wall.it_value.tv_usec = static_cast<suseconds_t>(request.wall_milliseconds % 1000) * 1000;
    if (setitimer(ITIMER_REAL, &wall, nullptr) != 0)  // SIGALRM ends the child
        refuse(reply_fd, {wire::Reason::limits_not_set, "the time limit could not be set"});
    if (!sandbox::confine() && filter_available)
        refuse(reply_fd, {wire::Reason::limits_not_set, "the system-call filter could not be installed"});
}

// The frame as labels' JSON and Arrow stream in one sealed memory file.
// Written with plain writes: the kernel copies each Arrow buffer into the
// memory file once (cheaper than faulting in a shared mapping).
wire::Reply write_result(py::handle data, int &file_fd) {
    vonta::loader::EncodedFrame encoded = vonta::loader::encode_frame(data, conversion_threads());
    encoded.meta.resize((encoded.meta.size() + wire::stream_alignment - 1) / wire::stream_alignment *
                            wire::stream_alignment,
                        ' ');
    file_fd = memory_file(frame_file, "vonta-frame");
    if (file_fd < 0 || !write_all(file_fd, encoded.meta.data(), encoded.meta.size()))
        throw vonta::loader::Refusal{wire::Reason::memory_limit, "out of memory"};
    py::object raw = import_attr("io", "FileIO")(file_fd, "wb", py::arg("closefd") = false);
    py::object sink = import_attr("pyarrow", "PythonFile")(raw, py::arg("mode") = "w");
    std::size_t arrow_size = vonta::loader::write_arrow(encoded.table, sink);
    // Sealed, so that what the server has validated cannot change.
    if (fcntl(file_fd, F_ADD_SEALS, wire::result_seals) != 0)
        throw vonta::loader::Refusal{wire::Reason::memory_limit, "out of memory"};
    return {wire::reply_magic, 1, encoded.meta.size(), arrow_size, wire::Reason::none, 0};
}

vonta::loader::Refusal refusal_of(py::error_already_set &e) {
    if (e.matches(PyExc_MemoryError)) return {wire::Reason::memory_limit, "out of memory"};
    return {wire::Reason::bad_input, py::str(e.value()).cast<std::string>()};
}

// Loads and converts; any failure is a reply without a frame. The child
// never runs the interpreter's shutdown: _exit leaves at once.
[[noreturn]] void run_child(const wire::Request &request, int payload_fd, int reply_fd, pid_t zygote) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != zygote) _exit(3);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    message_file = memfd_create("vonta-message", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    frame_file = memfd_create("vonta-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    confine_child(request, reply_fd);

    int file_fd = -1;
    try {
        import_attr("gc", "disable")();
        py::object payload = import_attr("io", "open")(payload_fd, "rb", py::arg("closefd") = false);
        payload.attr("seek")(request.payload_offset);
        py::object data = vonta::loader::decode_upload(request, payload, true);
        payload = py::none();
        wire::Reply reply = write_result(data, file_fd);
        send_reply(reply_fd, reply, file_fd);
        _exit(0);
    } catch (const vonta::loader::Refusal &refusal) {
        refuse(reply_fd, refusal);
    } catch (py::error_already_set &e) {
        refuse(reply_fd, refusal_of(e));
    } catch (const std::bad_alloc &) {
        refuse(reply_fd, {wire::Reason::memory_limit, "out of memory"});
    } catch (...) {
    }
    refuse(reply_fd, {wire::Reason::bad_input, "the file could not be loaded"});
}

// ------------------------------------------------------------ the zygote

// One request: the payload and reply descriptors come with it.
bool receive(int control_fd, wire::Request &request, int &payload_fd, int &reply_fd, bool &closed) {
    wire::Received got = wire::receive_with_fds(control_fd, &request, sizeof request);
    if (got.bytes < 0) {
        closed = errno != EINTR && errno != EAGAIN;
        return false;
    }
    closed = got.bytes == 0;
    if (got.bytes == static_cast<ssize_t>(sizeof request) && got.count == 2 && !got.truncated) {
        payload_fd = got.fds[0];
        reply_fd = got.fds[1];
        return true;
    }
    for (int i = 0; i < got.count; ++i) close(got.fds[i]);
    return false;
}

// One frame of the common dtypes through the whole path: every import and
// lazy first use a child would otherwise pay for (or, with its limits set,
// fail on), with old and new pickle protocols.
void rehearse(std::initializer_list<int> protocols) {
    py::module_ pd = py::module_::import("pandas");
    py::dict columns;
    columns["i"] = py::make_tuple(1, 2);
    columns["f"] = py::make_tuple(0.5, py::none());
    columns["s"] = py::make_tuple("a", py::none());
    columns["b"] = py::make_tuple(true, false);
    columns["t"] = pd.attr("to_datetime")(py::make_tuple("2024-01-01", "2024-06-30"));
    columns["z"] = pd.attr("date_range")("2024-01-01", py::arg("periods") = 2, py::arg("tz") = "Europe/Berlin");
    columns["d"] = pd.attr("to_timedelta")(py::make_tuple(1, 2), py::arg("unit") = "s");
    columns["c"] = pd.attr("Categorical")(py::make_tuple("x", "y"));
    columns["n"] = pd.attr("array")(py::make_tuple(1, py::none()), py::arg("dtype") = "Int64");
    columns["u"] = pd.attr("array")(py::make_tuple("p", py::none()), py::arg("dtype") = "string");
    columns["l"] = pd.attr("array")(py::make_tuple(true, py::none()), py::arg("dtype") = "boolean");
    columns["m"] = pd.attr("period_range")("2024-01", py::arg("periods") = 2, py::arg("freq") = "M");
    py::object frame = pd.attr("DataFrame")(columns);
    for (int protocol : protocols) {
        py::object stream = import_attr("io", "BytesIO")(import_attr("pickle", "dumps")(frame, protocol));
        vonta::loader::encode_frame(vonta::loader::load_frame_pickle(stream), 1);  // the zygote stays single-threaded
    }
}

// The text and parquet readers once each, on a small frame.
void rehearse_readers() {
    py::module_ pd = py::module_::import("pandas");
    py::dict columns;
    columns["i"] = py::make_tuple(1, 2);
    columns["s"] = py::make_tuple("a", py::none());
    py::object frame = pd.attr("DataFrame")(columns);
    wire::Request request{};
    request.max_frame_bytes = request.max_label_bytes = 1 << 20;
    auto read = [&](wire::Format format, py::object content) {
        request.format = format;
        py::object stream = import_attr("io", "BytesIO")(content);
        vonta::loader::encode_frame(vonta::loader::decode_upload(request, stream, false), 1);
    };
    read(wire::Format::csv, py::str(frame.attr("to_csv")()).attr("encode")());
    read(wire::Format::json, py::str(frame.attr("to_json")()).attr("encode")());
    read(wire::Format::parquet, frame.attr("to_parquet")());
}

// Whether the kernel takes the filter, tried in a child that then ends.
bool probe_filter() {
    pid_t pid = fork();
    if (pid == 0) _exit(vonta::loader::sandbox::confine() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a child may read once confined: the interpreter's and the libraries'
// folders (as found and as their links resolve), the system's libraries,
// settings, zone data and device files, and the process's own /proc; not
// the user's files (a home folder, the server's database, other uploads).
std::vector<std::string> library_folders() {
    std::vector<std::string> folders = {"/usr", "/lib", "/lib64", "/etc", "/proc", "/sys", "/dev"};
    py::module_ sys = py::module_::import("sys");
    py::object realpath = import_attr("os.path", "realpath");
    py::list places;
    for (const char *name : {"prefix", "base_prefix", "exec_prefix", "base_exec_prefix"}) places.append(sys.attr(name));
    for (py::handle entry : sys.attr("path")) places.append(entry);
    for (const char *module : {"numpy", "pandas", "pyarrow", "pytz", "dateutil"}) {
        py::object found = import_attr("importlib.util", "find_spec")(module);
        if (!found.is_none() && !found.attr("submodule_search_locations").is_none())
            for (py::handle location : found.attr("submodule_search_locations")) places.append(location);
    }
    for (py::handle place : places) {
        if (!PyUnicode_Check(place.ptr()) || py::len(place) == 0) continue;
        folders.push_back(place.cast<std::string>());
        folders.push_back(realpath(place).cast<std::string>());
    }
    return folders;
}

void warm_up() {
    py::module_::import("pyarrow.ipc");
    py::module_::import("pandas.core.arrays.arrow.extension_types");
    rehearse({2, 5});
    rehearse_readers();
    import_attr("gc", "collect")();
    import_attr("gc", "freeze")();  // children never touch these pages for the collector
}

// A spare child, forked ahead of the next upload: the fork and the first
// copy-on-write faults (a rehearsal touches what a load touches) are paid
// while no upload waits. It has seen no upload when its request comes.
[[noreturn]] void run_spare(int request_fd, pid_t zygote) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != zygote) _exit(3);
    try {
        rehearse({5});
    } catch (...) {
    }
    wire::Request request{};
    int payload_fd = -1, reply_fd = -1;
    bool closed = false;
    while (!receive(request_fd, request, payload_fd, reply_fd, closed))
        if (closed) _exit(0);
    close(request_fd);
    run_child(request, payload_fd, reply_fd, zygote);
}

struct Child {
    pid_t pid;
    Clock::time_point deadline;
    int reply_fd;  // kept for the notice of how it ended
    bool killed = false;
};

// Told on the child's reply socket once it is reaped: the server takes it
// as the answer when the child ended without one of its own.
void send_notice(const Child &child, int status) {
    wire::Reply notice{wire::reply_magic, 0, 0, 0, wire::Reason::signal, 0};
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        bool timed = child.killed || sig == SIGALRM || sig == SIGXCPU;
        notice.reason = timed ? wire::Reason::time_limit : wire::Reason::signal;
        notice.detail = static_cast<std::uint32_t>(sig);
    }
    wire::send_with_fds(child.reply_fd, &notice, sizeof notice, nullptr, 0);
    close(child.reply_fd);
}

struct Spare {
    pid_t pid = -1;
    int socket = -1;  // where its request goes
};

[[noreturn]] void serve(int control_fd) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    int child_signals = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    pid_t self = getpid();
    std::vector<Child> children;
    Spare spare;

    auto fork_child = [&](auto &&in_child) {
        PyOS_BeforeFork();
        pid_t pid = fork();
        if (pid == 0) {
            PyOS_AfterFork_Child();
            close(control_fd);
            close(child_signals);
            // No child may answer for another upload.
            for (const Child &c : children) close(c.reply_fd);
            if (spare.socket >= 0) close(spare.socket);
            in_child();
        }
        PyOS_AfterFork_Parent();
        return pid;
    };
    auto drop_spare = [&] {
        if (spare.socket >= 0) close(spare.socket);
        spare = {};
    };
    auto make_spare = [&] {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
        pid_t pid = fork_child([&] {
            close(ends[0]);
            run_spare(ends[1], self);
        });
        close(ends[1]);
        if (pid > 0) spare = {pid, ends[0]};
        else close(ends[0]);
    };
    auto reap = [&] {
        signalfd_siginfo info;
        while (read(child_signals, &info, sizeof info) > 0) {
        }
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            std::erase_if(children, [pid, status](const Child &c) {
                if (c.pid == pid) send_notice(c, status);
                return c.pid == pid;
            });
            if (pid == spare.pid) drop_spare();
        }
    };
    auto stop = [&] {
        for (const Child &c : children) kill(c.pid, SIGKILL);
        if (spare.pid > 0) kill(spare.pid, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        _exit(0);
    };

    make_spare();
    while (true) {
        int timeout = -1;
        Clock::time_point now = Clock::now();
        for (Child &c : children) {
            if (!c.killed && c.deadline <= now) {
                kill(c.pid, SIGKILL);  // not reaped yet, so the pid is still this child's
                c.killed = true;
            }
            if (!c.killed) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
                timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
        }
        pollfd fds[2] = {{control_fd, POLLIN, 0}, {child_signals, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) stop();
        reap();
        if (fds[0].revents == 0) continue;

        wire::Request request{};
        int payload_fd = -1, reply_fd = -1;
        bool closed = false;
        if (!receive(control_fd, request, payload_fd, reply_fd, closed)) {
            if (closed || (fds[0].revents & (POLLHUP | POLLERR))) stop();  // the server has gone
            continue;
        }
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.wall_milliseconds + 2000);
        int handed[2] = {payload_fd, reply_fd};
        pid_t pid = -1;
        if (spare.pid > 0) {
            if (wire::send_with_fds(spare.socket, &request, sizeof request, handed, 2)) pid = spare.pid;
            else kill(spare.pid, SIGKILL);
            drop_spare();
        }
        if (pid < 0) pid = fork_child([&] { run_child(request, payload_fd, reply_fd, self); });
        close(payload_fd);
        if (pid > 0) children.push_back({pid, deadline, reply_fd});
        else close(reply_fd);
        make_spare();
    }
}

void run_as_main() {
    py::list argv = import_attr("sys", "argv");
    if (py::len(argv) != 3) throw py::value_error("usage: python -m vonta_shared._loader FD SERVER_PID");
    int control_fd = py::int_(argv[1]).cast<int>();
    pid_t server = py::int_(argv[2]).cast<pid_t>();
    // The worker dies with the server: at its exit the control socket closes,
    // and should the server be killed, the parent-death signal follows.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server) _exit(0);
    signal(SIGINT, SIG_IGN);  // Ctrl+C is the server's; it closes the socket
    set_limit(RLIMIT_CORE, 0, 0);
    warm_up();
    vonta::loader::sandbox::allow_reading(library_folders());
    filter_available = probe_filter();
    if (!write_all(control_fd, filter_available ? &wire::ready : &wire::ready_unfiltered, 1)) _exit(0);
    serve(control_fd);
}

// In the server, the module offers the loader itself (benchmarks and tests
// call it without going through HTTP).
void body(py::module_ &m) {
    native::FunctionInfo info{"load_uploaded_pickle", "", wire::worker_module,
                              "Load an uploaded pickle (a binary file or bytes) in a worker child; ValueError "
                              "with one fixed text on any failure.",
                              {native::param("upload")}};
    m.attr("load_uploaded_pickle") =
        native::function(std::move(info), [](native::Args &a) { return vonta::loader::load_uploaded_pickle(a["upload"]); });
    native::FunctionInfo confine_info{"_confine", "", wire::worker_module,
                                      "Confine the calling process as each loading child is confined before it "
                                      "reads an upload (no capabilities, no_new_privs, the system-call filter); "
                                      "irreversible, for tests in a forked process. False when the kernel refused.",
                                      {}, vonta::builtin("bool")};
    m.attr("_confine") = native::function(std::move(confine_info), [](native::Args &) -> py::object {
        return py::bool_(vonta::loader::sandbox::confine());
    });
}

vonta::Submodule reg{vonta::SubmoduleDef{wire::worker_module, &body, vonta::Kind::module, "", &run_as_main, true}};

}  // namespace
