#pragma once
// The calling thread held to one CPU, the one it runs on, for a case whose
// threads must take turns there; restore() gives its CPUs back.

#include <sched.h>

namespace corvel::testing {

class OnOneCpu {
  public:
    OnOneCpu() {
        if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
        // The CPU it runs on now rather than the first one allowed: copies
        // of a test run at once would otherwise all crowd onto that one.
        cpu_set_t one;
        CPU_ZERO(&one);
        const int current = ::sched_getcpu();
        if (current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &allowed_))
            CPU_SET(current, &one);
        else
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &allowed_)) {
                    CPU_SET(cpu, &one);
                    break;
                }
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneCpu() { restore(); }
    OnOneCpu(const OnOneCpu &) = delete;
    OnOneCpu &operator=(const OnOneCpu &) = delete;

    bool pinned() const { return pinned_; }
    // True once the thread may run on every CPU it could before.
    bool restore() {
        if (pinned_) pinned_ = ::sched_setaffinity(0, sizeof allowed_, &allowed_) != 0;
        return !pinned_;
    }

  private:
    cpu_set_t allowed_{};
    bool pinned_ = false;
};

}  // namespace corvel::testing
