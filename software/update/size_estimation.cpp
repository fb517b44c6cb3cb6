#include "software/update/size_estimation.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/freespace/free_space.h"
#include "platform/paths/paths.h"
#include "software/update/update_ipc.h"

namespace software::update {

int64_t data_volume_free_space(std::optional<platform::Error> *error) {
    platform::Error failure;
    auto bytes = platform::freespace::availableBytes(platform::paths::resolve(kDataVolumePath), &failure);
    if (!bytes) {
        const Value *number = failure.userInfo().count("errno") ? &failure.userInfo().at("errno") : nullptr;
        const int64_t code = number ? number->intValue(EIO) : EIO;
        if (error)
            *error = make_update_error(platform::kPOSIXErrorDomain, code, nullptr, nullptr, nullptr,
                                       "Failed to get filesystem stats");
        return -1;
    }
    return *bytes > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                  : int64_t(*bytes);
}

bool purge_space(int64_t bytes, const char *volume, int urgency) {
    if (bytes <= 0 || !volume) {
        log_update_message(true, "Failed to create info dictionary\n");
        return false;
    }
    log_update_message(true, "Triggering SpaceSweep for %lld bytes (urgencyLevel=%d)\n", bytes, urgency);
    platform::Error error;
    auto answer = platform::freespace::requestAvailableSpaceSync(
        uint64_t(bytes), platform::paths::resolve(volume), urgency, std::chrono::seconds(300), &error);
    if (!answer) log_update_message(true, "results dictionary is NULL\n");
    return true;
}

bool ensure_preparation_space(int64_t required, int64_t *missing, std::optional<platform::Error> *error) {
    if (!missing) {
        log_update_message(true, "No point in calculating needed size since out param is NULL\n");
        if (error)
            *error = make_update_error(platform::kPOSIXErrorDomain, EINVAL, nullptr, nullptr, nullptr,
                                       "missing prequiredsize parameter");
        return false;
    }
    int64_t free = data_volume_free_space(error);
    if (free < 0) return false;
    if (free < required) {
        log_update_message(true, "sizeNeeded = (%lld - %lld) = %lld\n", required, free, required - free);
        if (!purge_space(required - free, kDataVolumePath, kPurgeUrgency)) {
            if (error)
                *error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                           "Space sweep failed");
            return false;
        }
        free = data_volume_free_space(error);
        if (free < 0) return false;
        if (free < required) {
            *missing = required - free;
            log_update_message(true, "prequiredsize = (%lld - %lld) = %lld\n", required, free, *missing);
            const platform::Error shortfall =
                make_update_error(kUpdateErrorDomain, kUpdateErrorNoSpace, nullptr, nullptr, nullptr,
                                  "There is not enough space to proceed with the update. %lld is required", *missing);
            log_update_message(true, "*perrorinfo (%s error)= %@\n", "", shortfall);
            if (error) *error = shortfall;
            return false;
        }
    }
    log_update_message(true, "Required space (%lld) is available (%lld)\n", required, free);
    *missing = 0;
    return true;
}

}  // namespace software::update
