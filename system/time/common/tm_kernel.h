#pragma once
// What the time daemon reads and sets of the kernel's clocks: the named
// clock values, the tick counters and their timebase, the wall clock and
// its discipline. Everything goes to the platform's clock unless a test
// installs a kernel of its own (TMSimulatedKernel), so the daemon's code
// runs unchanged over simulated counters.

#include <sys/time.h>
#include <sys/timex.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sys {

class TMKernel {
  public:
    virtual ~TMKernel() = default;

    virtual int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) = 0;
    virtual int sysctlnametomib(const char *name, int *mibp, size_t *sizep) = 0;
    virtual int sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
                       size_t newlen) = 0;

    virtual uint64_t machAbsoluteTime() = 0;
    virtual uint64_t machContinuousTime() = 0;
    // Both, read together.
    virtual void machAbsoluteAndContinuousTime(uint64_t *absolute, uint64_t *continuous) = 0;
    // 0 on success.
    virtual int machTimebase(uint32_t *numer, uint32_t *denom) = 0;

    virtual int getTimeOfDay(struct timeval *tv) = 0;
    virtual int setTimeOfDay(const struct timeval *tv) = 0;
    virtual int ntpAdjtime(struct timex *tx) = 0;
};

// The kernel in use.
TMKernel &TMCommonKernel();
// Installs a kernel for the whole process (null: the platform's again) and
// forgets every once-only value read from the one before.
void TMCommonSetKernel(std::shared_ptr<TMKernel> kernel);
// The number of kernel installations so far, so once-only values know when
// to read again.
uint64_t TMCommonKernelGeneration();

}  // namespace sys
