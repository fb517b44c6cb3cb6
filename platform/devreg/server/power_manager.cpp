/*
 * Answers power requests from client processes: registrations for sleep and wake messages,
 * assertions, reboot requests and the control operations. handle sorts them and tells whether the
 * op was one of its own. A sleep request becomes a Transition, which keeps the requester's reply
 * while startPhase sends a message and fills the waiting set. Answers, time-outs, deregistrations
 * and lost peers shrink that set, and maybeAdvance goes on when it is empty. attach has to run
 * first, as the state is shown as a property of the entry it adds.
 */
#include "platform/devreg/server/power_manager.h"

#include <algorithm>

#include "platform/clock/clock.h"
#include "platform/devreg/power.h"
#include "platform/devreg/protocol.h"
#include "platform/devreg/server/builtin_devices.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::devreg::server {

namespace p = protocol;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "power");
    return h;
}

constexpr size_t kMaxRegistrationsPerPeer = 64;
constexpr size_t kMaxAssertionsPerPeer = 64;
constexpr size_t kMaxAssertionText = 1024;
constexpr double kMaxTimeoutSeconds = 86400;

// A missing key and a value of the wrong kind both come back empty. Where value_or follows, as for
// the assertion level, such a value counts as left out.
std::optional<uint64_t> uintArg(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->asUInt() : std::nullopt;
}

Value pidList(const std::vector<pid_t> &pids) {
    Value::Array a;
    for (pid_t pid : pids) a.emplace_back(static_cast<int64_t>(pid));
    return Value(std::move(a));
}

}  // namespace

PowerManager::PowerManager(Registry &registry, Outbox &outbox, std::chrono::milliseconds acknowledgementTimeout)
    : registry_(registry), outbox_(outbox), acknowledgementTimeout_(acknowledgementTimeout) {}

// The entry goes under the root (parent 0) and belongs to the daemon (owner 0) with no device, so
// a client's attempt to set its properties is refused. A missing or unreadable file leaves the
// list of reboots empty.
uint64_t PowerManager::attach() {
    EntrySpec spec;
    spec.className = kOvrinPowerManagerClass;
    spec.name = kOvrinPowerManagerClass;
    spec.properties = {{"SystemPowerState", Value("Awake")}};
    entry_ = registry_.addEntry(std::move(spec), 0, nullptr);
    if (auto kept = plist::readFile(paths::resolve(kRebootRequestsFile)); kept && kept->asArray()) {
        for (const auto &r : *kept->asArray())
            if (r.isDictionary() && reboots_.size() < kMaxRebootRequestsKept) reboots_.push_back(r);
    }
    return entry_;
}

void PowerManager::setState(const char *state) { registry_.updateProperties(entry_, {{"SystemPowerState", Value(state)}}, {}); }

// Assertions against display sleep are accepted by handle but do not count here, and neither does
// one that is off, be it from the start or through its time-out.
bool PowerManager::preventsSleep(const Assertion &a) const {
    if (!a.on) return false;
    auto it = a.info.find("AssertType");
    if (it == a.info.end()) return false;
    const std::string &type = it->second.stringValue();
    return type == kIOPMAssertionTypeNoIdleSleep || type == kIOPMAssertionTypePreventUserIdleSystemSleep ||
           type == kIOPMAssertionTypePreventSystemSleep;
}

Value PowerManager::assertionList() const {
    Value::Array list;
    for (const auto &[id, a] : assertions_) {
        Value::Dictionary info = a.info;
        // The level is worked out from on in a copy of info and not stored, so an assertion turned
        // off by its time-out is listed as off without another update.
        info["AssertLevel"] = Value(a.on ? int64_t{kIOPMAssertionLevelOn} : int64_t{kIOPMAssertionLevelOff});
        list.emplace_back(std::move(info));
    }
    return Value(std::move(list));
}

// Sends one event for each registration, not for each process: a peer registered twice gets two,
// told apart by token and root port. The argument comes back with the answer and ties it to this
// message.
void PowerManager::broadcast(uint32_t message, uint64_t argument) {
    for (const auto &[rootPort, r] : registrations_)
        outbox_.sendEvent(r.peer, Value(Value::Dictionary{{p::kEvent, Value(p::kEventPower)},
                                                          {p::kToken, Value(r.token)},
                                                          {p::kRootPort, Value(rootPort)},
                                                          {p::kMessage, Value(message)},
                                                          {p::kArgument, Value(argument)}}));
}

