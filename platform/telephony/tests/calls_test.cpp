/*
 * Tests the calls at three levels: a CallService driven directly, the command-line tool run as a
 * child process, and call centres fed by a service in this process or by the daemon under its
 * launcher. Requests are dictionaries built by op(); results are checked in replies, in snapshots
 * and in the order of the notification names posted. The in-process service is a setting shared by
 * the whole process, so the tests that install one take it away at their end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/call_service.h"
#include "platform/telephony/notification_center.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::telephony;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;

// Operation is set last, so it wins over an entry of that name in the other fields.
Value op(const char *name, Value::Dictionary more = {}) {
    Value v(std::move(more));
    v.set("Operation", name);
    return v;
}

Value handle(const char *number) { return TUHandle{TUHandle::kPhoneNumber, number}.toValue(); }

// The first flag is the client right, the second the control right. Each peer holds just one, so a
// Ring or Log refused to kClient shows that the client right does not cover control.
constexpr CallPeerRights kClient{true, false};
constexpr CallPeerRights kControl{false, true};

// Takes one call from ringing through connected and pulled to ended, checking the service's state
// along the way and, for the ring and the connect, the exact names posted.
TEST(CallServiceTest, TheToolPlaysACallAndClientsEndOrPullIt) {
    CallService service;
    std::vector<std::string> posted;
    Value rung = service.handle(op("Ring", {{"Handle", handle("+15550100")}, {"Name", Value("Ada")},
                                            {"SupportsRelay", Value(true)}}),
                                kControl, &posted);
    ASSERT_TRUE(rung.get("Call")) << rung.description();
    auto call = TUCall::fromValue(*rung.get("Call"));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status(), kTUCallStatusRinging);
    EXPECT_TRUE(call->isOnDefaultPairedDevice());
    EXPECT_EQ(posted, std::vector<std::string>{TUCallCenterCallStatusChangedNotification});
    const Value id(call->uniqueProxyIdentifier());

    // Cleared so that the next check sees the names of the Connect alone.
    posted.clear();
    service.handle(op("Connect", {{"ID", id}}), kControl, &posted);
    EXPECT_EQ(posted, (std::vector<std::string>{TUCallCenterCallStatusChangedNotification,
                                                TUCallCenterCallConnectedNotification}));
    // The call decoded from the Ring reply does not follow the service, so each later state is
    // decoded from a new snapshot.
    auto connected = TUCall::fromValue((*service.snapshot().get("Calls")->asArray())[0]);
    EXPECT_EQ(connected->status(), kTUCallStatusActive);
    EXPECT_TRUE(connected->dateConnected());

    posted.clear();
    // The reply counts the calls moved, here 1. The same call then shows as hosted on this device
    // and no longer on the paired one.
    EXPECT_EQ(service.handle(op("Pull"), kClient, &posted).get("Pulled")->intValue(), 1);
    auto pulled = TUCall::fromValue((*service.snapshot().get("Calls")->asArray())[0]);
    EXPECT_FALSE(pulled->isOnDefaultPairedDevice());
    EXPECT_TRUE(pulled->isHostedOnCurrentDevice());

    // A client's disconnect is recorded; the call shows ended once, then goes.
    posted.clear();
    service.handle(op("Disconnect", {{"ID", id}, {"Reason", Value(2)}, {"Source", Value("test")}}), kClient, &posted);
    auto ended = TUCall::fromValue((*service.snapshot().get("Calls")->asArray())[0]);
    EXPECT_EQ(ended->status(), kTUCallStatusDisconnected);
    // An ended call stays in the snapshot until reapEnded takes it out, so this must come after
    // the check of its status. The log read next still holds the disconnect and the pull, though
    // the call itself is gone.
    EXPECT_TRUE(service.reapEnded(&posted));
    EXPECT_TRUE(service.snapshot().get("Calls")->asArray()->empty());
    Value log = service.handle(op("Log"), kControl, &posted);
    ASSERT_EQ(log.get("Disconnects")->asArray()->size(), 1u);
    EXPECT_EQ((*log.get("Disconnects")->asArray())[0].get("Reason")->intValue(), 2);
    EXPECT_EQ(log.get("Pulls")->intValue(), 1);
}

TEST(CallServiceTest, RightsAndMalformedRequests) {
    struct Case {
        Value request;
        CallPeerRights rights;
        const char *error;
    };
    // The text cases use bytes that are not valid UTF-8. The literal "5\xff" "5" is split because
    // a hex escape takes in every hex digit after it: written as one, the last 5 would become part
    // of the escape.
    const Case cases[] = {
        {op("Calls"), {false, false}, "NotEntitled"},
        {op("Ring", {{"Handle", handle("1")}}), kClient, "NotEntitled"},
        {op("Log"), kClient, "NotEntitled"},
        {op("Explode"), kControl, "BadRequest"},
        {Value("Calls"), kControl, "BadRequest"},
        {op("Ring"), kControl, "BadRequest"},
        {op("Ring", {{"Handle", handle("1")}, {"Service", Value("video")}}), kControl, "BadRequest"},
        {op("Connect", {{"ID", Value("call-99")}}), kControl, "NoSuchCall"},
        {op("Connect", {{"ID", Value(7)}}), kControl, "BadRequest"},
        {op("Dial", {{"Request", Value::dictionary()}}), kClient, "BadRequest"},
        {op("End", {{"ID", Value("call-1")}, {"DisconnectedReason", Value(-1)}}), kControl, "BadRequest"},
        // Numbers and names that are not text.
        {op("Ring", {{"Handle", handle("5\xff" "5")}}), kControl, "BadRequest"},
        {op("Place", {{"Handle", handle("1")}, {"Name", Value("B\xc3")}}), kControl, "BadRequest"},
        {op("Set", {{"ID", Value("call-1")}, {"Name", Value("\xff")}}), kControl, "BadRequest"},
        {op("Dial", {{"Request", Value(Value::Dictionary{{"Handle", handle("\xc0\xaf")}})}}), kClient, "BadRequest"},
        // An outgoing call goes to a number.
        {op("Place", {{"Handle", handle("")}}), kControl, "BadRequest"},
        {op("Place", {{"Handle", handle("")}, {"Name", Value("Ada")}}), kControl, "BadRequest"},
    };
    CallService service;
    std::vector<std::string> posted;
    // This call becomes call-1. The End and Set cases name it, so their BadRequest must come from
    // the bad reason or name and not from a missing call.
    service.handle(op("Ring", {{"Handle", handle("1")}}), kControl, &posted);
    // The Ring above posts a change of its own; without this the check after the loop that nothing
    // was posted could fail for the wrong reason.
    posted.clear();
    for (const Case &c : cases) {
        Value reply = service.handle(c.request, c.rights, &posted);
        // Stops the test here if there is no error, because the next line reads through the
        // pointer.
        ASSERT_TRUE(reply.get("Error")) << c.request.description();
        EXPECT_EQ(reply.get("Error")->stringValue(), c.error) << c.request.description();
    }
    EXPECT_TRUE(posted.empty());
    // The list is bounded.
    for (size_t i = 1; i < kMaxCalls; ++i) service.handle(op("Ring", {{"Handle", handle("2")}}), kControl, &posted);
    // One call was held before the loop, which starts at 1 and so adds kMaxCalls - 1 more. The
    // list is then exactly full, and this Ring is the first one over.
    EXPECT_EQ(service.handle(op("Ring", {{"Handle", handle("3")}}), kControl, &posted).get("Error")->stringValue(),
              "TooManyCalls");
}

TEST(CallServiceTest, TheCallsAskedSinceAChangeComeWithTheChangesAfterIt) {
    CallService service;
    std::vector<std::string> posted;
    // The four steps from here make generations 1 to 4: the Ring, the Connect, the End, and the
    // removal of the ended call by reapEnded.
    service.handle(op("Ring", {{"Handle", handle("+15550100")}}), kControl, &posted);
    service.handle(op("Connect", {{"ID", Value("call-1")}}), kControl, &posted);
    service.handle(op("End", {{"ID", Value("call-1")}}), kControl, &posted);
    ASSERT_TRUE(service.reapEnded(&posted));
    const Value instance = *service.snapshot().get("Instance");
    // Boils a reply down to pairs of generation and posted names, and checks on the way that each
    // change carries this service's instance. A reply without Changes gives an empty list.
    auto generationsAndNames = [&](Value request) {
        Value reply = service.handle(request, kClient, &posted);
        std::vector<std::pair<uint64_t, std::vector<std::string>>> out;
        if (!reply.get("Changes")) return out;
        for (const Value &change : *reply.get("Changes")->asArray()) {
            std::vector<std::string> names;
            for (const Value &n : *change.get("Notifications")->asArray()) names.push_back(n.stringValue());
            EXPECT_EQ(*change.get("Instance"), instance);
            out.emplace_back(change.get("Generation")->uintValue(), names);
        }
        return out;
    };
    const std::string status = TUCallCenterCallStatusChangedNotification;
    using Changes = std::vector<std::pair<uint64_t, std::vector<std::string>>>;
    // Since 1 leaves out the Ring. Generation 2 is the Connect with its two names, 3 the End and 4
    // the removal. With a foreign instance, Since 3 must bring all four changes; going by the
    // number alone would bring just one.
    EXPECT_EQ(generationsAndNames(op("Calls", {{"Since", Value(1)}, {"Instance", instance}})),
              (Changes{{2, {status, TUCallCenterCallConnectedNotification}}, {3, {status}}, {4, {status}}}));
    // Another start's generation asks for every change kept.
    EXPECT_EQ(generationsAndNames(op("Calls", {{"Since", Value(3)}, {"Instance", Value("other")}})).size(), 4u);
    // Without Since the reply has no list of changes, which the helper turns into an empty one.
    EXPECT_TRUE(generationsAndNames(op("Calls")).empty());
}

TEST(CallServiceTest, CallDescriptionsKeepNamesAndNumbersPrivate) {
    auto call = TUCall::fromValue(Value(Value::Dictionary{{"ID", Value("c")}, {"Status", Value(4)},
                                                           {"Handle", handle("+15550100")}, {"Name", Value("Ada")}}));
    ASSERT_TRUE(call);
    // The debug switch belongs to the whole process, so its value is saved here and put back at
    // the end for the tests that follow.
    const bool debug = log::debugEnabled();
    log::setDebugEnabled(false);
    EXPECT_EQ(call->description().find("Ada"), std::string::npos);
    // Searches for the number without its +1, so that a description showing just the local part is
    // caught too.
    EXPECT_EQ(call->description().find("5550100"), std::string::npos);
    log::setDebugEnabled(true);
    EXPECT_NE(call->description().find("Ada"), std::string::npos);
    log::setDebugEnabled(debug);
}

// The tool's routines for the cellular helpers are read whole before it
// connects: a number its 32-bit word cannot hold, a negative one, or a
// byte that is not two hex digits is bad use, never cut to another routine
// or word and sent.
TEST(TelephonyToolTest, ARoutineItCannotWriteAsTypedIsBadUseBeforeAnyConnection) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/tool.out";
    // 4294967296 is 2^32, one more than a 32-bit word holds, while 4294967295+1 has two parts that
    // fit and a sum that does not. The row of nines is too big even for 64 bits. From the fifth
    // case on the routine is good and the word after it is bad: too large, negative, not hex, or
    // with an odd number of digits.
    for (const char *call : {"4294967296+5781569/36", "99999999999999999999/36", "-1/36", "4294967295+1/36",
                             "5781569/36,32=4294967296", "5781569/36,32=-1", "5781569/36,32=x:zz",
                             "5781569/36,32=x:123"}) {
        SCOPED_TRACE(call);
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TELEPHONYCTL_PATH, {"com.example.no-helper", call});
        auto rc = p.wait(20s);
        ASSERT_TRUE(rc && WIFEXITED(*rc));
        // Status 2 is bad use; a connection that fails gives 1, as the last part of this test
        // shows.
        EXPECT_EQ(WEXITSTATUS(*rc), 2);
        const std::string text = corvel::testing::readFile(out);
        EXPECT_EQ(text.find("connect failed"), std::string::npos) << text;
        EXPECT_NE(text.find("usage: corvel-telephonyctl"), std::string::npos) << text;
    }
    // A routine it can write goes on to the connection, which is not there.
    auto p = ChildProcess::startWithOutputIn(out, CORVEL_TELEPHONYCTL_PATH,
                                             {"com.example.no-helper", "4294967294+1/36,32=4294967295,32=x:0aFF"});
    // These are values at the edge that still fit: 4294967294+1 is 4294967295, the largest 32-bit
    // number, and 0aFF is two whole bytes in mixed case.
    auto rc = p.wait(20s);
    ASSERT_TRUE(rc && WIFEXITED(*rc));
    EXPECT_EQ(WEXITSTATUS(*rc), 1);
    EXPECT_NE(corvel::testing::readFile(out).find("connect failed"), std::string::npos);
}

// A call's end reason is a number 0 to 1000 as typed: an empty word is
// none, not reason 0, and the service is not asked.
TEST(TelephonyToolTest, AnEndReasonThatIsNoNumberIsBadUse) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/tool.out";
    // 1001 and -1 lie just outside the range at either end. No service is started here, so a
    // reason that got past the check would lead to a failed connection and not to status 2.
    for (const char *reason : {"", "x", "1001", "-1"}) {
        SCOPED_TRACE(reason);
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TELEPHONYCTL_PATH, {"end", "call-1", reason});
        auto rc = p.wait(20s);
        ASSERT_TRUE(rc && WIFEXITED(*rc));
        EXPECT_EQ(WEXITSTATUS(*rc), 2) << corvel::testing::readFile(out);
    }
}

// A call placed goes to a number: an empty one is bad use, told before the
// service is asked. A ringing call may come from a withheld number, so the
// tool asks (and, with no service here, fails to connect).
TEST(TelephonyToolTest, ACallPlacedToNoNumberIsBadUse) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/tool.out";
    // A name after the empty number does not stand in for it, and an option before it does not
    // hide it. The ring case has the same empty number but must get as far as the connection,
    // hence 1.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"place", ""}, 2},
        {{"place", "", "Ada"}, 2},
        {{"place", "--local", ""}, 2},
        {{"ring", ""}, 1},
    };
    for (const auto &[words, status] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TELEPHONYCTL_PATH, words);
        auto rc = p.wait(20s);
        ASSERT_TRUE(rc && WIFEXITED(*rc));
        EXPECT_EQ(WEXITSTATUS(*rc), status) << corvel::testing::readFile(out);
        if (status == 2) {
            EXPECT_NE(corvel::testing::readFile(out).find("usage: corvel-telephonyctl"), std::string::npos);
        }
    }
}

TEST(CallCenterTest, InProcessChangesReachTheCentreBeforeItsNotifications) {
    corvel::testing::TempRoot root;
    serveCallsInProcessForTesting(std::make_shared<CallService>());
    std::vector<size_t> seen;
    auto centre = TUCallCenter::initWithQueue(dispatch::Queue::main());
    std::atomic<bool> registered{false};
    centre->registerWithCompletionHandler([&] { registered = true; });
    // The centre works on the main queue, and this thread is the one that runs it. The loop
    // therefore turns the run loop between checks; just sleeping would leave work queued there
    // undone.
    ASSERT_TRUE(waitUntil([&] {
        dispatch::RunLoop::main().runFor(10ms);
        return registered.load();
    }, 10s));
    // Just the address matters: it is the key by which removeObservers finds the registrations
    // below. The value is never read.
    int owner;
    // Records how many calls the centre shows at the moment of each post. A centre updated after
    // its notifications would record 0 for the first ring instead of 1.
    NotificationCenter::defaultCenter().addObserver(
        std::string(TUCallCenterCallStatusChangedNotification),
        [&](const notify::Notification &) { seen.push_back(centre->callsOnDefaultPairedDevice().size()); }, &owner);
    Value rung = controlInProcessForTesting(op("Ring", {{"Handle", handle("+15550100")}}));
    ASSERT_TRUE(rung.get("Call"));
    // Checked without turning the run loop, so the post must have been delivered before the Ring
    // request returned.
    EXPECT_EQ(seen, std::vector<size_t>{1});
    auto call = centre->callsOnDefaultPairedDevice().at(0);
    // No reap is asked for here: the ended call is dropped in the course of this request, which
    // gives two entries, 1 while it still shows and 0 once it is gone.
    EXPECT_TRUE(centre->disconnectCallWithReasonFromSource(*call, 0, "test"));
    // Ended, then gone.
    EXPECT_EQ(seen, (std::vector<size_t>{1, 1, 0}));
    EXPECT_TRUE(centre->dial(TUDialRequest{{TUHandle::kPhoneNumber, "+15550101"}, kTUCallServiceTelephony, true}));
    Value log = controlInProcessForTesting(op("Log"));
    EXPECT_EQ(log.get("Dials")->asArray()->size(), 1u);
    // The handler refers to seen and centre, which are locals, so it is removed before they go out
    // of scope.
    NotificationCenter::defaultCenter().removeObservers(&owner);
    serveCallsInProcessForTesting(nullptr);
}

TEST(CallCenterTest, ARestartedServicesChangesAreNotTakenForOldOnes) {
    corvel::testing::TempRoot root;
    // With a test clock the time between the two connections is set by the test, so their dates
    // can be compared without waiting.
    auto clock = dispatch::TestClock::install();
    serveCallsInProcessForTesting(std::make_shared<CallService>());
    auto centre = TUCallCenter::initWithQueue(dispatch::Queue::main());
    int owner;
    std::vector<size_t> seen;
    NotificationCenter::defaultCenter().addObserver(
        std::string(TUCallCenterCallStatusChangedNotification),
        [&](const notify::Notification &) { seen.push_back(centre->callsOnDefaultPairedDevice().size()); }, &owner);
    // Before the restart the clients saw three changes, the last with two calls.
    controlInProcessForTesting(op("Ring", {{"Handle", handle("+15550100")}}));
    controlInProcessForTesting(op("Ring", {{"Handle", handle("+15550101")}}));
    controlInProcessForTesting(op("Connect", {{"ID", Value("call-1")}}));
    // Guards the [0] access that follows, and makes sure there are two old calls for the restart
    // to clear away.
    ASSERT_EQ(centre->callsOnDefaultPairedDevice().size(), 2u);
    const auto connectedBefore = centre->callsOnDefaultPairedDevice()[0]->dateConnected();
    ASSERT_TRUE(connectedBefore);
    seen.clear();

    // The restarted service counts from its first change again: its one
    // ringing call is what the clients show, and its names are posted.
    auto after = std::make_shared<CallService>();
    // The clients have seen generation 3, and the new service's Ring will be generation 1. By
    // number alone it would look old and be dropped, so the change of instance has to decide.
    restartInProcessServiceForTesting(after);
    controlInProcessForTesting(op("Ring", {{"Handle", handle("+15550102")}}));
    // One call and not three: the restart must clear both calls of the old service, not add to
    // them.
    ASSERT_EQ(centre->callsOnDefaultPairedDevice().size(), 1u);
    EXPECT_EQ(centre->callsOnDefaultPairedDevice()[0]->handle().value, "+15550102");
    EXPECT_EQ(seen, std::vector<size_t>{1});
    // Its call-1 is another call than the one of that ID before: connected
    // now, it counts from now, not from the old call's connection.
    clock->advance(std::chrono::seconds(100));
    controlInProcessForTesting(op("Connect", {{"ID", Value("call-1")}}));
    const auto connectedAfter = centre->callsOnDefaultPairedDevice().at(0)->dateConnected();
    ASSERT_TRUE(connectedAfter);
    // The old and the new call share the ID call-1. A client that matched calls by ID alone would
    // carry the old date over, and the two would be equal.
    EXPECT_NE(*connectedAfter, *connectedBefore);
    // A notice of an old change of the new service brings nothing back.
    Value stale = after->snapshot();
    stale.set("Generation", 1);
    stale.set("Calls", Value::array());
    applyCallsChange(stale);
    EXPECT_EQ(centre->callsOnDefaultPairedDevice().size(), 1u);
    NotificationCenter::defaultCenter().removeObservers(&owner);
    serveCallsInProcessForTesting(nullptr);
}

// ---- the daemon as a process ----

std::string self() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the length it returns. On
    // failure the path is empty.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Stops the launcher when the test ends, also after a failed assertion. If it was never started or
// has already exited there is nothing to signal; otherwise it gets SIGTERM and up to 30 seconds to
// finish.
struct Launcher {
    ChildProcess process;
    ~Launcher() {
        if (!process.running()) return;
        process.signal(SIGTERM);
        process.wait(30s);
    }
};

// corvel-telephonyd started by the launcher, and a registered centre of
// this process as its client.
class TelephonyDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Takes away any in-process service, so that this process's requests go to the daemon.
        serveCallsInProcessForTesting(nullptr);
        // Rights go by the path of the executable: the tool gets control and this test binary gets
        // client, so each test needs the tool to play calls and its own centre to follow them.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{CORVEL_TELEPHONYCTL_PATH, {{kControlEntitlement, Value(true)}}},
                   {self(), {{kClientEntitlement, Value(true)}}}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-telephonyd",
                                                              CORVEL_TELEPHONYD_LAUNCH_PLIST, CORVEL_TELEPHONYD_PATH));
        // Started after the policy and the launch description are written, so both are in place
        // when the launcher and the daemon come up.
        launcher.process = ChildProcess::start(CORVEL_LAUNCHD_PATH);
        // The service answers once the launcher is up.
        ASSERT_TRUE(waitUntil([&] { return tool({"calls"}).first == 0; }, 20s));
        // The process's observers follow the relay of this root, not one
        // an earlier test started: its next request moves them.
        ASSERT_TRUE(notify::DistributedCenter::defaultCenter().post("com.ovrin.telephony.test.started"));
        centre = TUCallCenter::initWithQueue(dispatch::Queue::main());
        std::atomic<bool> registered{false};
        centre->registerWithCompletionHandler([&] { registered = true; });
        ASSERT_TRUE(pump([&] { return registered.load(); }));
    }

    // Runs the tool to its end and returns its exit status and output. A timeout or a death by
    // signal gives -1, which no normal exit status equals.
    std::pair<int, std::string> tool(std::vector<std::string> args) {
        std::string out = root.path() + "/tool.out";
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TELEPHONYCTL_PATH, args);
        auto rc = p.wait(20s);
        return std::make_pair(rc && WIFEXITED(*rc) ? WEXITSTATUS(*rc) : -1, corvel::testing::readFile(out));
    }

    // Waits up to 20 seconds for the condition while turning the main run loop, where the centre's
    // work is queued. False means the time ran out.
    static bool pump(std::function<bool()> done) {
        return waitUntil([&] {
            dispatch::RunLoop::main().runFor(10ms);
            return done();
        }, 20s);
    }

    // Members are destroyed in reverse order, so the order here matters: the centre goes first,
    // then the launcher is stopped, and the root goes last, while no launcher is still using its
    // files.
    corvel::testing::TempRoot root;
    Launcher launcher;
    std::shared_ptr<TUCallCenter> centre;
};

TEST_F(TelephonyDaemonTest, TheLauncherStartsItAndEveryClientFollowsTheToolsCalls) {
    int owner;
    std::atomic<int> connectedSeen{0};
    NotificationCenter::defaultCenter().addObserver(std::string(TUCallCenterCallConnectedNotification),
                                                    [&](const notify::Notification &) { ++connectedSeen; }, &owner);

    auto [rc, idText] = tool({"ring", "+15550100", "Ada", "--relay"});
    ASSERT_EQ(rc, 0);
    // The tool prints the new call's ID on the first line. If there is no newline, find gives npos
    // and the whole text is taken.
    const std::string id = idText.substr(0, idText.find('\n'));
    ASSERT_TRUE(pump([&] { return centre->callsOnDefaultPairedDevice().size() == 1; }));
    EXPECT_EQ(centre->callsOnDefaultPairedDevice()[0]->status(), kTUCallStatusRinging);
    EXPECT_EQ(tool({"connect", id}).first, 0);
    // Waiting for the notification is enough: the centre is updated before it posts, so the status
    // can be checked at once on the next line.
    ASSERT_TRUE(pump([&] { return connectedSeen.load() == 1; }));
    EXPECT_EQ(centre->callsOnDefaultPairedDevice()[0]->status(), kTUCallStatusActive);
    EXPECT_TRUE(centre->pullHostedCallsFromPairedHostDevice());
    ASSERT_TRUE(pump([&] { return centre->currentAudioAndVideoCalls().size() == 1; }));
    EXPECT_TRUE(centre->disconnectCallWithReasonFromSource(*centre->currentAudioAndVideoCalls()[0], 0, "test"));
    ASSERT_TRUE(pump([&] { return centre->currentAudioAndVideoCalls().empty(); }));
    auto [logRc, logText] = tool({"log"});
    ASSERT_EQ(logRc, 0);
    // The tool prints the log as a property list, so its output is parsed back before the counts
    // are read.
    auto log = plist::parse(Bytes(logText.begin(), logText.end()));
    ASSERT_TRUE(log);
    EXPECT_EQ(log->get("Pulls")->intValue(), 1);
    EXPECT_EQ(log->get("Disconnects")->asArray()->size(), 1u);
    // No ID at all is bad use, status 2; an ID that no call has is a request the service refuses,
    // status 1.
    EXPECT_EQ(tool({"connect"}).first, 2);
    EXPECT_EQ(tool({"connect", "call-404"}).first, 1);
    NotificationCenter::defaultCenter().removeObservers(&owner);
}

TEST_F(TelephonyDaemonTest, ANoticeFromAnyoneElseChangesNothingAClientShows) {
    const char *unknownName = "com.example.forged";
    // Every name the centre posts, with the numbers it shows at the time.
    std::mutex mutex;
    // Filled by the handlers and read by the test, so both sides take the mutex.
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    int owner;
    // An ASSERT that fails returns from the test at once, so the observers are removed by a
    // destructor. It is declared after the mutex and the list, and so runs before those are
    // destroyed.
    struct Unobserve {
        int *owner;
        ~Unobserve() { NotificationCenter::defaultCenter().removeObservers(owner); }
    } unobserve{&owner};
    // The unknown name is watched as well; otherwise a centre that posted whatever name a notice
    // holds would go unnoticed.
    std::vector<std::string> watched(std::begin(kCallChangeNotifications), std::end(kCallChangeNotifications));
    watched.push_back(unknownName);
    for (const std::string &name : watched)
        NotificationCenter::defaultCenter().addObserver(
            name,
            [&](const notify::Notification &n) {
                std::vector<std::string> numbers;
                // Reads both lists, because a call shows up in one or the other depending on the
                // device that hosts it.
                for (const auto &calls : {centre->callsOnDefaultPairedDevice(), centre->currentAudioAndVideoCalls()})
                    for (const auto &call : calls) numbers.push_back(call->handle().value);
                std::lock_guard lock(mutex);
                seen.emplace_back(n.name, numbers);
            },
            &owner);
    auto seenNow = [&] {
        std::lock_guard lock(mutex);
        return seen;
    };

    // Fetches the running service's real instance, so that the first and third notices match it
    // and cannot be turned down for a wrong instance.
    Value genuine = requestCallService(op("Calls"));
    ASSERT_TRUE(genuine.get("Instance")) << genuine.description();
    const Value instance = *genuine.get("Instance");
    Value forgedCall(Value::Dictionary{{"ID", Value("call-1")},
                                       {"Status", Value(int(kTUCallStatusRinging))},
                                       {"Handle", handle("+15550666")},
                                       {"OnPairedDevice", Value(true)}});
    // The call must be one that decodes. If it were malformed, it would be ignored for that reason
    // and the test would prove nothing.
    ASSERT_TRUE(TUCall::fromValue(forgedCall));
    auto names = [](std::initializer_list<const char *> list) {
        Value v = Value::array();
        for (const char *n : list) v.push(n);
        return v;
    };
    struct Forged {
        const char *what;
        Value instance;
        uint64_t generation;
        Value notifications;
    };
    // Each entry tries another way in: a generation far ahead of the real one, an instance that
    // looks like a restart and so counts from 1, and a name outside the set of call changes.
    const Forged forgeries[] = {
        {"a newer change of the running service", instance, 1000, names({TUCallCenterCallStatusChangedNotification})},
        {"a restarted service", Value("forged-instance"), 1, names({TUCallCenterCallConnectedNotification})},
        {"an unknown name", instance, 1001, names({unknownName})},
    };
    for (const Forged &f : forgeries) {
        Value notice = Value::dictionary();
        notice.set("Generation", f.generation);
        notice.set("Instance", f.instance);
        Value calls = Value::array();
        calls.push(forgedCall);
        notice.set("Calls", calls);
        notice.set("Notifications", f.notifications);
        Error error;
        // The post itself has to succeed; a notice that was never sent would make the checks below
        // pass for nothing.
        ASSERT_TRUE(notify::DistributedCenter::defaultCenter().post(kCallsChangedNotification, notice, &error))
            << f.what << ": " << error.description();
    }

    // The daemon's own change, told after the forgeries, is all the client
    // shows and posts, in its order.
    auto [rc, idText] = tool({"ring", "+15550100", "Ada"});
    ASSERT_EQ(rc, 0);
    const std::string id = idText.substr(0, idText.find('\n'));
    using Seen = std::vector<std::pair<std::string, std::vector<std::string>>>;
    const std::vector<std::string> ada{"+15550100"};
    ASSERT_TRUE(pump([&] { return !seenNow().empty(); }));
    // Exactly one entry: a forged notice that got through would add a post of its own or show the
    // number +15550666.
    ASSERT_EQ(seenNow(), (Seen{{TUCallCenterCallStatusChangedNotification, ada}}));
    ASSERT_EQ(tool({"connect", id}).first, 0);
    // Connect adds two posts to the first one, the status change and the connected name, hence 3.
    ASSERT_TRUE(pump([&] { return seenNow().size() >= 3; }));
    ASSERT_EQ(centre->callsOnDefaultPairedDevice().size(), 1u);
    EXPECT_EQ(centre->callsOnDefaultPairedDevice()[0]->status(), kTUCallStatusActive);
    // The ended call shows once, as the change that ended it, then goes.
    ASSERT_EQ(tool({"end", id}).first, 0);
    // End adds two more, hence 5: the first still shows the ended call, the second shows no number
    // because the call has been removed.
    ASSERT_TRUE(pump([&] { return seenNow().size() >= 5; }));
    EXPECT_EQ(seenNow(), (Seen{{TUCallCenterCallStatusChangedNotification, ada},
                             {TUCallCenterCallStatusChangedNotification, ada},
                             {TUCallCenterCallConnectedNotification, ada},
                             {TUCallCenterCallStatusChangedNotification, ada},
                             {TUCallCenterCallStatusChangedNotification, {}}}));
    EXPECT_TRUE(centre->callsOnDefaultPairedDevice().empty());
}

}  // namespace
