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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vonta::loader {
namespace py = pybind11;
using vonta::builtin;
using vonta::import_attr;
using vonta::api::raise_http_error;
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

// A number of seconds from the settings: the general name, else its older
// name (which once served pickles only), else a minute.
double setting_of(const char *key, const char *older) {
    py::object settings = import_attr("vonta_shared._config", "_settings");
    py::object value = settings.attr("get")(key, py::none());
    if (value.is_none()) value = settings.attr("get")(older, 60.0);
    return py::float_(value).cast<double>();
}

void warn(const std::string &text) { import_attr("logging", "getLogger")("uvicorn.error").attr("warning")(text); }

void warn_once_unfiltered() {
    static std::once_flag told;
    std::call_once(told, [] {
        warn("Uploads are loaded without a system-call filter or without a Landlock domain of their own: this "
             "kernel refused one of them (the other limits hold).");
    });
}

// The loading process's environment, built from an allow-list (never copied
// from the server's, which holds the settings and the database's password):
// the locale, time zone and search path the libraries read, the package's
// folder on the import path when it is not where the interpreter looks
// anyway, and one thread per library (a fork copies only the forking thread).
bool allowed_variable(const std::string &name) {
    static const char *const names[] = {"PATH", "LANG", "LANGUAGE", "TZ", "TZDIR", "PYTHONHOME", "VIRTUAL_ENV",
                                        "PYTHONPATH"};
    for (const char *n : names)
        if (name == n) return true;
    return name.rfind("LC_", 0) == 0;
}

py::dict worker_environment() {
    py::dict env;
    for (auto item : py::dict(import_attr("os", "environ").attr("copy")()))
        if (allowed_variable(py::str(item.first).cast<std::string>())) env[item.first] = item.second;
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
    env["PYTHONDONTWRITEBYTECODE"] = "1";  // the children may not write files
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
    native::FunctionInfo info{"loader_keeper", "", wire::worker_module, "", {}};
    int worker_end = ends[1];
    py::object target = native::function(std::move(info), [worker_end, handoff](native::Args &) {
        return keeper(worker_end, handoff);
    });
    import_attr("threading", "Thread")(py::arg("target") = target, py::arg("daemon") = true,
                                       py::arg("name") = "vonta-loader")
        .attr("start")();
    py::object process = handoff.attr("get")();
    if (process.is_none()) throw WorkerFailed{};
    z.process = process;
    char ready = 0;
    // Importing pandas and pyarrow on a busy machine can take seconds.
    if (!wait_readable(ours.get(), setting_of("UPLOAD_LOADER_START_SECONDS", "UPLOAD_PICKLE_START_SECONDS")) ||
        read(ours.get(), &ready, 1) != 1 || (ready != wire::ready && ready != wire::ready_unfiltered)) {
        forget_zygote(z);
        throw WorkerFailed{};
    }
    if (ready == wire::ready_unfiltered) warn_once_unfiltered();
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

// ---------------------------------------------------------------- one load

// Why a load gave no frame, as the child, the zygote or this side tells it.
struct Failure {
    wire::Reason reason = wire::Reason::signal;
    std::uint32_t detail = 0;
    std::string message;
    bool not_started = false;
    bool queue_full = false;
};

struct Result {
    Fd file;
    wire::Reply reply{};
};

// A failed load's message: at most max_message_bytes of a sealed file.
std::string message_of(const Result &result) {
    std::uint64_t length = result.reply.meta_length;
    struct stat st{};
    int seals = fcntl(result.file.get(), F_GET_SEALS);
    if (length == 0 || length > wire::max_message_bytes || seals < 0 || (seals & wire::result_seals) != wire::result_seals ||
        fstat(result.file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != length)
        return {};
    std::string text(length, '\0');
    if (pread(result.file.get(), text.data(), length, 0) != static_cast<ssize_t>(length)) return {};
    return py::bytes(text).attr("decode")("utf-8", "replace").cast<std::string>();
}

// The first message on the reply socket: the child's answer, or the
// zygote's notice of how the child ended.
Result receive_result(int reply_fd) {
    Result result;
    wire::Received got = wire::receive_with_fds(reply_fd, &result.reply, sizeof result.reply);
    for (int i = 0; i < got.count; ++i) {
        if (i == 0 && got.count == 1) result.file.reset(got.fds[0]);
        else close(got.fds[i]);
    }
    if (got.bytes != static_cast<ssize_t>(sizeof result.reply) || got.truncated || result.reply.magic != wire::reply_magic)
        throw Failure{};
    if (result.reply.ok != 1) {
        Failure failure{result.reply.reason, result.reply.detail, {}};
        if (result.file.get() >= 0) failure.message = message_of(result);
        throw failure;
    }
    if (result.file.get() < 0) throw Failure{};
    return result;
}

// Every message of an IPC stream, walked over the sealed file before any
// of it is handed to the Arrow reader: each declared length lies inside the
// file, and no record or dictionary batch is compressed (a few kilobytes of
// compressed body could inflate to gigabytes before validation).
std::uint32_t read_u32(const unsigned char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::int64_t read_i64(const unsigned char *p) {
    std::int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A flatbuffer table's field `index`: its position, or 0 when absent.
std::uint64_t field_at(const unsigned char *buf, std::uint64_t size, std::uint64_t table, int index) {
    if (table + 4 > size) throw Failure{};
    std::int64_t vtable = static_cast<std::int64_t>(table) - static_cast<std::int32_t>(read_u32(buf + table));
    if (vtable < 0 || static_cast<std::uint64_t>(vtable) + 4 > size) throw Failure{};
    std::uint16_t vsize, entry;
    std::memcpy(&vsize, buf + vtable, 2);
    if (static_cast<std::uint64_t>(vtable) + vsize > size) throw Failure{};
    if (4 + 2 * index + 2 > vsize) return 0;
    std::memcpy(&entry, buf + vtable + 4 + 2 * index, 2);
    if (entry == 0) return 0;
    if (table + entry + 8 > size) throw Failure{};
    return table + entry;
}

// Message: version(0) header_type(1) header(2) bodyLength(3); the header's
// RecordBatch (3) and DictionaryBatch (4, its data at field 2) say their
// compression at field 3.
void check_message(const unsigned char *meta, std::uint64_t size, std::uint64_t left_in_file, std::uint64_t &body) {
    if (size < 4) throw Failure{};
    std::uint64_t root = read_u32(meta);
    std::uint64_t type_at = field_at(meta, size, root, 1), header_at = field_at(meta, size, root, 2);
    std::uint64_t length_at = field_at(meta, size, root, 3);
    std::int64_t body_length = length_at ? read_i64(meta + length_at) : 0;
    if (body_length < 0 || static_cast<std::uint64_t>(body_length) > left_in_file) throw Failure{};
    body = static_cast<std::uint64_t>(body_length);
    int type = type_at ? meta[type_at] : 0;
    if ((type == 3 || type == 4) && header_at) {
        std::uint64_t header = header_at + read_u32(meta + header_at);
        if (type == 4) {
            std::uint64_t data_at = field_at(meta, size, header, 2);
            if (!data_at) return;
            header = data_at + read_u32(meta + data_at);
        }
        if (field_at(meta, size, header, 3) != 0) throw Failure{};  // compressed
    }
}

void check_stream(const unsigned char *data, std::uint64_t size) {
    std::uint64_t at = 0;
    while (at + 8 <= size) {
        std::uint32_t marker = read_u32(data + at);
        std::uint64_t length = read_u32(data + at + 4);
        if (marker != 0xFFFFFFFFu) throw Failure{};
        at += 8;
        if (length == 0) return;  // end of stream
        if (length > size - at) throw Failure{};
        std::uint64_t body = 0;
        check_message(data + at, length, size - at - length, body);
        at += length + body;
    }
    throw Failure{};  // no end-of-stream marker
}

// The frame of a sealed result; a pickle's keeps a block per column, a
// reader's is consolidated as the reader itself would give it.
py::object frame_from(Result &result, wire::Format format) {
    struct stat st{};
    const wire::Reply &r = result.reply;
    int seals = fcntl(result.file.get(), F_GET_SEALS);
    if (seals < 0 || (seals & wire::result_seals) != wire::result_seals) throw Failure{};
    if (fstat(result.file.get(), &st) != 0 || r.meta_length > static_cast<std::uint64_t>(st.st_size) ||
        r.meta_length + r.arrow_length != static_cast<std::uint64_t>(st.st_size) || r.arrow_length == 0 ||
        r.meta_length % wire::stream_alignment != 0)
        throw Failure{};
    py::module_ mmap = py::module_::import("mmap");
    // Sealed against writes: the mapping shows exactly what is validated.
    py::object mapped = mmap.attr("mmap")(result.file.get(), st.st_size, py::arg("flags") = mmap.attr("MAP_PRIVATE"),
                                          py::arg("prot") = mmap.attr("PROT_READ"));
    py::object whole = import_attr("pyarrow", "py_buffer")(mapped);
    {
        py::buffer_info view = py::buffer(whole).request();
        check_stream(static_cast<const unsigned char *>(view.ptr) + r.meta_length, r.arrow_length);
    }
    std::string meta = py::bytes(whole.attr("slice")(0, r.meta_length).attr("to_pybytes")()).cast<std::string>();
    return decode_frame(meta, whole.attr("slice")(r.meta_length, r.arrow_length), format != wire::Format::pickle);
}

// ---------------------------------------------------------------- slots

// Uploads loaded at once, and those waiting for a slot: each child may take
// its address-space allowance, so this bounds the memory they hold
// together. A waiting upload holds no thread: it awaits a future that the
// upload giving back its slot resolves. Touched only with the GIL held, and
// each change is whole before any Python call (which may let another thread
// run), so no lock of its own is needed.
struct Waiter {
    py::object future;
    py::object loop;
    bool granted = false;
};

struct Slots {
    int free = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    std::deque<std::shared_ptr<Waiter>> waiting;
};

Slots &slots() {
    static auto *s = new Slots();  // never destroyed: it holds Python objects
    return *s;
}

std::size_t queue_bound() {
    py::object value = import_attr("vonta_shared._config", "_settings").attr("get")("UPLOAD_QUEUE_LENGTH", 16);
    return static_cast<std::size_t>(std::max(0LL, py::int_(value).cast<long long>()));
}

py::object resolver() {
    PYBIND11_CONSTINIT static vonta::Cached fn;
    return fn.get([] {
        native::FunctionInfo info{"_grant", "", wire::worker_module, "", {native::param("future")}};
        return native::function(std::move(info), [](native::Args &a) -> py::object {
            if (!vonta::truthy(a["future"].attr("done")())) a["future"].attr("set_result")(py::none());
            return py::none();
        });
    });
}

// The slot goes to the first upload still waiting, else back to the pool.
void give_back_slot() {
    Slots &s = slots();
    if (s.waiting.empty()) {
        ++s.free;
        return;
    }
    std::shared_ptr<Waiter> next = s.waiting.front();
    s.waiting.pop_front();
    next->granted = true;
    next->loop.attr("call_soon_threadsafe")(resolver(), next->future);
}

struct SlotHeld {
    bool held = false;
    void give_back() {
        if (std::exchange(held, false)) give_back_slot();
    }
    ~SlotHeld() {
        if (!held) return;
        py::gil_scoped_acquire gil;
        give_back();
    }
};

// A place in the queue, left when the wait ends for any reason: a slot
// granted to an upload that no longer waits goes on to the next one.
struct Queued {
    std::shared_ptr<Waiter> waiter;
    SlotHeld &slot;
    ~Queued() {
        if (!waiter) return;
        py::gil_scoped_acquire gil;
        if (waiter->granted) {
            slot.held = true;  // kept by the load, or given back with it
            return;
        }
        std::erase(slots().waiting, waiter);
        if (!vonta::truthy(waiter->future.attr("done")())) waiter->future.attr("cancel")();
    }
};

// ---------------------------------------------------------------- the load

using Clock = std::chrono::steady_clock;

double seconds_left(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

struct Load {
    wire::Format format;
    double wall = 60;
    Clock::time_point deadline;
    Fd payload;
    std::uint64_t offset = 0, size = 0;
    Fd reply;
    SlotHeld slot;
};

std::uint64_t setting_bytes(const char *name, std::uint64_t fallback) {
    // The route module's values, which it read from the settings at its load.
    py::object data = py::module_::import("sys").attr("modules").attr("get")("vonta_shared._api._data");
    py::object value = !data.is_none() && py::hasattr(data, name) ? data.attr(name) : py::object(py::none());
    return value.is_none() ? fallback : py::int_(value).cast<std::uint64_t>();
}

wire::Request request_for(const Load &load) {
    wire::Request request{};
    request.payload_offset = load.offset;
    // Room for the frame a few times over (file, frame, Arrow copy), and
    // never less than what pandas needs to get going.
    request.address_space_allowance = std::clamp<std::uint64_t>(16 * load.size, 1ull << 30, 8ull << 30);
    request.max_frame_bytes = setting_bytes("UPLOAD_MAX_FRAME_BYTES", 1ull << 30);
    request.max_label_bytes = setting_bytes("UPLOAD_MAX_LABEL_BYTES", 4ull << 20);
    double left = std::max(0.001, seconds_left(load.deadline));
    request.wall_milliseconds = static_cast<std::uint32_t>(std::ceil(left * 1000));
    request.cpu_seconds = static_cast<std::uint32_t>(std::ceil(left));
    request.format = load.format;
    return request;
}

void start_load(Load &load) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw Failure{};
    load.reply.reset(ends[0]);
    Fd child_end(ends[1]);
    try {
        dispatch(request_for(load), load.payload.get(), child_end.get());
    } catch (const WorkerFailed &) {
        Failure failure;
        failure.not_started = true;
        throw failure;
    }
    child_end.reset();  // from now on only the child and the zygote hold it
    load.payload.reset();
}

[[noreturn]] void timed_out() { throw Failure{wire::Reason::time_limit, 0, {}}; }

// Past the child's own time limit: the zygote's notice of its end comes
// within the two seconds it allows, so this is a last resort.
constexpr double answer_grace_seconds = 3.0;

// Blocking: for callers outside the event loop (benchmarks, tests).
py::object load_blocking(Load &load) {
    while (true) {
        Slots &s = slots();
        if (s.free > 0 && s.waiting.empty()) {
            --s.free;
            load.slot.held = true;
            break;
        }
        if (seconds_left(load.deadline) <= 0) timed_out();
        py::gil_scoped_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    start_load(load);
    if (!wait_readable(load.reply.get(), seconds_left(load.deadline) + answer_grace_seconds)) timed_out();
    Result result = receive_result(load.reply.get());
    load.slot.give_back();
    return frame_from(result, load.format);
}

// The whole upload, waiting included, has this long.
double upload_seconds() {
    return std::clamp(setting_of("UPLOAD_TIMEOUT_SECONDS", "UPLOAD_PICKLE_TIMEOUT_SECONDS"), 0.001, 86400.0);
}

Load prepare(py::handle upload, wire::Format format) {
    Load load;
    load.format = format;
    load.wall = upload_seconds();
    load.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(load.wall));
    load.payload = payload_of(upload, load.offset, load.size);
    return load;
}

const char *reader_of(wire::Format format) {
    switch (format) {
    case wire::Format::csv: return "read_csv";
    case wire::Format::json: return "read_json";
    case wire::Format::parquet: return "read_parquet";
    default: return "pickle";
    }
}

std::string seconds_text(double seconds) {
    std::string text = py::str(py::float_(seconds)).cast<std::string>();
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

// Why, in the operators' words; empty for an answer the file itself earned.
std::string reason_text(const Failure &f, double wall) {
    if (f.not_started) return "loader did not start";
    switch (f.reason) {
    case wire::Reason::bad_input:
    case wire::Reason::too_large: return {};
    case wire::Reason::time_limit: return "time limit of " + seconds_text(wall) + " s";
    case wire::Reason::memory_limit: return "memory limit";
    case wire::Reason::refused_array: return "refused array";
    case wire::Reason::limits_not_set: return "limits could not be set";
    case wire::Reason::signal:
        return f.detail ? "killed by signal " + std::to_string(f.detail) : "ended without an answer";
    default: return "ended without an answer";
    }
}

// One line per failed load: the name, the size and the reason, never any
// of the content.
void warn_failure(const Failure &f, const Load &load, const std::string &name) {
    std::string why = reason_text(f, load.wall);
    if (why.empty() || f.queue_full) return;
    warn("Upload " + py::repr(py::str(name)).cast<std::string>() + " (" + std::to_string(load.size) +
         " bytes) could not be loaded: " + why + ".");
}

// The answer for a failed load: a pickle's every failure has one text, so
// that no answer tells anything about the server; a reader's has its own.
[[noreturn]] void answer_failure(const Failure &f, const Load &load) {
    if (f.queue_full)
        raise(import_attr("fastapi", "HTTPException")(
            py::arg("status_code") = 503, py::arg("detail") = "Every loader is busy; try the upload again shortly.",
            py::arg("headers") = py::dict(py::arg("Retry-After") = "5")));
    if (f.reason == wire::Reason::too_large && !f.message.empty()) raise_http_error(413, f.message);
    if (load.format == wire::Format::pickle) raise_value_error(pickle_upload_error);
    if (f.reason == wire::Reason::bad_input && !f.message.empty()) raise_value_error(f.message);
    if (f.reason == wire::Reason::memory_limit)
        raise_http_error(413, std::string("The file is too large to decode in memory (") + reader_of(load.format) + ").");
    if (f.reason == wire::Reason::time_limit)
        raise_value_error("The file could not be loaded within the time limit of " + seconds_text(load.wall) +
                          " s (setting UPLOAD_TIMEOUT_SECONDS).");
    raise_value_error("The file could not be loaded.");
}

// ---------------------------------------------------------------- waiting on the event loop

// Work handed to a worker thread: a failure there is kept and thrown again on
// the event loop (it cannot cross Python as a C++ exception).
struct Offloaded {
    std::shared_ptr<std::optional<Failure>> failed = std::make_shared<std::optional<Failure>>();
    void rethrow() const {
        if (*failed) throw **failed;
    }
};

// `work` as a callable for run_in_threadpool. Named before it is awaited:
// no temporary of a co_await expression may hold it.
py::object offloaded(const Offloaded &off, std::function<py::object()> work) {
    native::FunctionInfo info{"_load_step", "", wire::worker_module, "", {}};
    auto failed = off.failed;
    return native::function(std::move(info), [failed, work = std::move(work)](native::Args &) -> py::object {
        try {
            return work();
        } catch (const Failure &f) {
            *failed = f;
        } catch (const WorkerFailed &) {
            Failure f;
            f.not_started = true;
            *failed = f;
        }
        return py::none();
    });
}

// An awaitable that ends when `future` does or `seconds` have passed
// (then raising the time-out error); the future itself is not cancelled.
py::object within(const py::object &future, double seconds) {
    py::module_ asyncio = py::module_::import("asyncio");
    py::object shielded = asyncio.attr("shield")(future);
    return asyncio.attr("wait_for")(shielded, std::max(0.0, seconds));
}

bool is_timeout(py::error_already_set &e) {
    return e.matches(import_attr("asyncio", "TimeoutError")) || e.matches(PyExc_TimeoutError);
}

// A slot now, or a place in the bounded queue; past the bound the upload is
// refused at once.
std::shared_ptr<Waiter> take_or_queue(Load &load) {
    Slots &s = slots();
    if (s.free > 0 && s.waiting.empty()) {
        --s.free;
        load.slot.held = true;
        return nullptr;
    }
    if (s.waiting.size() >= queue_bound()) {
        Failure f;
        f.queue_full = true;
        throw f;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->loop = py::module_::import("asyncio").attr("get_running_loop")();
    waiter->future = waiter->loop.attr("create_future")();
    s.waiting.push_back(waiter);
    return waiter;
}

// The loop watches the reply socket while the child works; the watch ends
// with the wait, however it ends.
struct Watch {
    py::object loop;
    int fd;
    py::object readable;
    Watch(int fd_) : loop(py::module_::import("asyncio").attr("get_running_loop")()), fd(fd_) {
        readable = loop.attr("create_future")();
        loop.attr("add_reader")(fd, resolver(), readable);
    }
    ~Watch() {
        try {
            loop.attr("remove_reader")(fd);
        } catch (py::error_already_set &) {
        }
    }
};

// Awaited steps of one load, each named before its co_await.
native::Task load_upload_body(py::object upload, wire::Format format, std::string name) {
    std::optional<Failure> failed;
    py::object frame;
    std::shared_ptr<Load> load = std::make_shared<Load>();
    load->format = format;
    load->wall = upload_seconds();
    py::object to_thread = import_attr("starlette.concurrency", "run_in_threadpool");
    Offloaded off;
    try {
        // A file of the upload may be on disk: reading it is a thread's work.
        py::object prepare_step = offloaded(off, [load, upload, format] {
            *load = prepare(upload, format);
            return py::object(py::none());
        });
        py::object preparing = to_thread(prepare_step);
        co_await preparing;
        off.rethrow();

        std::shared_ptr<Waiter> waiter = take_or_queue(*load);
        if (waiter) {
            Queued place{waiter, load->slot};
            py::object waiting = within(waiter->future, seconds_left(load->deadline));
            bool timed = false;
            try {
                co_await waiting;
            } catch (py::error_already_set &e) {
                if (!is_timeout(e)) throw;
                timed = true;
            }
            if (timed && !waiter->granted) timed_out();
        }

        py::object start_step = offloaded(off, [load] {
            start_load(*load);
            return py::object(py::none());
        });
        py::object starting = to_thread(start_step);
        co_await starting;
        off.rethrow();

        bool answered = true;
        {
            Watch watch(load->reply.get());
            py::object waiting = within(watch.readable, seconds_left(load->deadline) + answer_grace_seconds);
            try {
                co_await waiting;
            } catch (py::error_already_set &e) {
                if (!is_timeout(e)) throw;
                answered = false;
            }
        }
        if (!answered) timed_out();
        auto result = std::make_shared<Result>(receive_result(load->reply.get()));
        load->slot.give_back();  // the child is done; rebuilding the frame here needs no slot
        py::object decode_step = offloaded(off, [result, format] {
            try {
                return frame_from(*result, format);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                throw Failure{};  // not what a sound loader writes
            }
        });
        py::object decoding = to_thread(decode_step);
        frame = co_await decoding;
        off.rethrow();
    } catch (const Failure &f) {
        failed = f;
    } catch (const WorkerFailed &) {
        failed = Failure{};
        failed->not_started = true;
    }
    if (failed) {
        warn_failure(*failed, *load, name);
        answer_failure(*failed, *load);
    }
    co_return frame;
}

}  // namespace

py::object load_uploaded_pickle(py::handle upload) {
    try {
        Load load = prepare(upload, wire::Format::pickle);
        try {
            return load_blocking(load);
        } catch (const Failure &f) {
            warn_failure(f, load, "");
        } catch (const WorkerFailed &) {
            Failure f;
            f.not_started = true;
            warn_failure(f, load, "");
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like go on
    } catch (const WorkerFailed &) {
    } catch (const Failure &) {
    } catch (const std::exception &) {
    }
    raise_value_error(pickle_upload_error);
}

py::object load_upload(py::object upload, wire::Format format, std::string name) {
    native::FunctionInfo info{"load_upload", "", wire::worker_module, "", {}};
    py::object fn = native::coroutine_function(std::move(info), [upload, format, name](native::Args &) {
        return load_upload_body(upload, format, name);
    });
    return fn();
}

}  // namespace vonta::loader
