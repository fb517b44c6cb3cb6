#pragma once
// ACPWorkspaceObserver: follows the application workspace's install and
// uninstall events and forwards them to its delegate.
//
// The installs and removals are the app registry's, heard by watching it.
// Events may also come as distributed notifications, one name per event,
// whose user info holds the application records under
// kACPWorkspaceApplicationsKey (an array of dictionaries).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/notify/distributed.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kACPWorkspaceApplicationsWillInstall =
    "com.ovrin.applicationworkspace.applicationsWillInstall";
inline constexpr const char *kACPWorkspaceApplicationsDidInstall =
    "com.ovrin.applicationworkspace.applicationsDidInstall";
inline constexpr const char *kACPWorkspaceApplicationsWillUninstall =
    "com.ovrin.applicationworkspace.applicationsWillUninstall";
inline constexpr const char *kACPWorkspaceApplicationsDidUninstall =
    "com.ovrin.applicationworkspace.applicationsDidUninstall";
inline constexpr const char *kACPWorkspaceApplicationsKey = "applications";
// What an application record forwarded from the app registry holds: its
// bundle ID and the accessory protocols it declares (an array of strings).
inline constexpr const char *kACPWorkspaceApplicationBundleIDKey = "bundleID";
inline constexpr const char *kACPWorkspaceApplicationProtocolsKey = "ExternalAccessoryProtocols";

// Every callback is optional; the default ignores the event.
class ACPWorkspaceObserverDelegate {
  public:
    virtual ~ACPWorkspaceObserverDelegate() = default;
    virtual void applicationsWillInstall(const platform::Value::Array &) {}
    virtual void applicationsDidInstall(const platform::Value::Array &) {}
    virtual void applicationsWillUninstall(const platform::Value::Array &) {}
    virtual void applicationsDidUninstall(const platform::Value::Array &) {}
};

class ACPWorkspaceObserver : public std::enable_shared_from_this<ACPWorkspaceObserver> {
  public:
    ACPWorkspaceObserver() = default;
    ~ACPWorkspaceObserver();
    ACPWorkspaceObserver(const ACPWorkspaceObserver &) = delete;
    ACPWorkspaceObserver &operator=(const ACPWorkspaceObserver &) = delete;

    // Idempotent; false when the workspace's notifications cannot be followed.
    // A registry that cannot be reached is logged: its events are not heard.
    bool startObserving();
    void stopObserving();
    bool isObserving() const;

    // Not retained.
    void setDelegate(std::weak_ptr<ACPWorkspaceObserverDelegate> delegate);

  private:
    void deliver(const std::string &name, const platform::Value &userInfo);
    void deliverRecords(platform::appregistry::WorkspaceObserver::Event event,
                        const std::vector<platform::appregistry::ApplicationRecord> &apps);

    mutable std::mutex mutex_;
    std::weak_ptr<ACPWorkspaceObserverDelegate> delegate_;
    std::vector<platform::notify::DistributedCenter::Token> tokens_;
    std::shared_ptr<platform::appregistry::WorkspaceObserver> registry_;
};

}  // namespace accessory
