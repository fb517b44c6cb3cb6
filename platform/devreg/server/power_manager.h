#pragma once
// System power in corvel-devregd: sleep and wake announced to every process
// registered for system power, with acknowledgements and a time-out; named
// power assertions; and reboot requests, which are recorded and never
// carried out.
//
// Sleep (the control tool's "sleep"), unless forced, is refused while an
// assertion that prevents idle sleep is on. Then:
//   1. kIOMessageCanSystemSleep to every registration; each allows or
//      cancels (IOAllowPowerChange / IOCancelPowerChange). One cancel, unless
//      forced, sends kIOMessageSystemWillNotSleep and the system stays awake.
//   2. The distributed notification "com.ovrin.power.willSleep", then
//      kIOMessageSystemWillSleep; each acknowledges with IOAllowPowerChange.
//   3. Asleep.
// A registration that does not answer within the time-out is passed over
// and named in the reply; so is one whose process goes away.
// Wake: the wake time is recorded for the clock, kIOMessageSystemWillPowerOn,
// then kIOMessageSystemHasPoweredOn and "com.ovrin.power.didWake".

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/devreg/server/registry.h"

namespace platform::devreg::server {

inline constexpr const char *kWillSleepNotification = "com.ovrin.power.willSleep";
inline constexpr const char *kDidWakeNotification = "com.ovrin.power.didWake";
inline constexpr const char *kRebootRequestsFile = "/var/db/devreg/reboot-requests.plist";
inline constexpr size_t kMaxRebootRequestsKept = 32;

class PowerManager {
  public:
    PowerManager(Registry &registry, Outbox &outbox, std::chrono::milliseconds acknowledgementTimeout);
    uint64_t attach();

    // True when the op is power's; reply then runs once.
    bool handle(const Caller &caller, const std::string &op, const Value &request, ReplyFn &reply);
    void peerGone(PeerId peer);

  private:
    struct Registration {
        PeerId peer = 0;
        uint64_t token = 0;
        pid_t pid = -1;
    };
    struct Assertion {
        uint32_t id = 0;
        PeerId peer = 0;
        Value::Dictionary info;
        bool on = true;
        std::function<void()> cancelTimeout;  // its time-out's timer, while one waits
    };
    enum class Phase { CanSleep, WillSleep };
    struct Transition {
        uint64_t generation = 0;
        Phase phase = Phase::CanSleep;
        uint64_t argument = 0;
        bool force = false;
        std::chrono::milliseconds timeout{0};
        std::set<uint64_t> waiting;  // root ports
        std::vector<pid_t> acknowledged, timedOut, cancelledBy;
        ReplyFn reply;
    };

    void startSleep(const Caller &caller, const Value &request, ReplyFn reply);
    void wake(ReplyFn reply);
    void broadcast(uint32_t message, uint64_t argument);
    void startPhase(Phase phase);
    void answered(uint64_t rootPort, bool allow);
    void maybeAdvance();
    void timedOut(uint64_t generation, Phase phase);
    void setState(const char *state);
    bool preventsSleep(const Assertion &a) const;
    Value assertionList() const;
    void record(const Caller &caller, uint64_t flags);

    Registry &registry_;
    Outbox &outbox_;
    const std::chrono::milliseconds acknowledgementTimeout_;
    uint64_t entry_ = 0;
    bool asleep_ = false;
    std::map<uint64_t, Registration> registrations_;  // root port → registration
    uint64_t nextRootPort_ = 1;
    uint64_t nextArgument_ = 1;
    uint64_t generation_ = 0;
    std::optional<Transition> transition_;
    std::map<uint32_t, Assertion> assertions_;
    uint32_t nextAssertion_ = 1;
    std::deque<Value> reboots_;
};

}  // namespace platform::devreg::server
