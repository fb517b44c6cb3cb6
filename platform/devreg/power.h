#pragma once
// System power through the device registry: sleep and wake messages with
// acknowledgement, power assertions, and reboot requests (recorded by the
// registry, never carried out). server/power_manager.h tells the order of
// a sleep and a wake.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/devreg/devreg.h"

namespace platform::devreg {

// Registers for the system's power messages (kIOMessageCanSystemSleep,
// kIOMessageSystemWillSleep, kIOMessageSystemWillNotSleep,
// kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn); the callback
// runs on *thePortRef, a port made for it, once the caller gives that port
// a queue or run loop; until then messages wait. The answer is the root power
// connection (0 on failure), to pass to IOAllowPowerChange and to close
// with IOServiceClose. *notifier ends the registration with
// IODeregisterForSystemPower.
io_connect_t IORegisterForSystemPower(IONotificationPortRef *thePortRef, IOServiceInterestCallback callback,
                                      io_object_t *notifier);
IOReturn IODeregisterForSystemPower(io_object_t *notifier);
// The answer to a can-sleep or will-sleep message: its argument back.
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
IOReturn IOCancelPowerChange(io_connect_t kernelPort, intptr_t notificationID);

// Makes this process's wake-aware timers (platform/dispatch/persistent_timer.h)
// follow the system's sleep while it lives: asleep from
// kIOMessageSystemWillSleep to kIOMessageSystemHasPoweredOn (or a cancelled
// sleep), and a waking timer due in sleep asks the registry for the wake
// (control::requestWake: the process holds kControlEntitlement). One per
// process; null when the registry cannot be reached.
class TimerSleepFollower {
  public:
    static std::unique_ptr<TimerSleepFollower> create();
    ~TimerSleepFollower();
    TimerSleepFollower(const TimerSleepFollower &) = delete;
    TimerSleepFollower &operator=(const TimerSleepFollower &) = delete;

    struct State;
    explicit TimerSleepFollower(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

using IOPMAssertionID = uint32_t;
using IOPMAssertionLevel = uint32_t;

inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOn = 255;

// The three that keep the system from idle sleep, and two for the display.
inline constexpr const char *kIOPMAssertionTypeNoIdleSleep = "NoIdleSleepAssertion";
inline constexpr const char *kIOPMAssertionTypePreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr const char *kIOPMAssertionTypePreventSystemSleep = "PreventSystemSleep";
inline constexpr const char *kIOPMAssertionTypeNoDisplaySleep = "NoDisplaySleepAssertion";
inline constexpr const char *kIOPMAssertionTypePreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

// What happens when an assertion's time-out passes: it turns off (stays
// listed, no longer prevents sleep), is released, or is only logged.
inline constexpr const char *kIOPMAssertionTimeoutActionTurnOff = "TimeoutActionTurnOff";
inline constexpr const char *kIOPMAssertionTimeoutActionRelease = "TimeoutActionRelease";
inline constexpr const char *kIOPMAssertionTimeoutActionLog = "TimeoutActionLog";

// Assertions belong to the process: they end when it does.
IOReturn IOPMAssertionCreateWithName(std::string_view assertionType, IOPMAssertionLevel level,
                                     std::string_view assertionName, IOPMAssertionID *assertionID);
// timeout 0 means none; empty texts are left out.
IOReturn IOPMAssertionCreateWithDescription(std::string_view assertionType, std::string_view name,
                                            std::string_view details, std::string_view humanReadableReason,
                                            std::string_view localizationBundlePath, double timeout,
                                            std::string_view timeoutAction, IOPMAssertionID *assertionID);
IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID);

// Reboot requests: 0 when recorded, else -1 with errno (EPERM without
// kRebootEntitlement, EIO when the registry cannot be reached).
inline constexpr uint64_t kReboot3StopUserspace = uint64_t{1} << 62;  // stop user space, do not restart
inline constexpr uint64_t kReboot3FullRestart = uint64_t{1} << 63;
int reboot3(uint64_t flags);
int reboot(int howto);

}  // namespace platform::devreg
