/*
 * Holds the process-wide choice of kernel and forwards to the platform's clock when none is
 * installed. TMCommonSetKernel swaps the kernel and raises a number under one mutex; caches
 * elsewhere compare that number to learn that their values are stale. Callers get a plain
 * reference and use it without a lock, which works because installed kernels are never released.
 */
#include "system/time/common/tm_kernel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/clock/clock.h"

namespace sys {
namespace {

namespace clk = platform::clock;

class PlatformKernel : public TMKernel {
  public:
    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) override {
        return clk::sysctlbyname(name, oldp, oldlenp, newp, newlen);
    }
    int sysctlnametomib(const char *name, int *mibp, size_t *sizep) override {
        return clk::sysctlnametomib(name, mibp, sizep);
    }
    int sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override {
        return clk::sysctl(name, namelen, oldp, oldlenp, newp, newlen);
    }
    uint64_t machAbsoluteTime() override { return clk::machAbsoluteTime(); }
    uint64_t machContinuousTime() override { return clk::machContinuousTime(); }
    void machAbsoluteAndContinuousTime(uint64_t *absolute, uint64_t *continuous) override {
        // Two reads back to back, so the continuous count is taken slightly after the absolute
        // one. Either pointer may be null.
        uint64_t a = clk::machAbsoluteTime();
        uint64_t c = clk::machContinuousTime();
        if (absolute) *absolute = a;
        if (continuous) *continuous = c;
    }
    int machTimebase(uint32_t *numer, uint32_t *denom) override {
        clk::machTimebase(numer, denom);
        // Reports success whatever was filled in, which leaves the check for zero values to the
        // caller.
        return 0;
    }
    int getTimeOfDay(struct timeval *tv) override { return clk::getTimeOfDay(tv); }
    int setTimeOfDay(const struct timeval *tv) override { return clk::setTimeOfDay(tv); }
    int ntpAdjtime(struct timex *tx) override { return clk::ntpAdjtime(tx); }
};

struct State {
    std::mutex mutex;
    std::shared_ptr<TMKernel> kernel;
    // Kernels once installed are kept: a thread may still be reading one
    // when the next is installed.
    std::vector<std::shared_ptr<TMKernel>> installed;
    // Atomic, so it can be read without the mutex that guards the other fields.
    std::atomic<uint64_t> generation{0};
};

State &state() {
    static State *s = new State;
    return *s;
}

}  // namespace

TMKernel &TMCommonKernel() {
    static PlatformKernel *platformKernel = new PlatformKernel;
    std::lock_guard lock(state().mutex);
    // The lock ends with this return, and the caller may hold the reference across a later
    // installation.
    return state().kernel ? *state().kernel : *platformKernel;
}

void TMCommonSetKernel(std::shared_ptr<TMKernel> kernel) {
    std::lock_guard lock(state().mutex);
    // Reinstalling a kernel stores it once, but still raises the number below.
    if (kernel && std::find(state().installed.begin(), state().installed.end(), kernel) == state().installed.end())
        state().installed.push_back(kernel);
    state().kernel = std::move(kernel);
    // Raised under the mutex, so a thread that sees the new number and then calls TMCommonKernel
    // does not get the kernel from before.
    state().generation.fetch_add(1);
}

uint64_t TMCommonKernelGeneration() { return state().generation.load(); }

}  // namespace sys
