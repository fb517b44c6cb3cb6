#pragma once
// clocksyncd's process: the source rules and time-source plug-ins it loads
// at start, the IPC service "com.ovrin.clocksyncd.nbx" with its
// authorisation rule, and the system power messages it follows.
//
// A client is admitted when it holds the entitlement "com.ovrin.clocksyncd"
// (a boolean true), or, while the setting AuthorizeRootClients is on (the
// default), when it runs as root. "TMIsAutomaticTimeEnabled" and
// "TMIsAutomaticTimeZoneEnabled" are open to every client. A refused
// request is logged and dropped: no reply.

#include <memory>
#include <string>

#include "platform/devreg/power.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/value/value.h"
#include "system/time/daemon/daemon_core.h"

namespace sys {

inline constexpr const char *kTMServiceName = "com.ovrin.clocksyncd.nbx";
inline constexpr const char *kTMEntitlement = "com.ovrin.clocksyncd";
inline constexpr const char *kTMBuildVersion = "220.5";

// A rules file as a dictionary; a missing or unreadable one is logged and
// empty.
platform::Value TMLoadRules(const std::string &path);
// A rules file's contents as a dictionary, or empty when they are none.
std::optional<platform::Value> TMParseRules(std::span<const uint8_t> bytes);
// Adds the rules every plug-in bundle under the folder brings ("SystemTimeRules"
// and "TimeZoneRules"), in the order of the walk (a later key replaces an
// earlier one).
void TMMergePluginRules(const std::string &timeSources, platform::Value &systemRules, platform::Value &timeZoneRules);
// Loads each plug-in bundle under the folder (and code from nowhere else),
// makes its principal class and hands it to the core. The number made.
size_t TMLoadPlugins(const std::string &timeSources, const std::shared_ptr<TMMonotonicClock> &clock,
                     const std::shared_ptr<TMDaemonCore> &core);

// Whether the client on the connection may give this command.
bool TMClientIsAuthorized(const platform::ipc::Connection &connection, const std::string &command,
                          const TMPreferences &preferences);

// Serves the time commands of clients on the core's queue.
class TMDaemonServer : public std::enable_shared_from_this<TMDaemonServer> {
  public:
    static std::shared_ptr<TMDaemonServer> create(std::shared_ptr<TMDaemonCore> core, platform::Error *error = nullptr);
    // Starts serving (after the plug-ins are loaded).
    void resume();
    void cancel();
    // Called when the listener goes for good (the daemon exits).
    std::function<void()> onListenerInvalid;

    TMDaemonServer(std::shared_ptr<TMDaemonCore> core, std::shared_ptr<platform::launch::ServiceListener> listener);

  private:
    void handleListenerEvent(const platform::ipc::ListenerEvent &event);
    void handleMessage(const std::shared_ptr<platform::ipc::Connection> &connection, const platform::Value &message);

    std::shared_ptr<TMDaemonCore> core_;
    std::shared_ptr<platform::launch::ServiceListener> listener_;
};

// The system power messages: a wake runs "TMSystemWillWake", sleep is
// allowed at once.
class TMPowerMonitor {
  public:
    // Null when the registration fails (then nothing is acknowledged).
    static std::unique_ptr<TMPowerMonitor> create(std::shared_ptr<TMDaemonCore> core);
    ~TMPowerMonitor();

    TMPowerMonitor() = default;

  private:
    std::shared_ptr<TMDaemonCore> core_;
    platform::devreg::IONotificationPortRef port_;
    platform::devreg::io_connect_t rootPort_ = 0;
    platform::devreg::io_object_t notifier_ = 0;
};

}  // namespace sys