void PowerManager::record(const Caller &caller, uint64_t flags) {
    Value::Dictionary request{{"flags", Value(flags)},
                              {"pid", Value(static_cast<int64_t>(caller.pid))},
                              {"executable", Value(caller.executable)},
                              {"date", Value(Value::Date::fromUnixTime(clock::absoluteTime() +
                                                                        clock::kReferenceDateUnixSeconds))}};
    // The newest goes to the back and the oldest leaves at the front: with 32 kept, the 33rd
    // pushes out the first. The whole list is then written again, not just the new item.
    reboots_.push_back(Value(std::move(request)));
    while (reboots_.size() > kMaxRebootRequestsKept) reboots_.pop_front();
    stateFolder();
    Value::Array kept(reboots_.begin(), reboots_.end());
    Error error;
    if (!plist::writeFileAtomically(paths::resolve(kRebootRequestsFile), Value(std::move(kept)), plist::Format::Binary,
                                    &error, 0600))
        logger().error("cannot keep the reboot request: %@", error);
    logger().notice("reboot requested by %s (pid %d, flags 0x%llx): recorded, not carried out", caller.executable,
                    static_cast<int>(caller.pid), static_cast<unsigned long long>(flags));
}

// done returns nothing, so "return done(status), true" uses the comma operator to send the reply
// and still tell the caller that the op was handled.
bool PowerManager::handle(const Caller &caller, const std::string &op, const Value &request, ReplyFn &reply) {
    auto done = [&](IOReturn status) { reply(statusReply(status)); };
    if (op == p::kOpRegisterPower) {
        auto token = uintArg(request, p::kToken);
        if (!token) return done(kIOReturnBadArgument), true;
        size_t held = std::count_if(registrations_.begin(), registrations_.end(),
                                    [&](const auto &r) { return r.second.peer == caller.peer; });
        if (held >= kMaxRegistrationsPerPeer) return done(kIOReturnNoResources), true;
        // Root ports count up from 1 and are not used again in this run, so a late answer for a
        // deregistered port cannot reach a newer registration.
        uint64_t rootPort = nextRootPort_++;
        registrations_[rootPort] = Registration{caller.peer, *token, caller.pid};
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kRootPort, Value(rootPort));
        reply(std::move(r));
        return true;
    }
    if (op == p::kOpDeregisterPower || op == p::kOpAllowPowerChange || op == p::kOpCancelPowerChange) {
        auto rootPort = uintArg(request, p::kRootPort);
        auto it = rootPort ? registrations_.find(*rootPort) : registrations_.end();
        if (it == registrations_.end() || it->second.peer != caller.peer) return done(kIOReturnBadArgument), true;
        if (op == p::kOpDeregisterPower) {
            registrations_.erase(it);
            // A registration that leaves during a sleep no longer has to answer. maybeAdvance must
            // run after the erase, as it may broadcast the next message at once, which would
            // otherwise still go to this registration.
            if (transition_ && transition_->waiting.erase(*rootPort)) maybeAdvance();
            return done(kIOReturnSuccess), true;
        }
        auto argument = uintArg(request, p::kArgument);
        // An answer to a message no longer waited for changes nothing.
        if (transition_ && argument && *argument == transition_->argument)
            answered(*rootPort, op == p::kOpAllowPowerChange);
        return done(kIOReturnSuccess), true;
    }
    if (op == p::kOpAssertionCreate) {
        const Value *type = request.get(p::kType);
        const Value *name = request.get(p::kName);
        auto level = uintArg(request, p::kLevel).value_or(kIOPMAssertionLevelOn);
        const std::string *typeText = type ? type->asString() : nullptr;
        const std::string *nameText = name ? name->asString() : nullptr;
        bool knownType = typeText && (*typeText == kIOPMAssertionTypeNoIdleSleep ||
                                      *typeText == kIOPMAssertionTypePreventUserIdleSystemSleep ||
                                      *typeText == kIOPMAssertionTypePreventSystemSleep ||
                                      *typeText == kIOPMAssertionTypeNoDisplaySleep ||
                                      *typeText == kIOPMAssertionTypePreventUserIdleDisplaySleep);
        if (!knownType || !nameText || nameText->empty() || nameText->size() > kMaxNameLength ||
            (level != kIOPMAssertionLevelOn && level != kIOPMAssertionLevelOff))
            return done(kIOReturnBadArgument), true;
        Value::Dictionary info{{"AssertType", Value(*typeText)},
                               {"AssertName", Value(*nameText)},
                               {"AssertPID", Value(static_cast<int64_t>(caller.pid))},
                               {"Process", Value(caller.executable)}};
        for (const char *key : {p::kDetails, p::kReason}) {
            const Value *v = request.get(key);
            if (!v) continue;
            if (!v->asString() || v->asString()->size() > kMaxAssertionText) return done(kIOReturnBadArgument), true;
            info[key == p::kDetails ? "Details" : "HumanReadableReason"] = *v;
        }
        double timeout = 0;
        if (const Value *t = request.get(p::kTimeout)) {
            auto seconds = t->asReal();
            // Written as !(x >= 0) so that NaN, for which the comparison is false, is refused
            // along with negative numbers. Zero passes and means no time-out: no timer starts and
            // info gets no time-out keys.
            if (!seconds || !(*seconds >= 0) || *seconds > kMaxTimeoutSeconds) return done(kIOReturnBadArgument), true;
            timeout = *seconds;
        }
        std::string action = kIOPMAssertionTimeoutActionTurnOff;
        if (const Value *a = request.get(p::kTimeoutAction)) {
            const std::string *text = a->asString();
            if (!text || (*text != kIOPMAssertionTimeoutActionTurnOff && *text != kIOPMAssertionTimeoutActionRelease &&
                          *text != kIOPMAssertionTimeoutActionLog))
                return done(kIOReturnBadArgument), true;
            action = *text;
        }
        size_t held = std::count_if(assertions_.begin(), assertions_.end(),
                                    [&](const auto &a) { return a.second.peer == caller.peer; });
        if (held >= kMaxAssertionsPerPeer) return done(kIOReturnNoResources), true;
        uint32_t id = nextAssertion_++;
        if (timeout > 0) {
            info["TimeoutSeconds"] = Value(timeout);
            info["TimeoutAction"] = Value(action);
        }
        info["AssertionId"] = Value(static_cast<uint64_t>(id));
        assertions_[id] = Assertion{id, caller.peer, std::move(info), level == kIOPMAssertionLevelOn, nullptr};
        if (timeout > 0) {
            // Looks the assertion up by id when the timer runs, since the map may have changed by
            // then. Release removes it, turn-off keeps it listed but off, and the log action
            // leaves it on with just the message.
            auto timedOut = [this, id, action] {
                auto it = assertions_.find(id);
                if (it == assertions_.end()) return;
                it->second.cancelTimeout = nullptr;
                logger().notice("power assertion %u (%s) timed out", id, it->second.info["AssertName"].stringValue());
                if (action == kIOPMAssertionTimeoutActionRelease) {
                    assertions_.erase(it);
                } else if (action == kIOPMAssertionTimeoutActionTurnOff) {
                    it->second.on = false;
                    it->second.info["TimedOut"] = Value(true);
                }
            };
            // Cancelled with the assertion: a released one leaves no timer waiting.
            assertions_[id].cancelTimeout = outbox_.after(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout)),
                std::move(timedOut));
        }
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kAssertion, Value(static_cast<uint64_t>(id)));
        reply(std::move(r));
        return true;
    }
    if (op == p::kOpAssertionRelease) {
        auto id = uintArg(request, p::kAssertion);
        // The range is checked before the cast: 0x100000001 would otherwise be cut to 1 and could
        // release a different assertion.
        auto it = id && *id <= UINT32_MAX ? assertions_.find(static_cast<uint32_t>(*id)) : assertions_.end();
        if (it == assertions_.end() || it->second.peer != caller.peer) return done(kIOReturnNotFound), true;
        if (it->second.cancelTimeout) it->second.cancelTimeout();
        assertions_.erase(it);
        return done(kIOReturnSuccess), true;
    }
    if (op == p::kOpAssertions) {
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kAssertions, assertionList());
        reply(std::move(r));
        return true;
    }
    if (op == p::kOpReboot) {
        if (!caller.entitled(kRebootEntitlement)) {
            logger().error("%s (pid %d) may not ask for a reboot: it lacks %s", caller.executable,
                           static_cast<int>(caller.pid), kRebootEntitlement);
            return done(kIOReturnNotPrivileged), true;
        }
        auto flags = uintArg(request, p::kFlags);
        if (!flags) return done(kIOReturnBadArgument), true;
        record(caller, *flags);
        return done(kIOReturnSuccess), true;
    }
    if (op == p::kOpSleep || op == p::kOpWake || op == p::kOpReboots) {
        if (!caller.entitled(kControlEntitlement)) return done(kIOReturnNotPrivileged), true;
        if (op == p::kOpSleep) startSleep(caller, request, std::move(reply));
        else if (op == p::kOpWake) wake(std::move(reply));
        else {
            Value r = statusReply(kIOReturnSuccess);
            r.set(p::kRequests, Value(Value::Array(reboots_.begin(), reboots_.end())));
            reply(std::move(r));
        }
        return true;
    }
    return false;
}

