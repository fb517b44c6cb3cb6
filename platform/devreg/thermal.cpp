#include "platform/devreg/thermal.h"

#include "platform/notify/named.h"

namespace platform::devreg {

std::optional<int64_t> thermalLevel() {
    int token = -1;
    if (notify::registerCheck(kThermalLevelNotification, &token) != notify::kStatusOK) return std::nullopt;
    uint64_t state = 0;
    const bool read = notify::getState(token, &state) == notify::kStatusOK;
    notify::cancel(token);
    if (!read) return std::nullopt;
    return static_cast<int64_t>(state);
}

bool setThermalLevel(int64_t level) {
    int token = -1;
    if (notify::registerCheck(kThermalLevelNotification, &token) != notify::kStatusOK) return false;
    const bool set = notify::setState(token, static_cast<uint64_t>(level)) == notify::kStatusOK;
    notify::cancel(token);
    return set && notify::post(kThermalLevelNotification) == notify::kStatusOK;
}

}  // namespace platform::devreg
