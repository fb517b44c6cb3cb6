#pragma once
// ACPWorkspaceObserver: follows the application workspace's install and
// uninstall events and forwards them to its delegate.
//
// The workspace announces them as distributed notifications, one name per
// event, whose user info holds the application records under
// kACPWorkspaceApplicationsKey (an array of dictionaries).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    bool startObserving();
    void stopObserving();
    bool isObserving() const;

    // Not retained.
    void setDelegate(std::weak_ptr<ACPWorkspaceObserverDelegate> delegate);

  private:
    void deliver(const std::string &name, const platform::Value &userInfo);

    mutable std::mutex mutex_;
    std::weak_ptr<ACPWorkspaceObserverDelegate> delegate_;
    std::vector<platform::notify::DistributedCenter::Token> tokens_;
};

}  // namespace accessory