// One sleep can be under way at a time. An accepted request gets no reply here: the reply waits in
// the Transition until maybeAdvance completes or cancels the sleep.
void PowerManager::startSleep(const Caller &, const Value &request, ReplyFn reply) {
    if (transition_) return reply(statusReply(kIOReturnBusy));
    if (asleep_) return reply(statusReply(kIOReturnSuccess));
    bool force = request.get(p::kForce) && request.get(p::kForce)->boolValue();
    std::chrono::milliseconds timeout = acknowledgementTimeout_;
    if (const Value *t = request.get(p::kTimeout)) {
        auto seconds = t->asReal();
        // NaN and zero fail the > 0 test and are refused. The product below is cut to whole
        // milliseconds: 1.5 seconds become 1500 ms, 0.0015 seconds 1 ms.
        if (!seconds || !(*seconds > 0) || *seconds > 300) return reply(statusReply(kIOReturnBadArgument));
        timeout = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
    }
    if (!force) {
        Value::Array prevented;
        for (const auto &[id, a] : assertions_)
            if (preventsSleep(a)) prevented.emplace_back(a.info);
        if (!prevented.empty()) {
            logger().notice("sleep refused: %zu power assertions prevent it", prevented.size());
            Value r = statusReply(kIOReturnNotPermitted);
            r.set(p::kPrevented, Value(std::move(prevented)));
            return reply(std::move(r));
        }
    }
    transition_ = Transition{};
    // Phase timers are not cancelled when a phase ends early, so timedOut compares this number to
    // tell a leftover timer of an earlier sleep from a current one.
    transition_->generation = ++generation_;
    transition_->force = force;
    transition_->timeout = timeout;
    transition_->reply = std::move(reply);
    logger().notice("system sleep requested%s", force ? " (forced)" : "");
    startPhase(Phase::CanSleep);
}

