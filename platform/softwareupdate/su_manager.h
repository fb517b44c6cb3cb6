#pragma once
// The software-update manager: the state of the update the device has
// found or prepared, that update's descriptor, and the purge of a prepared
// update. Here its state is a record under the data root,
// kManagerRecordPath, that tests and a person write (a property list):
//   {"state": Int (SUManagerState),
//    "descriptor": {"marketingVersion", "productVersion": String,
//                   "preparationSize": Int},
//    "error": Error value       the state question fails with it,
//    "purgeError": Error value  a purge fails with it,
//    "answerDelay": Real        seconds before each answer (dispatch clock)}
// Answers come on another thread. A purge that succeeds drops the
// descriptor and sets the state to idle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/error.h"

namespace platform::softwareupdate {

inline constexpr const char *kManagerRecordPath = "/var/mobile/Library/SoftwareUpdate/manager.plist";
inline constexpr const char *kErrorDomain = "com.ovrin.platform.softwareupdate";

enum SUManagerState : int64_t {
    kSUStateIdle = 0,
    kSUStateScanning = 1,
    kSUStateUpdateAvailable = 2,
    kSUStateDownloadQueued = 3,
    kSUStateDownloading = 4,
    kSUStateDownloaded = 5,
    kSUStatePreparing = 6,
    kSUStatePrepared = 7,
    kSUStateInstallReady = 8,
};

struct SUDescriptor {
    std::string marketingVersion;  // may be empty
    std::string productVersion;
    int64_t preparationSize = 0;
};

class SUManager {
  public:
    using StateCompletion =
        std::function<void(int64_t state, const std::optional<SUDescriptor> &descriptor, const std::optional<Error> &error)>;
    using PurgeCompletion = std::function<void(const std::optional<Error> &error)>;

    // No delegate: nothing is told of changes.
    SUManager() = default;
    void getStateAndDescriptor(StateCompletion completion);
    void purgeUpdate(const SUDescriptor &descriptor, PurgeCompletion completion);
};

}  // namespace platform::softwareupdate
