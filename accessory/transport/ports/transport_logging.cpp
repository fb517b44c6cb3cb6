/*
 * Keeps the daemon's logging mask in one atomic and its log handles in a process-wide map keyed by
 * category. Loading the preferences replaces the mask, the level test reads it without a lock, and
 * handle lookups are serialized by a mutex.
 */
#include "accessory/transport/ports/transport_logging.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/prefs/prefs.h"

namespace accessory {

namespace {
std::atomic<uint32_t> gMask{0};
}

void ACPTLoadLoggingPreferences() {
    ACPTLog("Logging").notice("Loading logging preferences... (ACPTLogging)");
    uint32_t mask = 0;
    if (platform::prefs::copyValue(kACPTransportPreferencesDomain, "Logging").boolValue(false)) mask |= 1u << 1;
    gMask = mask;
}

uint32_t ACPTLoggingMask() { return gMask.load(); }

// Levels from 32 up count as off, because shifting a 32-bit value that far is undefined. Level 1
// tests mask value 2.
bool ACPTLogLevelEnabled(unsigned level) { return level < 32 && (gMask.load() & (1u << level)) != 0; }

const platform::log::Handle &ACPTLog(std::string_view category) {
    // Never destroyed: the daemon's threads may log while it exits.
    static std::mutex *mutex = new std::mutex;
    // Handles sit behind unique_ptr and are not erased, so returned references stay valid.
    static auto *handles = new std::map<std::string, std::unique_ptr<platform::log::Handle>, std::less<>>;
    std::lock_guard lock(*mutex);
    auto it = handles->find(category);
    if (it == handles->end()) {
        it = handles
                 ->emplace(std::string(category),
                          std::make_unique<platform::log::Handle>(kACPTransportSubsystem, std::string(category)))
                 .first;
    }
    return *it->second;
}

}  // namespace accessory
