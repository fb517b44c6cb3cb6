/*
 * Answers questions from, and writes changes to, three property-list files under the data root:
 * settings, parameters by type and client restrictions. Each question reads its file afresh and
 * takes no lock, so it relies on changes being written atomically. Each change goes through
 * writeSetting or updateFile, which lock, read, change and write back the whole dictionary so that
 * writers do not undo one another. A damaged file answers nothing and is replaced by the next
 * change, while one that cannot be read makes the change fail.
 */
#include "platform/managedconfig/managed_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::managedconfig {

// A missing file, one that does not parse, a root that is not a dictionary and an absent key all
// give nullopt. The error_code form of exists does not throw, and a failed check counts as no
// file.
std::optional<bool> effectiveBoolValueForSetting(std::string_view key) {
    const std::string path = paths::resolve(kSettingsFile);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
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
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return kHostMayPairWithPrompt;
    auto settings = plist::readFile(path);
    const Value *v = settings && settings->isDictionary() ? settings->get(kHostMayPairSetting) : nullptr;
    auto n = v ? v->asInt() : std::nullopt;
    // Only 0 to 3 pass through: a missing value, -1 or 4 gives 1, the prompt. The range is checked
    // before the cast to int, so a large number cannot be cut down into a valid answer.
    if (!n || *n < kHostMayPairNo || *n > kHostMayPairChallenge) return kHostMayPairWithPrompt;
    return static_cast<int>(*n);
}

// No answer removes the key, after which hostMayPairWithOptions falls back to the prompt. A number
// is stored as given, since the range is applied on reading.
bool setHostMayPair(std::optional<int> answer, Error *error) {
    return writeSetting(kHostMayPairSetting, answer ? std::optional<Value>(Value(*answer)) : std::nullopt, error);
}

bool setBoolValueForSetting(std::string_view key, std::optional<bool> value, Error *error) {
    return writeSetting(key, value ? std::optional<Value>(Value(*value)) : std::nullopt, error);
}

Value effectiveValueForSetting(std::string_view key) {
    const std::string path = paths::resolve(kSettingsFile);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Value();
    auto settings = plist::readFile(path);
    if (!settings || !settings->isDictionary()) return Value();
    const Value *v = settings->get(std::string(key));
    // Copied out, because v points into the local settings.
    return v ? *v : Value();
}

bool setValueForSetting(std::string_view key, std::optional<Value> value, Error *error) {
    // Null counts as none and removes the key, matching the null that effectiveValueForSetting
    // gives for an absent one.
    if (value && value->isNull()) value.reset();
    return writeSetting(key, std::move(value), error);
}

namespace {

// The file's dictionary before a change; false (with the error) when
// whether it is there cannot even be told, or it is there and cannot be
// read, so nothing is written over it. A damaged file reads as empty.
bool readForUpdate(const std::string &path, Value &contents, Error *error) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // ec stays clear when the file is simply not there, and contents keeps the empty
        // dictionary from the caller. A set ec means the check itself failed.
        if (!ec) return true;
        if (error) *error = Error::make("NSPOSIXErrorDomain", ec.value(), path + ": " + ec.message());
        return false;
    }
    Error readError;
    auto old = plist::readFile(path, &readError);
    // Other read failures, such as a damaged file, fall through with contents still empty.
    if (!old && plist::isUnreadableFileError(readError)) {
        setError(error, readError);
        return false;
    }
    if (old && old->isDictionary()) contents = *old;
    return true;
}

bool writeSetting(std::string_view key, std::optional<Value> value, Error *error) {
    // The folder is made first because the lock file is opened in it. Closing the descriptor
    // releases the lock, so it is closed on each way out, and after the write.
    const std::string path = paths::resolve(kSettingsFile);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Writers in several processes take turns.
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    Value settings = Value::dictionary();
    if (!readForUpdate(path, settings, error)) {
        if (lock >= 0) ::close(lock);
        return false;
    }
    // Removing an absent key still writes the file, creating it if there was none.
    if (value) settings.set(std::string(key), *value);
    else if (auto *d = settings.asDictionary()) d->erase(std::string(key));
    const bool ok = plist::writeFileAtomically(path, settings, plist::Format::Xml, error);
    if (lock >= 0) ::close(lock);
    return ok;
}

