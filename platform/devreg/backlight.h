#pragma once
// The display's brightness as the display services see it: a transaction
// holds the backlight (the registry's "OvrinBacklight" entry) while changes
// are made, and the brightness curve level chooses how the backlight follows
// the ambient light. A level outside kBrightnessCurveLevelMax is refused.

#include <cstdint>
#include <memory>

#include "platform/devreg/devreg.h"

namespace platform::devreg {

inline constexpr const char *kBrightnessCurveLevelProperty = "brightness-curve-level";
inline constexpr int64_t kBrightnessCurveLevelMax = 2;

class BDSDisplayBrightnessTransaction {
  public:
    explicit BDSDisplayBrightnessTransaction(io_service_t backlight) : backlight_(backlight) {}
    ~BDSDisplayBrightnessTransaction() { IOObjectRelease(backlight_); }
    BDSDisplayBrightnessTransaction(const BDSDisplayBrightnessTransaction &) = delete;
    BDSDisplayBrightnessTransaction &operator=(const BDSDisplayBrightnessTransaction &) = delete;
    io_service_t backlight() const { return backlight_; }

  private:
    io_service_t backlight_;
};
using BDSDisplayBrightnessTransactionRef = std::shared_ptr<BDSDisplayBrightnessTransaction>;

// Null when the device has no backlight (or the registry cannot be reached).
BDSDisplayBrightnessTransactionRef BDSDisplayBrightnessTransactionCreate();
// The registry's status for the change.
IOReturn BDSDisplayBrightnessCurveSet(const BDSDisplayBrightnessTransactionRef &transaction, int64_t level);

}  // namespace platform::devreg
