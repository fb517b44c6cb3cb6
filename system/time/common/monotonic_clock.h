#pragma once
// The daemon's time base: the RTC (which runs through sleep) tied to the
// tick counter (which stops in sleep and means something new after every
// wake). coarseMonotonicTime reads the RTC now; a past tick count converts
// to RTC seconds with an uncertainty, reusing a synchronisation of the two
// for syncInterval seconds; a tick count taken before the last wake is no
// longer comparable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"

namespace sys {

class TMMonotonicClock : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TMMonotonicClock, platform::runtime::QFObject)

    using ConversionHandler = std::function<void(double rtc, double uncertainty)>;

    static std::shared_ptr<TMMonotonicClock> initWithSyncInterval(double syncInterval);

    uint64_t machTime() const;
    double coarseMonotonicTime();
    uint64_t lastWake();
    bool isMachTimeValid(uint64_t machTime);
    // The handler runs on queue with the RTC seconds and uncertainty of the
    // tick count, or (-1, -1) when it cannot be converted: taken before the
    // last wake, not yet come, or the RTC could not be read.
    void montonicTimeForMachTimeToQueueWithCompletionHandler(uint64_t machTime,
                                                             std::shared_ptr<platform::dispatch::Queue> queue,
                                                             ConversionHandler handler);

    std::shared_ptr<platform::dispatch::Queue> workQ() const { return workQ_; }
    void setWorkQ(std::shared_ptr<platform::dispatch::Queue> queue) { workQ_ = std::move(queue); }
    double syncInterval() const { return syncInterval_; }

    TMMonotonicClock() = default;

  private:
    std::mutex coarseMutex_;
    double lastCoarseMonotonicTime_ = 0;
    uint64_t lastCoarseMonotonicTimeMachTime_ = 0;
    // Touched only on workQ_.
    double cachedMonotonicTime_ = -1;
    uint64_t cachedMachTime_ = 0;
    double cachedUncertainty_ = -1;
    std::atomic<uint64_t> lastWake_{0};
    double syncInterval_ = 1;
    std::shared_ptr<platform::dispatch::Queue> workQ_;
};

}  // namespace sys
