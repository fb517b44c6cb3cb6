// Starting the real broker on demand while the system is short of processes.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"

namespace notify = platform::notify;
namespace nt = platform::notify::testing;

namespace {

// Makes this thread's next process starts (and those of what it starts) fail
// with EAGAIN, as they do when the system's task limit is reached, then lets
// the rest through: a supervisor thread answers each start. Threads start as
// ever. For a process of its own: the filter stays until the process ends.
class ProcessStartRefusal {
  public:
    explicit ProcessStartRefusal(int refusals) : left_(refusals) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
        constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
        constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
        // The newer call's flags are out of the filter's reach, so it is made
        // to look absent and the C library falls back on the older call.
        sock_filter code[] = {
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
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        };
        const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
        const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (fd < 0) return;
        active_ = true;
        std::thread([this, fd = static_cast<int>(fd)] { supervise(fd); }).detach();
#endif
    }

    bool active() const { return active_; }
    int refused() const { return refused_.load(); }

  private:
    void supervise(int fd) {
        for (;;) {
            seccomp_notif request{};
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                if (errno == EINTR || errno == ENOENT) continue;
                return;
            }
            seccomp_notif_resp response{};
            response.id = request.id;
            if (left_ > 0) {
                --left_;
                response.error = -EAGAIN;
                refused_.fetch_add(1);
            } else {
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            }
            ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    }

    int left_;  // the supervisor's alone
    std::atomic<int> refused_{0};
    bool active_ = false;
};

bool startIsTriedAgainWhileProcessesAreShort() {
    const std::string root = nt::useFreshRoot("notify-launch", NOTIFYD_PATH);
    if (root.empty()) return false;
    constexpr int kRefusals = 3;
    ProcessStartRefusal refusal(kRefusals);
    if (!refusal.active()) {
        std::fprintf(stderr, "the filter cannot be set\n");
        return false;
    }
    const uint32_t status = notify::post("com.ovrin.platform.test.short");
    const int refused = refusal.refused();
    const bool stopped = nt::stopBroker();
    std::filesystem::remove_all(root);
    if (status != notify::kStatusOK) std::fprintf(stderr, "post failed: status %u\n", status);
    if (refused != kRefusals) std::fprintf(stderr, "%d starts refused, not %d\n", refused, kRefusals);
    return status == notify::kStatusOK && refused == kRefusals && stopped;
}

// Starts refused for want of processes are tried again within the client's
// wait, so a shortage that passes fails no caller. In a process of its own,
// since the filter cannot be lifted.
TEST(BrokerLaunchDeathTest, AStartRefusedForWantOfProcessesIsTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            std::_Exit(startIsTriedAgainWhileProcessesAreShort() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
