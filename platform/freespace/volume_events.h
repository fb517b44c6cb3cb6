#pragma once
// Volume events: the data volume running low on space. A source with a
// mask of the flags below hears, on its queue, the flags that hold each
// time the volume is looked at again (volumeChanged(), which any process
// may call after it changed what the volume holds, and every change of the
// thresholds). Which flags hold is what the free bytes (availableBytes(),
// test cap included) say against the thresholds: one byte count per flag,
// raised while the free bytes are below it. The thresholds live under the
// data root, shared by every process; a control moves them
// (setVolumeThresholds), none set raises nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::freespace {

inline constexpr uint32_t kVQLowDisk = 0x0004;
inline constexpr uint32_t kVQVeryLowDisk = 0x0200;
inline constexpr uint32_t kVQQuota = 0x1000;
inline constexpr uint32_t kVQNearLowDisk = 0x2000;
inline constexpr uint32_t kVQDesiredDisk = 0x4000;
inline constexpr uint32_t kVQAllFlags = kVQLowDisk | kVQVeryLowDisk | kVQQuota | kVQNearLowDisk | kVQDesiredDisk;

inline constexpr const char *kVolumeThresholdsFile = "/var/db/freespace/volume-thresholds.plist";
// Posted when the volume is to be looked at again.
inline constexpr const char *kVolumeChangedNotification = "com.ovrin.freespace.volume-changed";

// flag → bytes; flags outside kVQAllFlags are refused. False when it
// cannot be written or announced.
bool setVolumeThresholds(const std::map<uint32_t, uint64_t> &thresholds);
std::map<uint32_t, uint64_t> volumeThresholds();
// The flags that hold now.
uint32_t currentVolumeFlags();
// Tells every source to look again.
bool volumeChanged();

class VolumeEventSource {
  public:
    using Handler = std::function<void(uint32_t flags)>;
    // Null when the broker cannot be reached.
    static std::shared_ptr<VolumeEventSource> create(uint32_t mask, std::shared_ptr<dispatch::Queue> queue,
                                                     Handler handler);
    ~VolumeEventSource();
    VolumeEventSource(const VolumeEventSource &) = delete;
    VolumeEventSource &operator=(const VolumeEventSource &) = delete;
    void resume();
    void cancel();

    struct State;
    explicit VolumeEventSource(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::freespace
