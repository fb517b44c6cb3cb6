/*
 * Drives PowerManager through its requests and plays the processes that answer it. A sleep first
 * looks at the assertions, then asks registered processes whether the system can sleep, then tells
 * them it will, and replies only when the second round ends. Rounds end by answers, by a process
 * going away or by a timer the test fires, so no test waits in real time. Assertions and reboot
 * requests are checked through the same handle() call, with the caller's entitlements deciding who
 * may do what.
 */
#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/devreg/power.h"
#include "platform/devreg/server/power_manager.h"
#include "platform/devreg/tests/fake_outbox.h"
#include "tests/support/test_support.h"

namespace {

using namespace devreg_test;
namespace p = platform::devreg::protocol;

// Gives each test a fresh root, registry and manager. The 30 s time-out is only a delay handed to
// the outbox: a round times out when a test calls fireTimers(). Peer 4 is the controller, with the
// control entitlement; callers made without entitlements stand for ordinary processes.
class PowerTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root;
    FakeOutbox outbox;
    Registry registry{outbox};
    PowerManager power{registry, outbox, std::chrono::milliseconds(30000)};
    Caller controller = makeCaller(4, {kControlEntitlement});

    void SetUp() override { power.attach(); }

    // For requests answered before handle() returns: the callback writes to a local, so it must
    // not be called later. An unanswered request yields a value without a status, which statusOf()
    // turns into 0x7FFFFFFF, so a check for success fails. Requests that may wait go through
    // sleepLater().
    Value run(const Caller &caller, Value::Dictionary request) {
        std::optional<Value> reply;
        // Copied out before the request is moved into the call below.
        std::string op = request[p::kOp].stringValue();
        ReplyFn fn = [&reply](Value r) { reply = std::move(r); };
        EXPECT_TRUE(power.handle(caller, op, Value(std::move(request)), fn));
        return reply ? *reply : Value(Value::Dictionary{{"unanswered", Value(true)}});
    }
    // Starts a sleep; the reply lands in *out when it comes.
    void sleepLater(std::shared_ptr<std::optional<Value>> out, bool force = false) {
        // The callback shares ownership of the result, because the reply may come long after this
        // function has returned, from a later answer or timer.
        ReplyFn fn = [out](Value r) { *out = std::move(r); };
        power.handle(controller, p::kOpSleep, Value(Value::Dictionary{{p::kForce, Value(force)}}), fn);
    }
    // Reads the state from the registry, as a client would, rather than from the manager. Empty
    // when the entry or its property is missing.
    std::string systemState() {
        auto ids = registry.matching(Value(Value::Dictionary{{"IOProviderClass", Value(kOvrinPowerManagerClass)}}));
        if (ids.empty()) return {};
        const auto *props = registry.properties(ids[0]);
        auto it = props->find("SystemPowerState");
        return it == props->end() ? std::string() : it->second.stringValue();
    }
    // Returns the root port, which the peer has to give with each answer.
    uint64_t registerPower(PeerId peer, uint64_t token) {
        Value r = run(makeCaller(peer), {{p::kOp, Value(p::kOpRegisterPower)}, {p::kToken, Value(token)}});
        EXPECT_EQ(statusOf(r), kIOReturnSuccess);
        return r.get(p::kRootPort)->uintValue();
    }
    // The last power message sent to the peer: (message, argument).
    std::pair<uint32_t, uint64_t> lastMessage(PeerId peer) {
        auto events = outbox.eventsFor(peer, p::kEventPower);
        if (events.empty()) return {0, 0};
        return {static_cast<uint32_t>(events.back().get(p::kMessage)->uintValue()), events.back().get(p::kArgument)->uintValue()};
    }
    // Answers the newest power message, quoting its argument to say which one is meant. Called
    // again after a round has moved on, it answers the next round: the same call serves for
    // can-sleep first and will-sleep later.
    void allow(PeerId peer, uint64_t rootPort) {
        auto [message, argument] = lastMessage(peer);
        EXPECT_EQ(statusOf(run(makeCaller(peer), {{p::kOp, Value(p::kOpAllowPowerChange)}, {p::kRootPort, Value(rootPort)},
                                                   {p::kArgument, Value(argument)}})),
                  kIOReturnSuccess);
    }
};

