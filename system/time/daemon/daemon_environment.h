#pragma once
// What the daemon core asks of the platform besides the clock: system-wide
// notifications, power assertions, user notices and the one-shot background
// activity that wakes it. The platform's by default; tests and fuzzing
// give their own.

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/queue.h"
#include <optional>
#include <string>

namespace sys {

struct TMDaemonEnvironment {
    // Posts a system-wide notification with no user information.
    std::function<void(const std::string &name)> postSystemNotification;
    // A power assertion's id, or empty when it cannot be taken.
    std::function<std::optional<uint32_t>(const std::string &type, const std::string &name, double timeout,
                                          const std::string &timeoutAction)>
        takePowerAssertion;
    std::function<void(uint32_t id)> releasePowerAssertion;
    std::function<void(const std::string &title, const std::string &message)> displayNotice;
    // Runs handler once, after delay seconds (it may run up to grace later),
    // even when the daemon has exited meanwhile: the scheduler starts it
    // again. The handler learns whether the activity ran (true) or failed.
    std::function<void(const std::string &identifier, int64_t delay, int64_t grace,
                       std::function<void(bool run, uint64_t state)> handler)>
        scheduleActivity;
    std::function<void(const std::string &identifier)> unregisterActivity;
    // Runs handler on queue at the next post of the system-wide name, once.
    std::function<void(const std::string &name, std::shared_ptr<platform::dispatch::Queue> queue,
                       std::function<void()> handler)>
        observeSystemNotificationOnce;
    // Ends the process (a reset to first launch).
    std::function<void(int status)> exitProcess;
    // Reachability of a host as flags (0x2 reachable, 0x4 a connection must
    // be set up first); empty when it cannot be told.
    std::function<std::optional<uint32_t>(const std::string &host)> reachabilityFlags;
    // Calls handler on queue with the flags at every change, until stopped
    // with the token; empty when it cannot watch.
    std::function<std::optional<uint64_t>(const std::string &host, std::shared_ptr<platform::dispatch::Queue> queue,
                                          std::function<void(uint32_t flags)> handler)>
        watchReachability;
    std::function<void(uint64_t token)> stopWatchingReachability;
    // One NTP fetch over every address of the server (TMFetchNtpTime when
    // unset): host, port, service port, attempts, slot wait, time-out
    // seconds and microseconds, and the per-address handler.
    std::function<void(const std::string &host, const std::string &port, bool useServicePort, int32_t attempts,
                       double slotWait, long timeoutSeconds, long timeoutMicroseconds,
                       std::function<bool(int32_t result, uint64_t mach, struct timeval tv, double delay,
                                          double dispersion, bool more, const std::string &address,
                                          const std::string &port, int32_t attempts)>
                           handler)>
        fetchNtpTime;
    // The host's UUID, 16 bytes.
    std::function<std::vector<uint8_t>()> hostUUID;

    // Over the platform's services; activities relaunch the daemon through
    // the launch event given.
    static TMDaemonEnvironment platformEnvironment(const std::string &activityLaunchEvent);
    // Nothing reaches the platform: notices are logged, assertions granted.
    static TMDaemonEnvironment quietEnvironment();
};

}  // namespace sys
