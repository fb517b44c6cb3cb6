#pragma once
// The usage plug-in's record of one version of one app: identity and store
// metadata, the last reported lifecycle state, its events, and whether it
// did anything since dailystatsd last asked. State reports become the
// telemetry counters and analytics events of app usage.
//
// Sessions live on the listener's session queue only.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/usage/session_event.h"
#include "platform/appregistry/app_install.h"
#include "platform/value/value.h"

namespace diagnostics {

// App state numbers.
enum : uint32_t {
    kAppStateUnknown = 0,
    kAppStateTerminated = 1,
    kAppStateBackgroundTaskSuspended = 2,
    kAppStateBackgroundRunning = 4,
    kAppStateForegroundRunning = 8,
    kAppStateProcessServer = 16,
    kAppStateForegroundRunningObscured = 32,
};

struct ApplicationState {
    uint32_t state = kAppStateUnknown;
    double abs_time = 0;  // monotonic seconds of the last report
    int32_t arch = 0;     // 0 unknown, 1 32-bit, 2 64-bit process
    platform::Value::Uuid uuid{};
};

// The app registry's record of an app, read by property name.
using AppRecord = platform::appregistry::ApplicationProxy;

// Derived properties of an app record.
struct ADBundleExtension {
    // Its entitlements hold "beta-reports-active".
    static bool isBeta(const AppRecord &record);
    // Neither a system, an internal nor a hidden app.
    static bool is3rdParty(const AppRecord &record);
    // "bundle id:bundle version:short version".
    static std::string versionedKey(const AppRecord &record);
};

class ADBundleSession {
  public:
    // Builds the name tables (once; every constructor calls it).
    static void initialize();
    // Table names; a number missing from its table is "<unknown-N>".
    static std::string archName(int64_t arch);
    static std::string installTypeName(int64_t type);
    static std::string appStateName(int64_t state);

    // The state path: no record at hand (it is fetched from the registry).
    ADBundleSession(std::string bundleID, bool isExtension);
    // The install path.
    ADBundleSession(std::string bundleID, const AppRecord &appProxy);
    ADBundleSession(std::string bundleID, bool isExtension, const AppRecord *appProxy, bool isViaLS);
    // A record of the session store (recordArray's form); state unknown.
    explicit ADBundleSession(const platform::Value::Array &recordArray);

    // Takes the record's store metadata; a change draws a new key.
    void refreshWithAppProxy(const AppRecord &appProxy);

    uint32_t key() const { return key_; }
    std::string description() const;
    bool is_beta() const { return isBeta_; }
    bool is_extension() const { return is_extension_; }
    const ApplicationState &appstate() const { return appstate_; }
    bool active_since_last_check() const { return active_since_last_check_; }

    // now: monotonic seconds; pid 0 when unknown.
    void updateStateAtFromPid(uint32_t state, double now, pid_t pid);

    bool isSameVersion(const ADBundleSession *other) const;
    std::string versionKey() const;
    void addEventDurationAt(uint32_t word, uint32_t duration, uint32_t time);
    void appendEvent(const ADSessionEvent &event);
    size_t eventCount() const { return events_.size(); }
    const std::vector<ADSessionEvent> &events() const { return events_; }

    // The session log's entry for this app; empties the event list.
    // formatter: seconds since 1970 → text.
    platform::Value getInfoWithFormatter(const std::function<std::string(double)> &formatter);
    // The session store's record; empty without a bundle identifier.
    platform::Value::Array recordArray() const;
    void persistBundleRecord() {}
    // The app info for dailystatsd when active since the last check (and
    // clears the mark either way).
    std::optional<platform::Value> copyBasicInfoSinceLastCheckAsNbxObject();

    const std::optional<std::string> &bundleID() const { return bundleID_; }
    const std::optional<std::string> &bundleVers() const { return bundleVers_; }
    const std::optional<std::string> &shortVers() const { return shortVers_; }
    const std::optional<platform::Value::Uuid> &vendorID() const { return vendorID_; }
    void setVendorID(std::optional<platform::Value::Uuid> id) { vendorID_ = id; }
    const std::optional<int64_t> &adamID() const { return adamID_; }
    void setAdamID(std::optional<int64_t> id) { adamID_ = id; }
    const std::optional<std::string> &cohort() const { return cohort_; }
    void setCohort(std::optional<std::string> cohort) { cohort_ = std::move(cohort); }
    const std::optional<int64_t> &storeFront() const { return storeFront_; }
    void setStoreFront(std::optional<int64_t> front) { storeFront_ = front; }
    bool isBeta() const { return isBeta_; }
    void setIsBeta(bool beta) { isBeta_ = beta; }
    bool is3rdParty() const { return is3rdParty_; }
    void setIs3rdParty(bool thirdParty) { is3rdParty_ = thirdParty; }

  private:
    ApplicationState appstate_;
    std::vector<ADSessionEvent> events_;
    bool is_extension_ = false;
    bool active_since_last_check_ = false;
    uint32_t key_ = 0;
    bool isBeta_ = false;
    bool is3rdParty_ = false;
    std::optional<std::string> bundleID_, bundleVers_, shortVers_;
    std::optional<platform::Value::Uuid> vendorID_;
    std::optional<int64_t> adamID_;
    std::optional<std::string> cohort_;
    std::optional<int64_t> storeFront_;
};

}  // namespace diagnostics
