// What the server and the pickle worker say to each other. Both ends are this
// same shared object, so plain structs cross the sockets; the server still
// treats everything that comes back as untrusted (sizes checked, the Arrow
// streams validated in full).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vonta::api::wire {

// The worker's sub-module, started as `python -P -m <name> <fd> <server pid>`.
inline constexpr const char *worker_module = "vonta_shared._pickle_worker";

// The zygote writes this one byte on its control socket once it is warm.
inline constexpr char ready = 'R';

// Server -> zygote, on the control socket (SOCK_SEQPACKET), with two file
// descriptors: the payload (read-only) and the child's reply socket.
struct Request {
    std::uint64_t payload_offset;
    std::uint64_t address_space_allowance;  // bytes above the zygote's own size
    std::uint32_t cpu_seconds;
    std::uint32_t wall_milliseconds;
};

// Child -> server, on the reply socket, with one file descriptor when `ok`:
// a memory file holding the labels' JSON followed by the frame's Arrow stream.
struct Reply {
    std::uint32_t magic;
    std::uint32_t ok;
    std::uint64_t meta_length;
    std::uint64_t arrow_length;
};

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

}  // namespace vonta::api::wire
