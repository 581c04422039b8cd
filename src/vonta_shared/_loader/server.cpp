// The server's side of the loader: one warm zygote per server
// process, started on the first pickle upload and again whenever it has died;
// a bounded number of uploads loaded at once; and the frame rebuilt here only
// from what a child hands back, checked in full.
//
// The zygote is started from a thread of its own that stays until the zygote
// exits: its parent-death signal fires when the thread that forked it ends,
// and the framework's worker threads come and go.
#include "frame_arrow.hpp"
#include "loader.hpp"
#include "wire.hpp"
#include "vonta_shared/_api/routes.hpp"
#include "vonta_shared/python.hpp"
#include "vonta_shared/registry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

namespace vonta::loader {
namespace py = pybind11;
using vonta::builtin;
using vonta::import_attr;
using vonta::api::raise_value_error;

namespace {

struct WorkerFailed {};

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Uploads loaded at the same time; each child may take its address-space
// allowance, so this also bounds the memory they hold together.
std::counting_semaphore<64> &slots() {
    static auto *s = new std::counting_semaphore<64>(
        static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
    return *s;
}

struct Zygote {
    std::mutex mutex;
    int control = -1;  // our end of the control socket; -1: none running
    pid_t owner = -1;  // the process that started it (a fork of the server starts its own)
    py::object process;
};

Zygote &zygote() {
    static auto *z = new Zygote();  // never destroyed: it holds a Python object
    return *z;
}

double setting(const char *key, double fallback) {
    py::object value = import_attr("vonta_shared._config", "_settings").attr("get")(key, fallback);
    return py::float_(value).cast<double>();
}

// The worker's environment: this one's without the package's settings (the
// database URL and its password among them), with the package's folder on
// the import path when it is not where the interpreter looks anyway, and one
// thread per library (a fork copies only the forking thread).
py::dict worker_environment() {
    py::dict env;
    for (auto item : py::dict(import_attr("os", "environ").attr("copy")()))
        if (!py::str(item.first).attr("upper")().attr("startswith")("VONTA").cast<bool>()) env[item.first] = item.second;
    std::string folder = vonta::package_dir().parent_path().string();
    py::list site_dirs = import_attr("site", "getsitepackages")();
    if (!site_dirs.contains(py::str(folder))) {
        std::string path = folder;
        if (env.contains("PYTHONPATH")) path += ":" + py::str(env["PYTHONPATH"]).cast<std::string>();
        env["PYTHONPATH"] = path;
    }
    for (const char *key : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) env[key] = "1";
    env["JE_ARROW_MALLOC_CONF"] = "background_thread:false";
    env["ARROW_DEFAULT_MEMORY_POOL"] = "system";
    return env;
}

// Runs on the zygote's own thread: starts it, hands the process object to
// the caller through `handoff`, and waits for it to end.
py::object keeper(int worker_end, py::object handoff) {
    py::object process;
    try {
        py::list command;
        command.append(import_attr("sys", "executable"));
        for (const char *arg : {"-P", "-m", wire::worker_module}) command.append(arg);
        command.append(std::to_string(worker_end));
        command.append(std::to_string(getpid()));
        py::object devnull = import_attr("subprocess", "DEVNULL");
        process = import_attr("subprocess", "Popen")(
            command, py::arg("pass_fds") = py::make_tuple(worker_end), py::arg("env") = worker_environment(),
            py::arg("stdin") = devnull, py::arg("stdout") = devnull, py::arg("stderr") = devnull,
            py::arg("start_new_session") = true, py::arg("cwd") = "/");
    } catch (py::error_already_set &) {
        process = py::none();
    }
    close(worker_end);
    handoff.attr("put")(process);
    if (!process.is_none()) process.attr("wait")();
    return py::none();
}

bool wait_readable(int fd, double seconds) {
    py::gil_scoped_release release;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

void forget_zygote(Zygote &z) {
    if (z.control >= 0) close(z.control);
    z.control = -1;
    if (z.process && !z.process.is_none()) {
        try {
            z.process.attr("kill")();
        } catch (py::error_already_set &) {
        }
    }
    z.process = py::none();
}

// Called with z.mutex held.
void start_zygote(Zygote &z) {
    forget_zygote(z);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw WorkerFailed{};
    Fd ours(ends[0]);
    // The worker's end must survive exec: Popen's pass_fds clears
    // close-on-exec on it in the child only.
    py::object handoff = import_attr("queue", "SimpleQueue")();
    native::FunctionInfo info{"pickle_worker_keeper", "", wire::worker_module, "", {}};
    int worker_end = ends[1];
    py::object target = native::function(std::move(info), [worker_end, handoff](native::Args &) {
        return keeper(worker_end, handoff);
    });
    import_attr("threading", "Thread")(py::arg("target") = target, py::arg("daemon") = true,
                                       py::arg("name") = "vonta-pickle-worker")
        .attr("start")();
    py::object process = handoff.attr("get")();
    if (process.is_none()) throw WorkerFailed{};
    z.process = process;
    char ready = 0;
    // Importing pandas and pyarrow on a busy machine can take seconds.
    if (!wait_readable(ours.get(), setting("UPLOAD_PICKLE_START_SECONDS", 60.0)) ||
        read(ours.get(), &ready, 1) != 1 || ready != wire::ready) {
        forget_zygote(z);
        throw WorkerFailed{};
    }
    z.control = ours.release();
    z.owner = getpid();
}

bool send_request(int control, const wire::Request &request, int payload_fd, int reply_fd) {
    int fds[2] = {payload_fd, reply_fd};
    return wire::send_with_fds(control, &request, sizeof request, fds, 2);
}

// Hands one request to the zygote, starting it first when there is none (or
// it has died: a failed send then starts a fresh one, once).
void dispatch(const wire::Request &request, int payload_fd, int reply_fd) {
    Zygote &z = zygote();
    std::unique_lock<std::mutex> lock(z.mutex, std::defer_lock);
    {
        py::gil_scoped_release release;
        lock.lock();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool alive = z.control >= 0 && z.owner == getpid() && z.process && !z.process.is_none() &&
                     z.process.attr("poll")().is_none();
        if (!alive) start_zygote(z);
        if (send_request(z.control, request, payload_fd, reply_fd)) return;
        forget_zygote(z);
    }
    throw WorkerFailed{};
}

// The payload as a read-only descriptor of its own and the offset it starts
// at: a file on disk is handed over as it is, anything else is copied into a
// memory file.
Fd payload_of(py::handle upload, std::uint64_t &offset, std::uint64_t &size) {
    offset = 0;
    if (py::hasattr(upload, "fileno") && py::hasattr(upload, "tell")) {
        try {
            int fd = upload.attr("fileno")().cast<int>();
            struct stat st{};
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                offset = upload.attr("tell")().cast<std::uint64_t>();
                size = static_cast<std::uint64_t>(st.st_size) - std::min<std::uint64_t>(offset, st.st_size);
                std::string path = "/proc/self/fd/" + std::to_string(fd);
                int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                return Fd(ro >= 0 ? ro : fcntl(fd, F_DUPFD_CLOEXEC, 0));
            }
        } catch (py::error_already_set &) {
        }
    }
    py::object data = py::hasattr(upload, "read") ? upload.attr("read")() : py::reinterpret_borrow<py::object>(upload);
    py::buffer buffer = data;
    py::buffer_info info = buffer.request();
    Fd fd(memfd_create("vonta-upload", MFD_CLOEXEC));
    size = static_cast<std::uint64_t>(info.size * info.itemsize);
    const char *p = static_cast<const char *>(info.ptr);
    std::uint64_t left = size;
    while (fd.get() >= 0 && left > 0) {
        ssize_t n = write(fd.get(), p, left);
        if (n <= 0) throw WorkerFailed{};
        p += n;
        left -= static_cast<std::uint64_t>(n);
    }
    if (fd.get() < 0) throw WorkerFailed{};
    return fd;
}

struct Result {
    Fd file;
    wire::Reply reply{};
};

Result receive_result(int reply_fd, double seconds) {
    if (!wait_readable(reply_fd, seconds)) throw WorkerFailed{};
    Result result;
    wire::Received got = wire::receive_with_fds(reply_fd, &result.reply, sizeof result.reply);
    for (int i = 0; i < got.count; ++i) {
        if (i == 0 && got.count == 1) result.file.reset(got.fds[0]);
        else close(got.fds[i]);
    }
    if (got.bytes != static_cast<ssize_t>(sizeof result.reply) || got.truncated ||
        result.reply.magic != wire::reply_magic || result.reply.ok != 1 || result.file.get() < 0)
        throw WorkerFailed{};
    return result;
}

py::object frame_from(Result &result) {
    struct stat st{};
    const wire::Reply &r = result.reply;
    int seals = fcntl(result.file.get(), F_GET_SEALS);
    if (seals < 0 || (seals & wire::result_seals) != wire::result_seals) throw WorkerFailed{};
    if (fstat(result.file.get(), &st) != 0 || r.meta_length > static_cast<std::uint64_t>(st.st_size) ||
        r.meta_length + r.arrow_length != static_cast<std::uint64_t>(st.st_size) || r.arrow_length == 0)
        throw WorkerFailed{};
    py::module_ mmap = py::module_::import("mmap");
    // Sealed against writes: the mapping shows exactly what is validated.
    py::object mapped = mmap.attr("mmap")(result.file.get(), st.st_size, py::arg("flags") = mmap.attr("MAP_PRIVATE"),
                                          py::arg("prot") = mmap.attr("PROT_READ"));
    py::object whole = import_attr("pyarrow", "py_buffer")(mapped);
    std::string meta = py::bytes(whole.attr("slice")(0, r.meta_length).attr("to_pybytes")()).cast<std::string>();
    return decode_frame(meta, whole.attr("slice")(r.meta_length, r.arrow_length));
}

py::object load_in_worker(py::handle upload) {
    double wall = std::clamp(setting("UPLOAD_PICKLE_TIMEOUT_SECONDS", 60.0), 0.001, 86400.0);
    std::uint64_t offset = 0, size = 0;
    Fd payload = payload_of(upload, offset, size);

    wire::Request request{};
    request.payload_offset = offset;
    // Room for the frame a few times over (pickle, frame, Arrow copy), and
    // never less than what pandas needs to get going.
    request.address_space_allowance = std::clamp<std::uint64_t>(16 * size, 1ull << 30, 8ull << 30);
    request.wall_milliseconds = static_cast<std::uint32_t>(std::ceil(wall * 1000));
    request.cpu_seconds = static_cast<std::uint32_t>(std::ceil(wall));

    {
        py::gil_scoped_release release;
        if (!slots().try_acquire_for(std::chrono::duration<double>(wall))) throw WorkerFailed{};
    }
    struct Release {
        ~Release() { slots().release(); }
    } release_slot;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw WorkerFailed{};
    Fd reply(ends[0]), child_end(ends[1]);
    dispatch(request, payload.get(), child_end.get());
    child_end.reset();  // from now on only the child holds it: its end is our EOF
    payload.reset();
    Result result = receive_result(reply.get(), wall + 1.0);  // the child's own timer ends it at `wall`
    return frame_from(result);
}

}  // namespace

py::object load_uploaded_pickle(py::handle upload) {
    try {
        return load_in_worker(upload);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like go on
    } catch (const WorkerFailed &) {
    } catch (const std::exception &) {
    }
    raise_value_error(pickle_upload_error);
}

}  // namespace vonta::loader
