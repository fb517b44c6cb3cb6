// For a test's child process (a death test's) in which the next few starts of
// a thread, or of a process, fail with EAGAIN, as they do while the system's
// task limit is reached, and later ones go through: a short shortage. A
// system-call filter on the calling thread (and what it starts from then on)
// hands each start to a supervisor thread, which refuses the first ones. The filter
// stays until the process ends; a process started under it keeps it, and its
// starts fail with ENOSYS once this process has gone.
// (thread_starts.h refuses every thread start for good.)
#pragma once

#include <fcntl.h>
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
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/thread_starts.h"

namespace corvel::testing {

class RefusedStarts {
  public:
    enum class Kind { Threads, Processes };

    RefusedStarts(Kind kind, int refusals) : counts_(std::make_shared<Counts>()) {
        counts_->left = refusals;
#if defined(__x86_64__) || defined(__aarch64__)
        std::vector<sock_filter> code = detail::startFilter(kind == Kind::Threads, SECCOMP_RET_USER_NOTIF);
        const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
        // The supervisor starts first, outside the filter, and is then told
        // where the starts come.
        int handOver[2];
        if (::pipe2(handOver, O_CLOEXEC) != 0) return;
        std::thread([counts = counts_, in = handOver[0]] {
            int fd = -1;
            const bool told = ::read(in, &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd);
            ::close(in);
            if (told && fd >= 0) supervise(fd, *counts);
        }).detach();
        long fd = -1;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        const int listener = static_cast<int>(fd);
        active_ = ::write(handOver[1], &listener, sizeof listener) == static_cast<ssize_t>(sizeof listener) &&
                  listener >= 0;
        ::close(handOver[1]);
#else
        (void)kind;
#endif
    }
    RefusedStarts(const RefusedStarts &) = delete;
    RefusedStarts &operator=(const RefusedStarts &) = delete;

    // False when the filter cannot be set.
    bool active() const { return active_; }
    int refused() const { return counts_->refused.load(); }

  private:
    struct Counts {
        std::atomic<int> left{0}, refused{0};
    };

    static void supervise(int fd, Counts &counts) {
        for (;;) {
            seccomp_notif request{};
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                if (errno == EINTR || errno == ENOENT) continue;
                return;
            }
            seccomp_notif_resp response{};
            response.id = request.id;
            if (counts.left.load() > 0) {
                counts.left.fetch_sub(1);
                response.error = -EAGAIN;
                counts.refused.fetch_add(1);
            } else {
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            }
            ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    }

    std::shared_ptr<Counts> counts_;  // shared with the supervisor, which outlives this
    bool active_ = false;
};

}  // namespace corvel::testing
