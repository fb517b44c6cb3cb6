#include "system/events/jobtrigger/bta_log.h"

#include <atomic>
#include <mutex>

#include "platform/notify/distributed.h"
#include "platform/prefs/prefs.h"

namespace sys {

namespace {

std::atomic<bool> consoleOn{false};

void readSettings() {
    platform::prefs::synchronize(kBTAPluginIdentifier);
    // A value that is not a boolean leaves the setting as it was.
    platform::Value console = platform::prefs::copyValue(kBTAPluginIdentifier, kBTALogToConsoleKey);
    if (console.isBool()) consoleOn = console.boolValue();
}

}  // namespace

const platform::log::Handle &btaLogHandle() {
    // Reached from the provider's queue while the process exits: never destroyed.
    static const auto *handle = new platform::log::Handle("com.ovrin.BackgroundTaskAgent", "console");
    return *handle;
}

bool btaConsoleLoggingOn() { return consoleOn; }

void initializeLogging() {
    static std::once_flag observing;
    std::call_once(observing, [] {
        platform::notify::DistributedCenter::defaultCenter().addObserver(
            kBTALoggingSettingsDidChangeNotification, nullptr, [](const platform::notify::Notification &) { readSettings(); });
    });
    readSettings();
}

}  // namespace sys