TEST_F(PowerTest, SleepWaitsForEveryAcknowledgementThenTheSystemSleeps) {
    uint64_t a = registerPower(1, 10), b = registerPower(2, 20);
    auto reply = std::make_shared<std::optional<Value>>();
    sleepLater(reply);
    EXPECT_EQ(lastMessage(1).first, kIOMessageCanSystemSleep);
    allow(1, a);
    // One answer of two is not enough: no reply, and the accessory daemons have heard nothing yet.
    EXPECT_FALSE(*reply);
    EXPECT_TRUE(outbox.distributed.empty());
    allow(2, b);
    // Both may sleep: the will-sleep round, announced to the accessory daemons too.
    EXPECT_EQ(lastMessage(1).first, kIOMessageSystemWillSleep);
    EXPECT_EQ(outbox.distributed, std::vector<std::string>{kWillSleepNotification});
    // The second round is answered in the other order, so that completion cannot depend on who
    // answers last.
    allow(2, b);
    EXPECT_FALSE(*reply);
    allow(1, a);
    ASSERT_TRUE(*reply);
    EXPECT_EQ(statusOf(**reply), kIOReturnSuccess);
    // Two processes answered two rounds each, yet the list holds 2, not 4.
    EXPECT_EQ((*reply)->get(p::kAcknowledged)->size(), 2u);
    EXPECT_EQ((*reply)->get(p::kTimedOut)->size(), 0u);
    EXPECT_EQ(systemState(), "Asleep");

    // Waking tells everyone, records the wake for the clock and announces it.
    uint64_t before = platform::clock::machAbsoluteTime();
    EXPECT_EQ(statusOf(run(controller, {{p::kOp, Value(p::kOpWake)}})), kIOReturnSuccess);
    auto events = outbox.eventsFor(1, p::kEventPower);
    // Guards the size() - 2 below, which would wrap round on a shorter list.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].get(p::kMessage)->uintValue(), kIOMessageSystemWillPowerOn);
    EXPECT_EQ(events.back().get(p::kMessage)->uintValue(), kIOMessageSystemHasPoweredOn);
    EXPECT_EQ(outbox.distributed.back(), kDidWakeNotification);
    EXPECT_EQ(systemState(), "Awake");
    uint64_t wake = 0;
    size_t size = sizeof(wake);
    ASSERT_EQ(platform::clock::sysctlbyname("kern.wake_abs_time", &wake, &size, nullptr, 0), 0);
    EXPECT_GE(wake, before);
}

TEST_F(PowerTest, SleepProceedsAfterTheTimeOutAndNamesWhoDidNotAnswer) {
    uint64_t a = registerPower(1, 10);
    registerPower(2, 20);  // never answers
    auto reply = std::make_shared<std::optional<Value>>();
    sleepLater(reply);
    allow(1, a);
    EXPECT_FALSE(*reply);
    // Only the can-sleep timer fires here. The will-sleep timer is set while it runs, so it waits
    // for the next fireTimers().
    outbox.fireTimers();  // the can-sleep round times out
    EXPECT_EQ(lastMessage(1).first, kIOMessageSystemWillSleep);
    allow(1, a);
    outbox.fireTimers();  // and the will-sleep round
    ASSERT_TRUE(*reply);
    EXPECT_EQ(statusOf(**reply), kIOReturnSuccess);
    // Process IDs are 1000 + peer. Peer 2 missed both rounds and is named twice; peer 1 answered
    // both and is named once.
    EXPECT_EQ(*(*reply)->get(p::kTimedOut), Value(Value::Array{Value(1002), Value(1002)}));
    EXPECT_EQ(*(*reply)->get(p::kAcknowledged), Value(Value::Array{Value(1001)}));
    // A stale answer after the time-out changes nothing.
    allow(2, 2);
    EXPECT_EQ(systemState(), "Asleep");
}

TEST_F(PowerTest, ACancelKeepsTheSystemAwakeUnlessForcedAndAGoneProcessIsNotWaitedFor) {
    uint64_t a = registerPower(1, 10);
    uint64_t b = registerPower(2, 20);
    auto reply = std::make_shared<std::optional<Value>>();
    sleepLater(reply);
    auto [message, argument] = lastMessage(1);
    run(makeCaller(1), {{p::kOp, Value(p::kOpCancelPowerChange)}, {p::kRootPort, Value(a)}, {p::kArgument, Value(argument)}});
    // Peer 2 agrees, but one cancel is enough to abort. Having agreed, it must then be told that
    // the sleep is off.
    allow(2, b);
    ASSERT_TRUE(*reply);
    EXPECT_EQ(statusOf(**reply), kIOReturnAborted);
    EXPECT_EQ(*(*reply)->get(p::kCancelledBy), Value(Value::Array{Value(1001)}));
    EXPECT_EQ(lastMessage(2).first, kIOMessageSystemWillNotSleep);
    EXPECT_EQ(systemState(), "Awake");

    // Forced, a cancel does not hold it; a process that goes away is passed over.
    auto forced = std::make_shared<std::optional<Value>>();
    sleepLater(forced, true);
    // Read again because this is a new sleep with a new message to answer.
    argument = lastMessage(1).second;
    run(makeCaller(1), {{p::kOp, Value(p::kOpCancelPowerChange)}, {p::kRootPort, Value(a)}, {p::kArgument, Value(argument)}});
    // Peer 1's cancel counts as its answer under force, and peer 2 no longer has to give one, so
    // the first round ends here.
    power.peerGone(2);
    EXPECT_EQ(lastMessage(1).first, kIOMessageSystemWillSleep);
    // A second request while one runs is refused.
    auto busy = std::make_shared<std::optional<Value>>();
    sleepLater(busy);
    // Refused at once, and the sleep under way goes on undisturbed to its own reply.
    EXPECT_EQ(statusOf(**busy), kIOReturnBusy);
    // Peer 2 is gone, so this single answer completes the will-sleep round.
    allow(1, a);
    ASSERT_TRUE(*forced);
    EXPECT_EQ(statusOf(**forced), kIOReturnSuccess);
}