// The waiting set is a snapshot: a process that registers after it was taken is not waited for in
// this phase, but is in the next.
void PowerManager::startPhase(Phase phase) {
    Transition &t = *transition_;
    t.phase = phase;
    // A new argument for each phase keeps a late answer to the first message from passing as an
    // answer to the second: if the first phase sent 7, the second sends 8, and an answer with 7 is
    // ignored.
    t.argument = nextArgument_++;
    t.waiting.clear();
    for (const auto &[rootPort, r] : registrations_) t.waiting.insert(rootPort);
    if (phase == Phase::WillSleep) outbox_.postDistributedNotification(kWillSleepNotification);
    broadcast(phase == Phase::CanSleep ? kIOMessageCanSystemSleep : kIOMessageSystemWillSleep, t.argument);
    uint64_t generation = t.generation;
    outbox_.after(t.timeout, [this, generation, phase] { timedOut(generation, phase); });
    // With no registrations the set is empty from the start, and both phases run through within
    // this call. The transition may be gone when it returns, so t must not be used after it.
    maybeAdvance();
}

void PowerManager::answered(uint64_t rootPort, bool allow) {
    Transition &t = *transition_;
    if (!t.waiting.erase(rootPort)) return;
    pid_t pid = registrations_.count(rootPort) ? registrations_[rootPort].pid : -1;
    // A cancel in the second phase counts as an acknowledgement, since sleep can no longer be
    // stopped there. An allow in the first phase is not recorded.
    if (!allow && t.phase == Phase::CanSleep) t.cancelledBy.push_back(pid);
    else if (t.phase == Phase::WillSleep) t.acknowledged.push_back(pid);
    maybeAdvance();
}

