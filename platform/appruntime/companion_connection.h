#pragma once
// The guest-app runtime's companion connection for notification UI: the link
// from a host (the long look) to the extension of a guest app that fills the
// app's notification interface. The host asks the extension to make its
// controller, passes interface events and actions, and hears what the
// extension asks back (interface values, hand-off activity, which look to
// present, reply suggestions) on its delegate, on the main queue.
//
// How a connection reaches the extension is the runtime's: the process's
// connection maker makes every connection (GVNotificationCompanionConnection::
// setConnectionMaker). By default it goes over IPC (companion_wire.h): a
// native extension runs as a process the connection starts, any other app's
// extension is the paired phone's. When neither can be reached, connecting
// reports a set-up failure, so hosts fall back to their static looks.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appruntime {

inline constexpr const char *kCompanionErrorDomain = "com.ovrin.appruntime.companion";
inline constexpr int64_t kCompanionErrorNoExtension = 1;

class GVNotificationCompanionConnection;

// What the extension asks of the host. Main queue.
class GVCompanionConnectionDelegate {
  public:
    virtual ~GVCompanionConnectionDelegate() = default;
    virtual void companionConnectionInterfaceViewControllerSetValueForKeyProperty(
        GVNotificationCompanionConnection *, const std::string & /*controllerID*/, const Value & /*value*/,
        const std::string & /*key*/, const std::string & /*property*/) {}
    virtual void companionConnectionUserActivity(GVNotificationCompanionConnection *, const Value &) {}
    virtual void companionConnectionInterfaceViewControllerPresentNotificationWithType(
        GVNotificationCompanionConnection *, const std::string & /*controllerID*/, const std::string & /*type*/) {}
    virtual void companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(
        GVNotificationCompanionConnection *, const std::vector<std::string> & /*suggestions*/,
        const std::string & /*actionID*/, const std::string & /*controllerID*/) {}
    virtual void companionConnectionDirectNBXSetupDidFailWithError(GVNotificationCompanionConnection *,
                                                                   const Error &) {}
    virtual void companionConnectionDirectExtensionConnectionWasInvalidated(GVNotificationCompanionConnection *) {}
};

class GVNotificationCompanionConnection : public std::enable_shared_from_this<GVNotificationCompanionConnection> {
  public:
    using Maker = std::function<std::shared_ptr<GVNotificationCompanionConnection>(
        std::weak_ptr<GVCompanionConnectionDelegate>)>;

    // A new connection for notification UI, from the process's maker.
    static std::shared_ptr<GVNotificationCompanionConnection> notificationUIConnectionWithDelegate(
        std::weak_ptr<GVCompanionConnectionDelegate> delegate);
    // Replaces the maker; an empty one restores the default (over IPC).
    static void setConnectionMaker(Maker maker);

    virtual ~GVNotificationCompanionConnection() = default;

    // completion runs on the main queue once the connection is established.
    virtual void connectToAppBundleIDEnableImageCacheCompletion(const std::string &bundleID, bool imageCache,
                                                                std::function<void()> completion) = 0;
    // Answered once per connection, on the main queue: whether the extension
    // runs as a process on the wrist, and its process identifier.
    virtual void useRemoteInterface(std::function<void(bool local, int32_t pid)> completion) = 0;
    // Empty once the connection can no longer be used.
    virtual std::string clientIdentifier() const = 0;
    virtual std::string serverIdentifier() const = 0;
    virtual bool isExtensionDebugging() const { return false; }
    virtual bool isLocal() const { return false; }

    virtual void notificationActivated() {}
    virtual void notificationWillDeactivate() {}
    virtual void invalidate() {}
    virtual void interfaceControllerActivate(const std::string &) {}
    virtual void interfaceControllerDidAppear(const std::string &) {}
    virtual void interfaceControllerWillDisappear(const std::string &) {}
    virtual void interfaceControllerDeactivate(const std::string &) {}
    virtual void interfaceControllerRelease(const std::string &) {}
    virtual void createCompanionController(const std::string & /*controllerID*/, const std::string & /*className*/,
                                           const Value & /*properties*/, const Value & /*info*/) {}
    virtual void sendActionWithValue(const std::string & /*controllerID*/, const std::string & /*action*/,
                                     const Value & /*value*/) {}
    virtual void setValueForKey(const std::string & /*controllerID*/, const Value & /*value*/,
                                const std::string & /*key*/) {}
    virtual void setPropertiesForInterfaceObjectNamed(const std::string & /*controllerID*/,
                                                      const Value & /*properties*/, const std::string & /*name*/) {}
    virtual void interfaceDidScrollToTop(const std::string &) {}
    virtual void interfaceOffsetDidScrollToTop(const std::string &) {}
    virtual void interfaceOffsetDidScrollToBottom(const std::string &) {}
    virtual void additionalNotification(const std::string & /*controllerID*/, const Value & /*archived*/) {}
    // Answered on the delegate's text-suggestions operation.
    virtual void fetchTextSuggestionsForRemoteNotification(const std::string & /*controllerID*/,
                                                           const std::string & /*actionID*/,
                                                           const Value & /*notification*/) {}
    virtual void fetchTextSuggestionsForLocalNotification(const std::string & /*controllerID*/,
                                                          const std::string & /*actionID*/,
                                                          const Value & /*notification*/) {}
    virtual void sendLogMessage(const std::string &) {}
};

// The default maker's connections (companion_ipc.cpp).
std::shared_ptr<GVNotificationCompanionConnection> makeIpcCompanionConnection(
    std::weak_ptr<GVCompanionConnectionDelegate> delegate);
// Hands an extension's message (companion_wire.h) to the delegate; false,
// with nothing called, when it is malformed or unknown.
bool deliverCompanionMessage(GVCompanionConnectionDelegate &delegate, GVNotificationCompanionConnection *connection,
                             const Value &message);

// The runtime's logger for an app: its output goes over the current
// connection's log channel.
class GVCompanionLogger {
  public:
    static GVCompanionLogger &sharedLogger();
    void setConnection(const std::shared_ptr<GVNotificationCompanionConnection> &connection);
    std::shared_ptr<GVNotificationCompanionConnection> connection() const;

  private:
    mutable std::mutex mutex_;
    std::weak_ptr<GVNotificationCompanionConnection> connection_;
};

// The runtime's launch-time metric of notification looks: seconds from
// activation to appearance, and whether the extension ran on the wrist.
struct GVNotificationLaunchTime {
    double seconds = 0;
    bool local = false;
};
void reportNotificationLaunchTime(double seconds, bool local);
// The reports of this process, oldest first (at most the last 64).
std::vector<GVNotificationLaunchTime> notificationLaunchTimes();

}  // namespace platform::appruntime
