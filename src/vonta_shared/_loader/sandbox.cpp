// The filter is a classic BPF program for the kernel's seccomp interface: it
// checks the architecture, then answers EPERM for each refused call (and
// ENOSYS for clone3 and openat2, whose arguments sit behind a pointer, so
// that the C library falls back to clone and openat, which are checked).
#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace vonta::loader::sandbox {

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

constexpr unsigned nr_offset = offsetof(seccomp_data, nr);
constexpr unsigned arch_offset = offsetof(seccomp_data, arch);
// The low 32 bits of argument `i` (flags fit there; little-endian targets).
constexpr unsigned arg_offset(int i) { return offsetof(seccomp_data, args) + 8 * i; }

// O_TMPFILE includes O_DIRECTORY, which reading a folder sets too: only its
// own bit is refused.
constexpr unsigned write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

class Program {
public:
    void add(sock_filter f) { code_.push_back(f); }
    void load(unsigned offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void answer(unsigned value) { add(BPF_STMT(BPF_RET | BPF_K, value)); }
    // if (A == nr) answer(errno)
    void refuse(long nr, int error) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        answer(SECCOMP_RET_ERRNO | static_cast<unsigned>(error));
    }
    // if (A == nr && (args[arg] & mask) != 0) answer(EPERM); A is reloaded with the number afterwards
    void refuse_with_flags(long nr, int arg, unsigned mask) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4));
        load(arg_offset(arg));
        add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
        answer(SECCOMP_RET_ERRNO | EPERM);
        load(nr_offset);
    }
    // if (A == nr && (args[arg] & mask) == 0) answer(EPERM)
    void refuse_without_flags(long nr, int arg, unsigned mask) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4));
        load(arg_offset(arg));
        add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0));
        answer(SECCOMP_RET_ERRNO | EPERM);
        load(nr_offset);
    }
    // if (A == nr && args[arg] != value) answer(EPERM)
    void refuse_unless(long nr, int arg, unsigned value) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4));
        load(arg_offset(arg));
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
        answer(SECCOMP_RET_ERRNO | EPERM);
        load(nr_offset);
    }
    sock_fprog program() { return {static_cast<unsigned short>(code_.size()), code_.data()}; }

private:
    std::vector<sock_filter> code_;
};

Program build(pid_t self) {
    Program p;
    p.load(arch_offset);
    p.add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0));
    p.answer(SECCOMP_RET_KILL_PROCESS);
    p.load(nr_offset);
#if defined(__x86_64__)
    // The x32 numbers of the same calls carry this bit: none is allowed.
    p.add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    p.answer(SECCOMP_RET_ERRNO | EPERM);
#endif
    for (long nr : {SYS_execve, SYS_execveat, SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen,
                    SYS_accept, SYS_accept4, SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev,
                    SYS_process_madvise, SYS_pidfd_getfd, SYS_setuid, SYS_setgid, SYS_mknodat, SYS_mkdirat,
                    SYS_linkat, SYS_symlinkat, SYS_renameat2, SYS_unlinkat, SYS_truncate, SYS_fchmodat,
                    SYS_fchownat, SYS_fchmod, SYS_fchown, SYS_utimensat, SYS_setxattr, SYS_lsetxattr,
                    SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, SYS_tkill,
                    SYS_pidfd_open, SYS_pidfd_send_signal, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo,
                    // Calls that would do the refused ones another way, or reach outside the process.
                    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_open_by_handle_at,
                    SYS_name_to_handle_at, SYS_unshare, SYS_setns, SYS_mount, SYS_umount2, SYS_chroot,
                    SYS_pivot_root, SYS_bpf, SYS_perf_event_open, SYS_userfaultfd, SYS_keyctl, SYS_add_key,
                    SYS_request_key})
        p.refuse(nr, EPERM);
#if defined(__x86_64__)
    for (long nr : {SYS_fork, SYS_vfork, SYS_creat, SYS_mknod, SYS_mkdir, SYS_link, SYS_symlink, SYS_rename,
                    SYS_renameat, SYS_unlink, SYS_rmdir, SYS_chmod, SYS_chown, SYS_lchown})
        p.refuse(nr, EPERM);
    p.refuse_with_flags(SYS_open, 1, write_flags);
#endif
    p.refuse(SYS_clone3, ENOSYS);
    p.refuse(SYS_openat2, ENOSYS);
    p.refuse_with_flags(SYS_openat, 2, write_flags);
    p.refuse_without_flags(SYS_clone, 0, CLONE_THREAD);  // threads, never processes
    // Signals only to itself (abort, a thread's own signals), never to the
    // server or any other process of the same user.
    p.refuse_unless(SYS_kill, 0, static_cast<unsigned>(self));
    p.refuse_unless(SYS_tgkill, 0, static_cast<unsigned>(self));
    p.answer(SECCOMP_RET_ALLOW);
    return p;
}

}  // namespace

bool limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit value{soft, hard};
    return setrlimit(resource, &value) == 0;
}

// Whatever capabilities the server has (as root, all of them), the child
// gives up: none effective, permitted or inheritable.
bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

// Each step is taken even when one before it was refused: a kernel that
// refuses the filter still gets no_new_privs and the capabilities dropped.
bool confine() {
    bool dropped = drop_capabilities();
    bool no_new_privs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    Program p = build(getpid());
    sock_fprog program = p.program();
    bool filtered = no_new_privs && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
    return dropped && no_new_privs && filtered;
}

}  // namespace vonta::loader::sandbox
