#pragma once
// The installed guest apps that ship a notification interface: one record
// per wrist app, and the notification sections they serve (each app's phone
// app's identifier and its own). Kept current through the app registry's
// install and removal reports. The records and the section list are the
// main queue's; scans run on updateInfoQueue.
//
// A guest app names its phone app in its Info.plist; the name counts only
// when the app registry pairs the two (the record's companion), neither is a
// system ("com.ovrin.") name and a known phone app has the same team, so an
// app cannot take another app's or the system's notifications. A section two
// apps claim stays with the first.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace notifications {

class GVBulletinGlovelAppInfo : public std::enable_shared_from_this<GVBulletinGlovelAppInfo> {
  public:
    static std::shared_ptr<GVBulletinGlovelAppInfo> sharedInstance();
    // Drops the shared instance (tests: each case starts without one).
    static void _resetSharedInstance();
    ~GVBulletinGlovelAppInfo();

    // Fills the registry off the main thread, then installs it on the main queue.
    void prewarm();
    // The records by wrist-app bundle identifier; scanned at once (the main
    // thread waits) when there are none yet.
    const platform::Value::Dictionary &installedGlovelAppsWithCustomLongLook();
    const std::vector<std::string> &sectionIDsSupported();

    // The app registry's reports (never on the main thread).
    void applicationsDidInstall(const std::vector<platform::appregistry::ApplicationRecord> &records);
    void applicationsDidUninstall(const std::vector<platform::appregistry::ApplicationRecord> &records);

    platform::Value::Dictionary _updateInstalledGlovelAppsWithCustomLongLook();
    const std::shared_ptr<platform::dispatch::Queue> &updateInfoQueue() const { return updateInfoQueue_; }
    bool hasRegistry() const { return registry_.has_value(); }

    struct Private {};
    explicit GVBulletinGlovelAppInfo(Private);

  private:
    void init();
    void storeRegistry(platform::Value::Dictionary registry);

    std::shared_ptr<platform::dispatch::Queue> updateInfoQueue_;
    std::shared_ptr<platform::appregistry::WorkspaceObserver> observer_;
    // On the main queue.
    std::optional<platform::Value::Dictionary> registry_;
    std::optional<std::vector<std::string>> sectionIDs_;
};

// The app record of an installed application, or none when it is no guest
// app with a notification interface. installed: every installed record, to
// find the app's own extension and its phone app (asked of the registry
// when not given).
std::optional<platform::Value> installedAppInfoForLSAppProxy(
    const platform::appregistry::ApplicationRecord &record,
    const std::vector<platform::appregistry::ApplicationRecord> *installed = nullptr);

// The application record kept in an app record.
std::optional<platform::appregistry::ApplicationRecord> applicationRecordOfAppInfo(const platform::Value &appInfo);

// Whether a version text is at least the other, compared part by part as
// numbers ("11.2" >= "11.0"); an empty or malformed version never is.
bool versionIsAtLeast(const std::string &version, const std::string &minimum);

}  // namespace notifications