// A released assertion, or one whose process ended, leaves no time-out
// waiting: a client making and dropping them in a loop grows nothing.
TEST_F(PowerTest, AnAssertionGoneBeforeItsTimeOutLeavesNoTimerWaiting) {
    Caller holder = makeCaller(1);
    // Creates an assertion that lasts a day (86400 s), so a timer left behind would still be in
    // the outbox when counted. Returns 0 if no ID came back.
    auto make = [&] {
        Value made = run(holder, {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value(kIOPMAssertionTypeNoIdleSleep)},
                                  {p::kName, Value("loop")}, {p::kTimeout, Value(86400.0)}});
        EXPECT_EQ(statusOf(made), kIOReturnSuccess);
        const Value *id = made.get(p::kAssertion);
        return id ? id->uintValue() : 0;
    };
    const size_t before = outbox.timers.size();
    // make() runs while the release request is being built, so each pass creates one assertion and
    // then releases that same one.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(statusOf(run(holder, {{p::kOp, Value(p::kOpAssertionRelease)}, {p::kAssertion, Value(make())}})),
                  kIOReturnSuccess);
    EXPECT_EQ(outbox.timers.size(), before);
    make();
    make();
    // Shows that a live assertion does hold a timer; without this, the equal count above would
    // prove nothing.
    EXPECT_EQ(outbox.timers.size(), before + 2);
    power.peerGone(1);
    EXPECT_EQ(outbox.timers.size(), before);
}