// Reads, changes and writes one of the service's files under its lock.
bool updateFile(const char *devicePath, const std::function<void(Value &)> &change, Error *error) {
    // change runs with the lock held and must not update the same file again: each open has its
    // own flock, so a nested call would wait on itself for ever.
    const std::string path = paths::resolve(devicePath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    Value contents = Value::dictionary();
    if (!readForUpdate(path, contents, error)) {
        if (lock >= 0) ::close(lock);
        return false;
    }
    change(contents);
    const bool ok = plist::writeFileAtomically(path, contents, plist::Format::Binary, error, 0600);
    if (lock >= 0) ::close(lock);
    return ok;
}

// Failures give an empty dictionary, so callers can look up keys without a check.
Value readFile(const char *devicePath) {
    const std::string path = paths::resolve(devicePath);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Value::dictionary();
    auto v = plist::readFile(path);
    return v && v->isDictionary() ? *v : Value::dictionary();
}

// An empty dictionary passes. setParametersForSettingsByType walks the inner dictionaries without
// checking them again, so this has to run first.
bool isByType(const Value &v) {
    if (!v.isDictionary()) return false;
    for (const auto &[kind, features] : *v.asDictionary())
        if (!features.isDictionary()) return false;
    return true;
}

}  // namespace

bool setParametersForSettingsByType(const Value &parameters, Error *error) {
    if (!isByType(parameters)) {
        if (error) *error = Error::make("com.ovrin.platform.managedconfig", 1, "not settings by type");
        return false;
    }
    return updateFile(
        kParametersFile,
        [&](Value &all) {
            for (const auto &[kind, features] : *parameters.asDictionary()) {
                // Merges by feature: with {restrictedBool: {allowCamera: true, allowChat: true}}
                // stored, giving {restrictedBool: {allowCamera: false}} leaves allowChat true. A
                // kind that is absent or not a dictionary starts empty, and slot is fetched again
                // to point at it.
                Value *slot = all.get(kind);
                if (!slot || !slot->isDictionary()) {
                    all.set(kind, Value::dictionary());
                    slot = all.get(kind);
                }
                for (const auto &[feature, value] : *features.asDictionary()) slot->set(feature, value);
            }
        },
        error);
}

Value parametersForSettingsByType() { return readFile(kParametersFile); }

bool applyRestrictionDictionaryClientTypeClientUUIDLocalizedClientDescriptionLocalizedWarningMessageOutRestrictionChangedOutEffectiveSettingsChangedOutError(
    const Value &restrictions, const std::string &clientType, const std::string &clientUUID,
    const std::optional<std::string> &, const std::optional<std::string> &, bool *outRestrictionChanged,
    bool *outEffectiveSettingsChanged, Error *outError) {
    if (!isByType(restrictions) || clientType.empty() || clientUUID.empty()) {
        if (outError) *outError = Error::make("com.ovrin.platform.managedconfig", 1, "not a restriction dictionary");
        return false;
    }
    bool changed = false;
    const bool ok = updateFile(
        kClientRestrictionsFile,
        [&](Value &all) {
            const std::string key = clientType + "/" + clientUUID;
            const Value *old = all.get(key);
            // A first set counts as a change; an equal set applied again does not, though the file
            // is still rewritten.
            changed = !old || !(*old == restrictions);
            all.set(key, restrictions);
        },
        outError);
    // Both flags get the same value, and a failed write reports no change. Arguments refused above
    // leave the flags untouched.
    if (outRestrictionChanged) *outRestrictionChanged = ok && changed;
    if (outEffectiveSettingsChanged) *outEffectiveSettingsChanged = ok && changed;
    return ok;
}

Value restrictionDictionaryForClient(const std::string &clientType, const std::string &clientUUID) {
    const Value all = readFile(kClientRestrictionsFile);
    const Value *v = all.get(clientType + "/" + clientUUID);
    return v ? *v : Value();
}

}  // namespace platform::managedconfig
