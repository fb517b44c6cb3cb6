#pragma once
// The user's consent to a wired accessory, asked once per accessory and
// remembered by its certificate serial number under "KnownAccessories" in
// the preference domain "com.ovrin.acpd" as {serial: {"displayName",
// "authorized"}}. Only an allowed accessory is remembered; a refusal asks
// again next time.
//
// The alert is a user alert (platform/alert); its thread waits for the
// answer. A second request for the same serial cancels the alert still
// shown. Alerts shown and the known-accessories table are changed on one
// serial queue, so requests running side by side lose nothing.
//
// "bypassAuthorization" (same domain) lets every accessory through without
// asking; it is honoured only on an internal build without the signing fuse.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/alert/alert.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kACCAuthorizationDomain = "com.ovrin.acpd";
inline constexpr const char *kACCKnownAccessoriesKey = "KnownAccessories";
inline constexpr const char *kACCKnownAccessoriesDidChangeNotification = "ACCKnownAccessoriesDidChangeNotification";

enum ACCAuthorizationStatus : uint32_t {
    kACCAuthorizationStatusUnknown = 0,
    kACCAuthorizationStatusRefused = 1,
    kACCAuthorizationStatusAuthorized = 2,
};

class ACCAccessoryAuthorizationEntry {
  public:
    bool authorized() const { return _authorized; }
    void setAuthorized(bool on) { _authorized = on; }
    const std::optional<std::string> &certSerialString() const { return _certSerialString; }
    void setCertSerialString(std::optional<std::string> s) { _certSerialString = std::move(s); }
    const std::optional<std::string> &displayName() const { return _displayName; }
    void setDisplayName(std::optional<std::string> s) { _displayName = std::move(s); }
    std::string description() const;

  private:
    bool _authorized = false;
    std::optional<std::string> _certSerialString;
    std::optional<std::string> _displayName;
};

class ACCAccessoryAuthorizationStore {
  public:
    static ACCAccessoryAuthorizationStore &sharedStore();

    const std::string &userDefaults() const { return _userDefaults; }
    std::shared_ptr<ACCAccessoryAuthorizationEntry> authorizationEntryForCertSerial(const std::string &serial) const;
    static std::shared_ptr<ACCAccessoryAuthorizationEntry> authorizationEntryForCertSerialWithAccessoryDict(
        const std::string &serial, const platform::Value &stored);
    bool storeAccessory(const ACCAccessoryAuthorizationEntry *entry);
    bool removeAccessory(const ACCAccessoryAuthorizationEntry *entry);
    // None when there is none.
    std::optional<std::vector<std::shared_ptr<ACCAccessoryAuthorizationEntry>>> storedAccessories() const;
    std::optional<std::set<std::string>> storedCertSerialStrings() const;

  private:
    ACCAccessoryAuthorizationStore() = default;
    platform::Value::Dictionary knownAccessories() const;
    bool writeKnownAccessories(platform::Value::Dictionary known);

    const std::string _userDefaults = kACCAuthorizationDomain;
};

class ACCAuthorizationManager {
  public:
    using Completion = std::function<void(bool authorized)>;

    // The process's manager (made again for another data root).
    static std::shared_ptr<ACCAuthorizationManager> sharedManager();

    bool bypassAuthorization() const { return _bypassAuthorization; }
    ACCAuthorizationStatus authorizationStatusForCertSerial(const std::string &serial) const;
    // A known answer calls the completion at once, on this thread; an
    // unknown one asks the user and calls it later on a global queue.
    void requestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(
        const std::string &serial, const std::optional<std::string> &name, bool providesPower, Completion completion);
    // Always asks the user; blocks until the alert ends.
    void forceRequestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(
        const std::string &serial, const std::optional<std::string> &name, bool providesPower, Completion completion);
    // 0 allowed, 1 the alternate button, 2 anything else; blocks.
    uint32_t promptUserForAuthorizationOfAccessoryWithNameProvidesPowerCertSerial(
        const std::optional<std::string> &name, bool providesPower, const std::string &serial);

    // The alerts shown now, by serial.
    size_t pendingAlertCount();

    struct Private {};
    explicit ACCAuthorizationManager(Private);

  private:
    bool _bypassAuthorization = false;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    // On queue_: the alert shown for a serial (_notificationDictMutable).
    std::map<std::string, std::shared_ptr<platform::alert::UserAlert>> _notificationDictMutable;
};

}  // namespace accessory
