#include "platform/managedconfig/managed_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::managedconfig {

std::optional<bool> effectiveBoolValueForSetting(std::string_view key) {
    const std::string path = paths::resolve(kSettingsFile);
    if (!std::filesystem::exists(path)) return std::nullopt;
    auto settings = plist::readFile(path);
    if (!settings || !settings->isDictionary()) return std::nullopt;
    const Value *v = settings->get(std::string(key));
    return v ? v->asBool() : std::nullopt;
}

namespace {

bool writeSetting(std::string_view key, std::optional<Value> value, Error *error);

}  // namespace

int hostMayPairWithOptions(const Value &options, const Value &challenge) {
    (void)options;
    (void)challenge;
    const std::string path = paths::resolve(kSettingsFile);
    if (!std::filesystem::exists(path)) return kHostMayPairWithPrompt;
    auto settings = plist::readFile(path);
    const Value *v = settings && settings->isDictionary() ? settings->get(kHostMayPairSetting) : nullptr;
    auto n = v ? v->asInt() : std::nullopt;
    if (!n || *n < kHostMayPairNo || *n > kHostMayPairChallenge) return kHostMayPairWithPrompt;
    return static_cast<int>(*n);
}

bool setHostMayPair(std::optional<int> answer, Error *error) {
    return writeSetting(kHostMayPairSetting, answer ? std::optional<Value>(Value(*answer)) : std::nullopt, error);
}

bool setBoolValueForSetting(std::string_view key, std::optional<bool> value, Error *error) {
    return writeSetting(key, value ? std::optional<Value>(Value(*value)) : std::nullopt, error);
}

namespace {

bool writeSetting(std::string_view key, std::optional<Value> value, Error *error) {
    const std::string path = paths::resolve(kSettingsFile);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Writers in several processes take turns.
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    Value settings = Value::dictionary();
    if (std::filesystem::exists(path)) {
        auto old = plist::readFile(path);
        if (old && old->isDictionary()) settings = *old;
    }
    if (value) settings.set(std::string(key), *value);
    else if (auto *d = settings.asDictionary()) d->erase(std::string(key));
    const bool ok = plist::writeFileAtomically(path, settings, plist::Format::Xml, error);
    if (lock >= 0) ::close(lock);
    return ok;
}

}  // namespace

}  // namespace platform::managedconfig