TEST_F(PowerTest, AssertionsPreventIdleSleepUntilReleasedTimedOutOrTheirProcessEnds) {
    Caller holder = makeCaller(1);
    // Holds the system awake for 65 s and is then to be turned off rather than released, so it
    // stays in the list afterwards.
    Value made = run(holder, {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value(kIOPMAssertionTypePreventUserIdleSystemSleep)},
                              {p::kName, Value("com.ovrin.ovrinelements.disableSystemSleep.bgtacho")},
                              {p::kDetails, Value("disable system sleep during ferrox escalation")},
                              {p::kTimeout, Value(65.0)}, {p::kTimeoutAction, Value(kIOPMAssertionTimeoutActionTurnOff)}});
    ASSERT_EQ(statusOf(made), kIOReturnSuccess);
    uint64_t id = made.get(p::kAssertion)->uintValue();
    // Has no time-out, so it is still on when the later sleep succeeds: a display assertion alone
    // does not stop the system.
    Value display = run(holder, {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value(kIOPMAssertionTypeNoDisplaySleep)},
                                 {p::kName, Value("screen")}});
    ASSERT_EQ(statusOf(display), kIOReturnSuccess);

    // Asked by a third process without entitlements: the list is open to others and shows every
    // holder's assertions.
    Value listed = run(makeCaller(3), {{p::kOp, Value(p::kOpAssertions)}});
    ASSERT_EQ(listed.get(p::kAssertions)->size(), 2u);
    const Value &first = *listed.get(p::kAssertions)->at(0);
    EXPECT_EQ(first.get("AssertName")->stringValue(), "com.ovrin.ovrinelements.disableSystemSleep.bgtacho");
    EXPECT_EQ(first.get("AssertPID")->intValue(), 1001);
    EXPECT_EQ(first.get("AssertLevel")->intValue(), kIOPMAssertionLevelOn);

    auto refused = std::make_shared<std::optional<Value>>();
    // No process is registered for power messages in this test, so each sleep is answered at once,
    // whether refused or carried out.
    sleepLater(refused);
    EXPECT_EQ(statusOf(**refused), kIOReturnNotPermitted);
    EXPECT_EQ((*refused)->get(p::kPrevented)->size(), 1u);  // the display one does not hold the system

    // The 65 s time-out turns it off: listed, but no longer in the way.
    outbox.fireTimers();
    listed = run(makeCaller(3), {{p::kOp, Value(p::kOpAssertions)}});
    EXPECT_EQ(listed.get(p::kAssertions)->at(0)->get("AssertLevel")->intValue(), kIOPMAssertionLevelOff);
    EXPECT_TRUE(listed.get(p::kAssertions)->at(0)->get("TimedOut")->boolValue());
    auto slept = std::make_shared<std::optional<Value>>();
    sleepLater(slept);
    EXPECT_EQ(statusOf(**slept), kIOReturnSuccess);
    run(controller, {{p::kOp, Value(p::kOpWake)}});

    // Only the holder may release it; a process that ends releases its own.
    EXPECT_EQ(statusOf(run(makeCaller(2), {{p::kOp, Value(p::kOpAssertionRelease)}, {p::kAssertion, Value(id)}})), kIOReturnNotFound);
    EXPECT_EQ(statusOf(run(holder, {{p::kOp, Value(p::kOpAssertionRelease)}, {p::kAssertion, Value(id)}})), kIOReturnSuccess);
    // The display assertion was never released, so it is this call that empties the list.
    power.peerGone(1);
    EXPECT_EQ(run(makeCaller(3), {{p::kOp, Value(p::kOpAssertions)}}).get(p::kAssertions)->size(), 0u);

    // Each request has one fault: an unknown type, no name, level 7, a negative time-out, an
    // unknown time-out action.
    const Value::Dictionary bad[] = {
        {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value("KeepEverythingOn")}, {p::kName, Value("x")}},
        {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value(kIOPMAssertionTypeNoIdleSleep)}},
        {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value(kIOPMAssertionTypeNoIdleSleep)}, {p::kName, Value("x")}, {p::kLevel, Value(7)}},
        {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value(kIOPMAssertionTypeNoIdleSleep)}, {p::kName, Value("x")}, {p::kTimeout, Value(-1)}},
        {{p::kOp, Value(p::kOpAssertionCreate)}, {p::kType, Value(kIOPMAssertionTypeNoIdleSleep)}, {p::kName, Value("x")},
         {p::kTimeoutAction, Value("Explode")}},
    };
    for (const auto &r : bad) EXPECT_EQ(statusOf(run(holder, r)), kIOReturnBadArgument) << Value(r).description();
}

// Two entitlements are in play: one to ask for a reboot, another to read the list of requests.
// Peer 2 has neither and is refused both times.
TEST_F(PowerTest, RebootRequestsAreRecordedForEntitledCallersOnly) {
    Caller wiper = makeCaller(1, {kRebootEntitlement});
    EXPECT_EQ(statusOf(run(makeCaller(2), {{p::kOp, Value(p::kOpReboot)}, {p::kFlags, Value(kReboot3FullRestart)}})),
              kIOReturnNotPrivileged);
    EXPECT_EQ(statusOf(run(wiper, {{p::kOp, Value(p::kOpReboot)}, {p::kFlags, Value(kReboot3StopUserspace)}})), kIOReturnSuccess);
    EXPECT_EQ(statusOf(run(wiper, {{p::kOp, Value(p::kOpReboot)}, {p::kFlags, Value(kReboot3FullRestart)}})), kIOReturnSuccess);
    EXPECT_EQ(statusOf(run(makeCaller(2), {{p::kOp, Value(p::kOpReboots)}})), kIOReturnNotPrivileged);
    Value listed = run(controller, {{p::kOp, Value(p::kOpReboots)}});
    // Three requests were made but the refused one leaves no record. The two others are listed in
    // the order they came.
    ASSERT_EQ(listed.get(p::kRequests)->size(), 2u);
    EXPECT_EQ(listed.get(p::kRequests)->at(0)->get("flags")->uintValue(), kReboot3StopUserspace);
    // The path comes from the caller, not from the request, which carried only an operation and
    // flags.
    EXPECT_EQ(listed.get(p::kRequests)->at(1)->get("executable")->stringValue(), "/test/peer1");

    // Kept for the next start.
    FakeOutbox otherOutbox;
    Registry otherRegistry{otherOutbox};
    // A second manager with its own outbox and registry, under the same temporary root. It shares
    // no objects with the first, so the two requests it lists must have been stored.
    PowerManager again{otherRegistry, otherOutbox, std::chrono::milliseconds(1000)};
    again.attach();
    std::optional<Value> reply;
    ReplyFn fn = [&reply](Value r) { reply = std::move(r); };
    again.handle(controller, p::kOpReboots, Value(Value::Dictionary{}), fn);
    EXPECT_EQ(reply->get(p::kRequests)->size(), 2u);
}

}  // namespace
