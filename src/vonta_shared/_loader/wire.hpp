// What the server and the loading process say to each other. Both ends are this
// same shared object, so plain structs cross the sockets; the server still
// treats everything that comes back as untrusted (sizes checked, the Arrow
// streams validated in full).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vonta::loader::wire {

// The loading process's sub-module, started as `python -P -m <name> <fd> <server pid>`.
inline constexpr const char *worker_module = "vonta_shared._loader";

// The zygote writes this one byte on its control socket once it is warm.
inline constexpr char ready = 'R';
// ... or this one when the kernel refused its system-call filter.
inline constexpr char ready_unfiltered = 'U';

// What an upload holds; the loading process decodes each with its own reader.
enum class Format : std::uint32_t { pickle = 1, csv = 2, json = 3, parquet = 4 };

// Server -> zygote, on the control socket (SOCK_SEQPACKET), with two file
// descriptors: the payload (read-only) and the child's reply socket.
struct Request {
    std::uint64_t payload_offset;
    std::uint64_t address_space_allowance;  // bytes above the zygote's own size
    std::uint64_t max_frame_bytes;          // the decoded frame's logical size
    std::uint64_t max_label_bytes;          // the labels' text, all together
    std::uint32_t cpu_seconds;
    std::uint32_t wall_milliseconds;
    Format format;
    std::uint32_t reserved;
};

// Why a load gave no frame: the child says so in its reply, and the zygote,
// when the child ended without one, in a notice of its own on the same socket.
enum class Reason : std::uint32_t {
    none = 0,
    bad_input = 1,       // the reader's or unpickler's refusal; the message says why
    too_large = 2,       // past a size limit (413); the message says which
    refused_array = 3,   // an array reaching outside its buffer
    memory_limit = 4,    // the address-space limit was reached
    limits_not_set = 5,  // a setrlimit or the sandbox failed: nothing was read
    time_limit = 6,      // the child's timer or CPU limit ended it
    signal = 7,          // killed by signal `detail`
};

// Child -> server, on the reply socket, with one sealed memory file: when
// `ok`, the labels' JSON followed by the frame's Arrow stream; otherwise the
// message's text (meta_length bytes; UTF-8).
struct Reply {
    std::uint32_t magic;
    std::uint32_t ok;
    std::uint64_t meta_length;
    std::uint64_t arrow_length;
    Reason reason;
    std::uint32_t detail;  // the signal's number, for Reason::signal
};

// The Arrow stream starts at a multiple of this in the result file (the
// labels' JSON is padded with spaces), so that it is read in place.
inline constexpr std::uint64_t stream_alignment = 64;

// The longest message text the server reads from a failed load.
inline constexpr std::uint64_t max_message_bytes = 64 << 10;

inline constexpr std::uint32_t reply_magic = 0x564f4e54;  // "VONT"

// The memory file comes sealed: no process can change it once it is sent.
inline constexpr int result_seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// One message with file descriptors attached (SCM_RIGHTS); false unless it
// went whole.
inline bool send_with_fds(int socket, const void *data, std::size_t size, const int *fds, int count) {
    iovec iov{const_cast<void *>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// What one recvmsg brought: its byte count (0: the peer closed; -1: see errno)
// and the descriptors attached, which the caller now owns and closes.
struct Received {
    ssize_t bytes = -1;
    int fds[2] = {-1, -1};
    int count = 0;
    bool truncated = false;  // more descriptors, or more data, than fit
};

// One message with up to two descriptors (SCM_RIGHTS), close-on-exec.
inline Received receive_with_fds(int socket, void *data, std::size_t size) {
    Received got;
    iovec iov{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    got.bytes = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (got.bytes < 0) return got;
    got.truncated = (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t carried = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < carried && got.count < 2; ++i)
            std::memcpy(&got.fds[got.count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
    return got;
}

}  // namespace vonta::loader::wire
