// For a test's child process (a death test's) in which no thread may start:
// a system-call filter, held by every thread of the process, refuses each
// new thread with EAGAIN, as the system does when its task limit is reached.
// Nothing else is touched: memory, files and new processes stay as they were,
// so no other thread of the process can undo it or fail for it.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvel::testing {

#if defined(__x86_64__) || defined(__aarch64__)
namespace detail {

// A system-call filter that answers the start of a thread (CLONE_THREAD
// set) or else of a process with action, and lets every other call through.
inline std::vector<sock_filter> startFilter(bool threads, uint32_t action) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
    const __u8 toAction = threads ? 0 : 1;  // the jump when CLONE_THREAD is set
    // The newer call's flags are out of the filter's reach, so it is made to
    // look absent: the C library then falls back on the older call, whose
    // flags the filter reads.
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__NR_clone3)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The low word of the flags (both machines are little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, toAction, static_cast<__u8>(1 - toAction)),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
}

}  // namespace detail
#endif

// False when the filter cannot be set on every thread.
#if defined(__x86_64__) || defined(__aarch64__)
inline bool refuseThreadStarts() {
    std::vector<sock_filter> code = detail::startFilter(true, SECCOMP_RET_ERRNO | EAGAIN);
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}
#else
inline bool refuseThreadStarts() { return false; }
#endif

}  // namespace corvel::testing
