#pragma once
// Alternate system apps: an app the display shows in place of the system
// shell (an unlock screen before the shell is up, a progress monitor). The
// shell service starts the app's executable, as the app registry names it,
// and tells the app's owner how it went; the owner may start it again after
// it ended, and ends it with terminate(). An app runs as long as the
// owner's connection; when that goes, the shell ends it.
//
// Protocol (requests to "com.ovrin.corvel-shelld", kAlternateAppEntitlement):
//   "alternateAppActivate"  {"bundleID"} → {"result", "reason"?, "pid"?}
//                           (a launch that fails is told by its reply)
//   "alternateAppTerminate" {"bundleID"} → {"result"}
// and, to the owner's connection, one event per change:
//   {"alternateAppEvent": "didLaunch" | "didExit" | "didTerminate",
//    "bundleID", "pid"?, "status"?, "signal"?}

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"

namespace platform::shell {

inline constexpr const char *kAlternateAppEntitlement = "com.ovrin.corvel-shelld.alternate-app";
inline constexpr const char *kAlternateAppErrorDomain = "com.ovrin.platform.shell.alternate-app";

class AlternateSystemApp : public std::enable_shared_from_this<AlternateSystemApp> {
  public:
    struct Delegate {
        std::function<void()> didLaunch;
        std::function<void(int status)> didExitWithStatus;
        std::function<void(int signal)> didTerminateWithSignal;
        std::function<void(const Error &error)> didFailToLaunch;
    };

    static std::shared_ptr<AlternateSystemApp> createForBundleIdentifier(std::string bundleID);
    ~AlternateSystemApp();

    const std::string &bundleIdentifier() const { return bundleID_; }
    // Callbacks run on queue (a serial queue of the app's when null).
    void setDelegate(Delegate delegate, std::shared_ptr<dispatch::Queue> queue = nullptr);
    // Launches the app, or launches it again; the delegate hears how it went.
    void activate();
    // Ends the app; the delegate is not told of that end.
    void terminate();

    struct Private {};
    AlternateSystemApp(Private, std::string bundleID);

  private:
    void deliver(const Value &event);
    const std::string bundleID_;
    std::mutex mutex_;
    Delegate delegate_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::Connection> connection_;
    bool terminated_ = false;
};

}  // namespace platform::shell
