// The filter is a classic BPF program for the kernel's seccomp interface: it
// checks the architecture, then answers EPERM for each refused call (and
// ENOSYS for clone3 and openat2, whose arguments sit behind a pointer, so
// that the C library falls back to clone and openat, which are checked).
#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <initializer_list>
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
    // if (A == nr && (args[arg] & mask) != 0) answer(EPERM)
    void refuse_with_flags(long nr, int arg, unsigned mask) {
        refuse_on_argument(nr, arg, {BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1)});
    }
    // if (A == nr && (args[arg] & mask) == 0) answer(EPERM)
    void refuse_without_flags(long nr, int arg, unsigned mask) {
        refuse_on_argument(nr, arg, {BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0)});
    }
    // if (A == nr && args[arg] != value) answer(EPERM)
    void refuse_unless(long nr, int arg, unsigned value) {
        refuse_on_argument(nr, arg, {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0)});
    }
    // if (A == nr && args[arg] != first && args[arg] != second) answer(EPERM)
    void refuse_unless_either(long nr, int arg, unsigned first, unsigned second) {
        refuse_on_argument(nr, arg, {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 2, 0),
                                     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, second, 1, 0)});
    }
    sock_fprog program() { return {static_cast<unsigned short>(code_.size()), code_.data()}; }

private:
    // if (A == nr) { A = args[arg]; tests; answer(EPERM); } where a test that
    // allows the call jumps past the answer. A is reloaded with the number
    // afterwards (a call of another number skips it all, A unchanged).
    void refuse_on_argument(long nr, int arg, std::initializer_list<sock_filter> tests) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, static_cast<unsigned char>(tests.size() + 3)));
        load(arg_offset(arg));
        for (const sock_filter &test : tests) add(test);
        answer(SECCOMP_RET_ERRNO | EPERM);
        load(nr_offset);
    }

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
                    SYS_request_key,
                    // Memory outside the address space: files never mapped, shared segments and queues.
                    SYS_memfd_create, SYS_memfd_secret, SYS_shmget, SYS_msgget, SYS_semget, SYS_mq_open})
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
    // Calls that name a process change only this one (0 or its own id):
    // never the limits, processors, scheduling or memory of the server.
    for (long nr : {SYS_prlimit64, SYS_sched_setaffinity, SYS_sched_setscheduler, SYS_sched_setparam,
                    SYS_sched_setattr, SYS_migrate_pages, SYS_move_pages})
        p.refuse_unless_either(nr, 0, 0, static_cast<unsigned>(self));
    p.refuse_unless(SYS_setpriority, 0, PRIO_PROCESS);
    p.refuse_unless_either(SYS_setpriority, 1, 0, static_cast<unsigned>(self));
    p.refuse(SYS_ioprio_set, EPERM);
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

// The kernel's own rules for unprivileged sandboxes: a process in a domain
// of its own may inspect no process outside it (through /proc, the server's
// environment and memory, and any other upload's child), and here may write,
// make or remove no file and run no program. Newer kernels also scope its
// signals and abstract sockets to the domain. The attribute grew with the
// interface: it is given at the size this kernel knows.
struct RulesetAttr {
    std::uint64_t handled_access_fs, handled_access_net, scoped;
};

// Folders opened (as paths only) in the loading process before any child is
// forked: what a child may read once confined.
std::vector<int> &readable_folders() {
    static std::vector<int> fds;
    return fds;
}

constexpr std::uint64_t read_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

bool allow_reads(int ruleset) {
    for (int folder : readable_folders()) {
        landlock_path_beneath_attr rule{read_access, folder};
        if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return false;
    }
    return true;
}

bool enter_domain() {
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return false;
    RulesetAttr attr{};
    attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                             LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                             LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                             LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (!readable_folders().empty()) attr.handled_access_fs |= read_access;  // only beneath the allowed folders
    if (abi >= 2) attr.handled_access_fs |= 1ULL << 13;  // refer: links and renames across folders
    if (abi >= 3) attr.handled_access_fs |= 1ULL << 14;  // truncate
    std::size_t size = sizeof attr.handled_access_fs;
    if (abi >= 4) size += sizeof attr.handled_access_net;
    if (abi >= 6) {
        attr.scoped = 1ULL << 0 | 1ULL << 1;  // abstract Unix sockets, signals
        size += sizeof attr.scoped;
    }
    int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) return false;
    bool entered = allow_reads(ruleset) && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return entered;
}

void allow_reading(const std::vector<std::string> &folders) {
    for (const std::string &folder : folders) {
        int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) readable_folders().push_back(fd);
    }
}

// Each step is taken even when one before it was refused: a kernel that
// refuses the filter still gets no_new_privs and the capabilities dropped.
bool confine() {
    bool dropped = drop_capabilities();
    bool no_new_privs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    bool in_domain = no_new_privs && enter_domain();
    Program p = build(getpid());
    sock_fprog program = p.program();
    bool filtered = no_new_privs && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
    return dropped && no_new_privs && in_domain && filtered;
}

}  // namespace vonta::loader::sandbox
