#pragma once
// Memory-pressure sources: a handler run on a queue each time the process
// comes under memory pressure of a level its mask holds. The device's
// memory-pressure notices have no Linux counterpart, so pressure is raised
// in the process by raiseMemoryPressure (tests, a control tool).
//
// A source is created inactive; activate() lets it deliver. cancel() stops
// it for good; dropping the last reference stops it too.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

enum MemoryPressureLevel : uint32_t {
    kMemoryPressureNormal = 1,
    kMemoryPressureWarning = 2,
    kMemoryPressureCritical = 4,
};

class MemoryPressureSource {
  public:
    using Handler = std::function<void(uint32_t level)>;
    static std::shared_ptr<MemoryPressureSource> create(uint32_t mask, std::shared_ptr<Queue> queue,
                                                        Handler handler);
    ~MemoryPressureSource();
    MemoryPressureSource(const MemoryPressureSource &) = delete;
    MemoryPressureSource &operator=(const MemoryPressureSource &) = delete;

    void activate();
    void cancel();

    struct State;
    struct Private {};
    MemoryPressureSource(Private, std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

// Every active source of this process whose mask holds the level hears it.
void raiseMemoryPressure(uint32_t level);

}  // namespace platform::dispatch
