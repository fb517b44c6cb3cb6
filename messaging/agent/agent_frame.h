#pragma once
// The process frame of the messaging agents (relaykeyholder, avchatbroker,
// relayfetchagent): the entry, the signal table, the start checks and the
// application-state watch they share.
//
// Signals 3, 15, 1, 30, 31 and 13 are caught (their default action is off)
// and handled on the main queue:
//   1, 3, 15  "IMAVDaemonShutdownNotification" is posted in the process, then
//             the agent's shutdown()
//   30        the agent's logState()
//   31        the messaging log settings are read again
//   13        from then on signal 2 is caught too, and only logged
// Any other caught signal is logged as unhandled.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/log/log.h"

namespace messaging {

inline constexpr const char *IMAVDaemonShutdownNotification = "IMAVDaemonShutdownNotification";

// What the frame asks of an agent object.
class IMAgent {
  public:
    virtual ~IMAgent() = default;
    virtual void shutdown() = 0;
    virtual void logState() {}
    virtual void _pidSuspended(pid_t pid) = 0;
};

struct IMAgentFrameOptions {
    platform::log::Handle log{"com.ovrin.Messaging", "Agent"};
    // Prefixed to the frame's warnings ("[WARN] " in the audio/video agent).
    std::string warningPrefix;
    // The line an exception escaping the main run loop is logged with ("%@").
    std::string exceptionFormat = "Agent exception caught on main thread: %@";
    // Registers the do-nothing handler of the notification matching stream.
    bool registerMatchingStream = false;
};

// Catches the agent signals, once per process (later calls only replace the
// handler). Each caught signal reaches handler on the main queue.
void IMAgentInstallSignalHandling(std::function<void(int signal)> handler);

// What the frame does with one signal (the table above).
void IMAgentHandleSignal(int signal, IMAgent &agent, const IMAgentFrameOptions &options);

// The entry: signal handling, the matching stream, the agent (made by
// sharedInstance on the main thread; none means the system is shutting
// down: 0), then the main run loop until the process ends.
int IMAgentMain(const IMAgentFrameOptions &options, const std::function<std::shared_ptr<IMAgent>()> &sharedInstance);

// The start check of an agent object: true (with the warning logged, the
// format given its "%@" the class name where it has one) when the system is
// shutting down and no agent should be made.
bool IMAgentSystemIsShuttingDown(const platform::log::Handle &log, const std::string &warningFormat,
                                 const std::string &className);

// The application-state watch: every change is logged ("Application state
// changed: %@"); a process reported suspended (state 2) is logged and handed
// to onSuspended on the main queue. The result keeps the watch running.
std::shared_ptr<void> IMAgentWatchApplicationStates(const platform::log::Handle &log,
                                                    std::function<void(pid_t pid)> onSuspended);

}  // namespace messaging