// Runs from a timer whose phase may be over already, so generation and phase must both fit.
// Silence does not stop the sleep: those still waited for are listed and the phase ends without
// them.
void PowerManager::timedOut(uint64_t generation, Phase phase) {
    if (!transition_ || transition_->generation != generation || transition_->phase != phase) return;
    for (uint64_t rootPort : transition_->waiting) {
        pid_t pid = registrations_.count(rootPort) ? registrations_[rootPort].pid : -1;
        // The list is kept across both phases, so a registration silent in both has its pid in the
        // reply twice.
        transition_->timedOut.push_back(pid);
        logger().notice("pid %d did not answer the power message in time", static_cast<int>(pid));
    }
    transition_->waiting.clear();
    maybeAdvance();
}

// Called after whatever may have emptied the waiting set, and does nothing while an answer is
// missing. A cancel therefore takes effect when the last answer or the time-out has come, not at
// once.
void PowerManager::maybeAdvance() {
    if (!transition_ || !transition_->waiting.empty()) return;
    Transition &t = *transition_;
    if (t.phase == Phase::CanSleep) {
        if (!t.cancelledBy.empty() && !t.force) {
            broadcast(kIOMessageSystemWillNotSleep, t.argument);
            logger().notice("sleep cancelled by %zu processes", t.cancelledBy.size());
            Value r = statusReply(kIOReturnAborted);
            r.set(p::kCancelledBy, pidList(t.cancelledBy));
            r.set(p::kTimedOut, pidList(t.timedOut));
            // The reply is taken out and the transition cleared before the reply runs, so a new
            // sleep asked for from within it would not be told busy. t refers into the transition
            // and is invalid after the reset.
            ReplyFn reply = std::move(t.reply);
            transition_.reset();
            return reply(std::move(r));
        }
        return startPhase(Phase::WillSleep);
    }
    asleep_ = true;
    setState("Asleep");
    logger().notice("system asleep");
    Value r = statusReply(kIOReturnSuccess);
    r.set(p::kAcknowledged, pidList(t.acknowledged));
    r.set(p::kTimedOut, pidList(t.timedOut));
    ReplyFn reply = std::move(t.reply);
    transition_.reset();
    reply(std::move(r));
}

// Unlike sleep, this waits for no answers: with no transition in place, an answer to either
// message changes nothing. Waking a system that is already awake succeeds without sending a
// message.
void PowerManager::wake(ReplyFn reply) {
    if (transition_) return reply(statusReply(kIOReturnBusy));
    if (!asleep_) return reply(statusReply(kIOReturnSuccess));
    clock::recordWake();
    uint64_t argument = nextArgument_++;
    broadcast(kIOMessageSystemWillPowerOn, argument);
    // The first message goes out while the entry still says Asleep, the second after it says
    // Awake.
    asleep_ = false;
    setState("Awake");
    broadcast(kIOMessageSystemHasPoweredOn, argument);
    outbox_.postDistributedNotification(kDidWakeNotification);
    logger().notice("system awake");
    reply(statusReply(kIOReturnSuccess));
}

void PowerManager::peerGone(PeerId peer) {
    for (auto it = assertions_.begin(); it != assertions_.end();) {
        if (it->second.peer != peer) {
            ++it;
            continue;
        }
        if (it->second.cancelTimeout) it->second.cancelTimeout();
        it = assertions_.erase(it);
    }
    std::vector<uint64_t> gone;
    for (const auto &[rootPort, r] : registrations_)
        if (r.peer == peer) gone.push_back(rootPort);
    bool changed = false;
    for (uint64_t rootPort : gone) {
        registrations_.erase(rootPort);
        if (transition_) changed |= transition_->waiting.erase(rootPort) > 0;
    }
    // Called once, after the peer's registrations are all gone: maybeAdvance may broadcast at
    // once, and an earlier call could send the next message to the peer that left.
    if (changed) maybeAdvance();
}

}  // namespace platform::devreg::server
