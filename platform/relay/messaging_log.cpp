#include "platform/relay/messaging_log.h"

#include <mutex>
#include <optional>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::relay {

namespace {

struct Settings {
    std::mutex mutex;
    std::optional<Value> channels;  // read at first use
};

Settings &settings() {
    static Settings *s = new Settings;  // used by agents' last work at exit
    return *s;
}

Value readChannels() {
    // The preference domain's own file, so the preferences tool switches
    // channels without a second store.
    auto value = plist::readFile(
        paths::resolve(std::string("/var/mobile/Library/Preferences/") + kIMLoggingDomain + ".plist"));
    if (value && value->isDictionary()) return std::move(*value);
    return Value::dictionary();
}

}  // namespace

log::Handle IMLogHandleForCategory(std::string_view category) {
    return log::Handle(kIMLoggingSubsystem, std::string(category));
}

bool IMShouldLog(std::string_view channel) {
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    if (!s.channels) s.channels = readChannels();
    const Value *on = s.channels->get(channel);
    return on && on->boolValue();
}

void IMReloadLoggingSettings() {
    Value fresh = readChannels();
    auto &s = settings();
    std::lock_guard lock(s.mutex);
    s.channels = std::move(fresh);
}

}  // namespace platform::relay
