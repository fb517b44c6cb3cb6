/*
 * Exercises the activity scheduler from outside, through the client calls, raw requests on its
 * service, or child processes of the daemon programs. A case brings a scheduler up, registers or
 * submits activities, then polls the list the scheduler gives out until the expected state shows,
 * since runs and connection ends arrive asynchronously. The fixtures write the entitlement policy
 * under a temporary root before any scheduler starts, and the scheduler's files are looked up
 * through that same root. The first fixture serves cases about daemons and their activities. The
 * second adds a shell server, to which due application launches are handed.
 */
#include "platform/activity/activity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>

#include "platform/activity/activity_scheduler.h"
#include "platform/ipc/connection.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/broker.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;

// The path of the running executable, which is the key its entitlements are filed under in the
// policy. readlink does not end the buffer with a zero, so the string is built from the returned
// length; a failure gives an empty string.
std::string self() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Returns a pointer into the list, so the caller has to keep the list alive while it uses the
// entry. An identifier that is not there gives null, but an entry without an Identifier key would
// be dereferenced as null.
const Value *find(const Value &list, const std::string &identifier) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list.at(i)->get("Identifier")->stringValue() == identifier) return list.at(i);
    return nullptr;
}

// Grants the control entitlement to this process and to the control tool, which one case runs as a
// command. Cases create their own scheduler, in process or as a child, so that they can end it
// midway.
class ActivityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self(), {{activity::kControlEntitlement, Value(true)}}},
                    {CORVEL_ACTIVITYCTL_PATH, {{activity::kControlEntitlement, Value(true)}}}}));
        // A daemon whose scheduler is away tries it again within 20 ms, not
        // a second. Written as a file: a change notification would start a
        // broker of the test's own.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(prefs::pathForDomain(activity::kSettingsDomain),
                                                          activity::kSchedulerRetryDelayKey, Value(0.02)));
    }
    // Asks the scheduler anew at each call, which makes it fit for polling. A failed listing and
    // an unknown identifier both give an empty string, which equals no state name, so a wait
    // simply goes on.
    std::string state(const std::string &identifier) {
        auto list = activity::listActivities();
        const Value *e = list ? find(*list, identifier) : nullptr;
        return e ? e->get("State")->stringValue() : "";
    }
    // False covers three cases: no listing, no such activity, and an activity whose daemon is not
    // connected. Use it together with state() where the activity has to exist.
    bool connected(const std::string &identifier) {
        auto list = activity::listActivities();
        const Value *e = list ? find(*list, identifier) : nullptr;
        return e && e->get("Connected")->boolValue();
    }
    // A peer of the scheduler that ignores what it is told.
    static std::shared_ptr<ipc::Connection> connect(Error *error) {
        auto peer = ipc::Connection::createForService(activity::kServiceName, nullptr, error);
        // The handler is in place before activate, so no event can arrive without one. Because it
        // ignores a run it is given, an activity that becomes due over this connection stays
        // Running until a SetState is sent.
        if (peer) {
            peer->setEventHandler([](const Value &) {});
            peer->activate();
        }
        return peer;
    }
    // Built before SetUp and destroyed after the case's own locals, so the directory outlasts a
    // scheduler or child process held in the test body.
    corvel::testing::TempRoot root_;
};

// The one case that uses this process's own client (it is process-wide).
TEST_F(ActivityTest, ADueActivityRunsOnceAndARepeatingOneComesBack) {
    Error error;
    auto scheduler = activity::ActivityScheduler::create(&error);
    ASSERT_TRUE(scheduler) << error.description();

    // Atomic because the handlers raise them while the test thread polls them.
    std::atomic<int> onceRuns{0}, repeatRuns{0}, checkIns{0};
    // Starts at -1, a value the check-in cannot be confused with: the expected delay is a whole
    // day.
    std::atomic<int64_t> checkedInDelay{-1};
    auto once = activity::registerActivity("t.once", Value(Value::Dictionary{{activity::kCriteriaDelay, Value(0)}}),
                                           [&](const std::shared_ptr<activity::Activity> &a) {
                                               if (a->state() == activity::State::kRun) ++onceRuns;
                                           });
    activity::RegisterOptions options;
    // These criteria matter only if the scheduler has none stored for the identifier. The
    // registration itself passes a null value, which asks for a check-in, and the handler then
    // finds the one-day delay in the activity's criteria.
    options.initialCriteria = Value(Value::Dictionary{{activity::kCriteriaDelay, Value(activity::kInterval1Day)},
                                                      {activity::kCriteriaRepeating, Value(true)}});
    auto repeating = activity::registerActivity(
        "t.repeat", Value(),
        [&](const std::shared_ptr<activity::Activity> &a) {
            if (a->state() == activity::State::kCheckIn) {
                checkedInDelay = a->copyCriteria().get(activity::kCriteriaDelay)->intValue();
                ++checkIns;
            } else if (a->state() == activity::State::kRun) {
                ++repeatRuns;
            }
        },
        options);
    // Both handlers have to be heard from first: the delay compared next is written just before
    // checkIns is raised, so a count of one means the value is there.
    ASSERT_TRUE(waitUntil([&] { return onceRuns == 1 && checkIns == 1; }));
    EXPECT_EQ(checkedInDelay, activity::kInterval1Day);
    // The counter rises inside the handler, before the run is over, so the end of the run has to
    // be waited for as well.
    ASSERT_TRUE(waitUntil([&] { return state("t.once") == "Idle"; }));
    // Done, it has no criteria here either: a scheduler that starts again
    // is not handed them back to run it once more.
    EXPECT_TRUE(once->copyCriteria().isNull());
    EXPECT_EQ(state("t.repeat"), "Scheduled");

    // Firing brings the run forward; the activity's own delay of a day would not pass during the
    // test.
    ASSERT_TRUE(activity::fireActivity("t.repeat", &error)) << error.description();
    // Scheduled alone proves nothing, as the activity was in that state before the fire. Together
    // with the count it shows that the run happened and that the repeating activity was put back.
    ASSERT_TRUE(waitUntil([&] { return repeatRuns == 1 && state("t.repeat") == "Scheduled"; }));
    EXPECT_EQ(onceRuns, 1);
    // An identifier nobody registered is answered with a refusal, not with silence or a made-up
    // activity.
    EXPECT_FALSE(activity::fireActivity("t.none", &error));
    EXPECT_EQ(error.code(), activity::kErrorRefused);
    activity::unregisterActivity("t.once");
    activity::unregisterActivity("t.repeat");
    // A null listing counts as not yet, so a failed request is not mistaken for an empty
    // scheduler.
    ASSERT_TRUE(waitUntil([&] { return activity::listActivities() && activity::listActivities()->empty(); }));
    scheduler->cancel();
}

// A client's delay of any number: one past every range waits, it is not
// taken for none; one that is no number runs as a delay of none does.
TEST_F(ActivityTest, ADelayOfAnyNumberIsHeldToTheRangeOfSeconds) {
    Error error;
    auto scheduler = activity::ActivityScheduler::create(&error);
    ASSERT_TRUE(scheduler) << error.description();
    auto peer = connect(&error);
    ASSERT_TRUE(peer) << error.description();

    struct Case {
        const char *identifier;
        Value delay;
        const char *state;
    };
    // The first four are too large for a signed 64-bit count of seconds: 2^63 is one more than the
    // greatest int64_t, 9223372036854775807. They must wait. The last two must run at once: NaN
    // compares false with everything, and a delay far below zero is already over.
    const Case cases[] = {
        {"t.far", Value(1e20), "Scheduled"},
        {"t.farther", Value(1e300), "Scheduled"},
        {"t.unsigned", Value(uint64_t{1} << 63), "Scheduled"},
        {"t.endless", Value(std::numeric_limits<double>::infinity()), "Scheduled"},
        {"t.nan", Value(std::numeric_limits<double>::quiet_NaN()), "Running"},
        {"t.past", Value(-1e300), "Running"},
    };
    // Taken before the first registration, so every due time counted from a registration lies at
    // or after this moment plus its delay.
    const double registered = Value::Date::now().secondsSinceReference;
    for (const Case &c : cases) {
        // Sent as a raw request, so the delay reaches the scheduler without passing through the
        // client's registration code. The reply is awaited, so a request that went unanswered
        // fails here under its own identifier.
        const Value reply = peer->sendWithReplySync(
            Value(Value::Dictionary{{"Operation", Value("Register")},
                                    {"Identifier", Value(c.identifier)},
                                    {"Criteria", Value(Value::Dictionary{{activity::kCriteriaDelay, c.delay}})}}),
            10s);
        ASSERT_TRUE(reply.isDictionary()) << c.identifier;
    }
    for (const Case &c : cases) {
        EXPECT_TRUE(waitUntil([&] { return state(c.identifier) == c.state; })) << c.identifier << " " << state(c.identifier);
        // Only a waiting activity is held to a due time; the two that run have nothing further to
        // compare.
        if (std::string(c.state) != "Scheduled") continue;
        auto list = activity::listActivities();
        const Value *e = list ? find(*list, c.identifier) : nullptr;
        ASSERT_TRUE(e && e->get("Due") && e->get("Due")->asDate()) << c.identifier;
        // A loose lower bound of 1e9 seconds, about 31 years. It catches a delay that overflowed
        // into the past or near future without fixing the exact limit the scheduler holds it to.
        EXPECT_GT(e->get("Due")->asDate()->secondsSinceReference, registered + 1e9) << c.identifier;
    }
    peer->cancel();
    scheduler->cancel();
}

// A scheduler that ends ends its peers' connections with it, so that a
// daemon that was talking to it goes to the next one.
TEST_F(ActivityTest, AnEndedSchedulerEndsItsPeersConnections) {
    Error error;
    auto scheduler = activity::ActivityScheduler::create(&error);
    ASSERT_TRUE(scheduler) << error.description();
    auto peer = ipc::Connection::createForService(activity::kServiceName, nullptr, &error);
    ASSERT_TRUE(peer) << error.description();
    std::atomic<bool> interrupted{false};
    // Installs its own handler instead of using connect(), whose handler would drop the
    // interruption this case waits for.
    peer->setEventHandler([&](const Value &event) {
        if (event == ipc::kErrorConnectionInterrupted) interrupted = true;
    });
    peer->activate();
    // The answered request proves that the scheduler has this connection before it is cancelled;
    // otherwise there might be no peer whose connection it could end.
    ASSERT_TRUE(peer->sendWithReplySync(Value(Value::Dictionary{{"Operation", Value("List")}}), 10s).isDictionary());

    scheduler->cancel();
    EXPECT_TRUE(waitUntil([&] { return interrupted.load(); }));
    peer->cancel();
}

// Once cancel returns the store is no longer the scheduler's: the ends of
// its peers, still queued then, write nothing (the next scheduler, or the
// removal of the root, owns it).
TEST_F(ActivityTest, ACancelledSchedulerWritesNoMore) {
    const std::string store = root_.resolve(activity::kStoreFile);
    // The late write depends on timing, so the sequence is repeated to give it many chances to
    // show.
    for (int round = 0; round < 40; ++round) {
        Error error;
        auto scheduler = activity::ActivityScheduler::create(&error);
        ASSERT_TRUE(scheduler) << error.description();
        auto peer = connect(&error);
        ASSERT_TRUE(peer) << error.description();
        // A day's delay keeps the activity waiting, so no run of it adds writes of its own to the
        // sequence.
        const Value later(Value::Dictionary{{activity::kCriteriaDelay, Value(activity::kInterval1Day)}});
        ASSERT_TRUE(peer->sendWithReplySync(Value(Value::Dictionary{{"Operation", Value("Register")},
                                                                    {"Identifier", Value("t.kept")},
                                                                    {"Criteria", later}}),
                                            10s)
                        .isDictionary());
        // The order is the point: the scheduler is cancelled while its peer is still connected,
        // the store is deleted, and only then does the peer end. Whatever still wrote after cancel
        // would bring the file back.
        scheduler->cancel();
        std::error_code ec;
        std::filesystem::remove(store, ec);
        ASSERT_FALSE(std::filesystem::exists(store));
        peer->cancel();
    }
    // Here the wait is meant to run out: it watches for the full 500 ms and fails as soon as the
    // file exists again.
    EXPECT_FALSE(waitUntil([&] { return std::filesystem::exists(store); }, 500ms));
}

// A daemon that came back on a new connection before its old one was seen
// to end: the old one's end leaves the run on the new one alone.
TEST_F(ActivityTest, AnOldConnectionThatEndsLeavesTheRunOfTheNewOne) {
    Error error;
    auto scheduler = activity::ActivityScheduler::create(&error);
    ASSERT_TRUE(scheduler) << error.description();
    // Takes the request by value so that it can be moved into the message, and reports only
    // whether a dictionary came back.
    auto ask = [](const std::shared_ptr<ipc::Connection> &peer, Value::Dictionary request) {
        return peer->sendWithReplySync(Value(std::move(request)), 10s).isDictionary();
    };
    const Value now(Value::Dictionary{{activity::kCriteriaDelay, Value(0)}});
    auto old = connect(&error);
    ASSERT_TRUE(old) << error.description();
    // Two activities are needed: t.shared moves to the new connection, while t.old stays behind
    // and shows by its change of state when the old connection's end has been handled.
    for (const char *identifier : {"t.shared", "t.old"})
        ASSERT_TRUE(ask(old, {{"Operation", Value("Register")}, {"Identifier", Value(identifier)}, {"Criteria", now}}));
    // Both runs must be under way on the old connection before the new one appears, or there would
    // be no run to carry over.
    ASSERT_TRUE(waitUntil([&] { return state("t.shared") == "Running" && state("t.old") == "Running"; }));

    auto fresh = connect(&error);
    ASSERT_TRUE(fresh) << error.description();
    // A check-in carries no criteria, so the activity keeps those it has, and its current run now
    // belongs to the new connection.
    ASSERT_TRUE(ask(fresh, {{"Operation", Value("Register")}, {"Identifier", Value("t.shared")}, {"CheckIn", Value(true)}}));
    old->cancel();
    // The old connection's end is seen: what ran only there waits for its daemon.
    ASSERT_TRUE(waitUntil([&] { return state("t.old") == "Pending"; }));
    // Only meaningful after the wait above. Checked earlier, it would hold simply because the old
    // connection's end had not been noticed yet.
    EXPECT_EQ(state("t.shared"), "Running");
    EXPECT_TRUE(connected("t.shared"));

    // The new connection can finish a run that began on the old one. The message has no reply,
    // hence the polling; the activity does not repeat, so it ends in Idle rather than Scheduled.
    fresh->send(Value(Value::Dictionary{{"Operation", Value("SetState")},
                                        {"Identifier", Value("t.shared")},
                                        {"State", Value("Done")}}));
    EXPECT_TRUE(waitUntil([&] { return state("t.shared") == "Idle"; })) << state("t.shared");
    fresh->cancel();
    scheduler->cancel();
}

// The daemon appends a line to its output file at each check-in and each run, so the whole text
// tells what happened across its restarts. Scheduler and daemon are separate processes here, which
// lets either be stopped with SIGTERM while the other goes on.
TEST_F(ActivityTest, ADaemonThatLeftFindsItsCriteriaAndItsMissedRunWhenItComesBack) {
    auto scheduler = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
    const std::string out = root_.path() + "/daemon.out";
    auto daemon = ChildProcess::start(ACTIVITY_TEST_DAEMON_PATH, {out});
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "checkin 86400\n"; }, 20s)) << readFile(out);
    ASSERT_TRUE(waitUntil([&] { return state("com.ovrin.test.activity") == "Scheduled"; }));

    daemon.signal(SIGTERM);
    // The daemon must be gone before the fire; were it still connected, the run could go to it
    // directly and no launch event would be needed.
    ASSERT_TRUE(daemon.wait(10s));
    int token = 0;
    // Registered before the fire, so that the launch event posted by it is not missed.
    ASSERT_EQ(notify::registerCheck("com.ovrin.test.activity.launch", &token), notify::kStatusOK);
    // The path is quoted for the shell that std::system starts, so a space in it does not split
    // the command.
    const std::string ctl = std::string("\"") + CORVEL_ACTIVITYCTL_PATH + "\" fire com.ovrin.test.activity";
    ASSERT_EQ(std::system(ctl.c_str()), 0);
    bool posted = false;
    ASSERT_TRUE(waitUntil([&] { return notify::check(token, &posted) == notify::kStatusOK && posted; }));
    // The run is owed but has nobody to do it, so it is kept until the daemon returns.
    EXPECT_EQ(state("com.ovrin.test.activity"), "Pending");

    // What the launcher does at the launch event: start it again.
    daemon = ChildProcess::start(ACTIVITY_TEST_DAEMON_PATH, {out});
    // The second check-in line shows that the restarted daemon got its criteria back, one day or
    // 86400 seconds, and the last line that the missed run was delivered afterwards.
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "checkin 86400\ncheckin 86400\nran\n"; }, 20s))
        << readFile(out);
    ASSERT_TRUE(waitUntil([&] { return state("com.ovrin.test.activity") == "Scheduled"; }));

    // The scheduler itself starts again: it kept the activity.
    scheduler.signal(SIGTERM);
    // The old process has to be gone before its successor starts, since both serve the same name
    // and keep the same store.
    ASSERT_TRUE(scheduler.wait(10s));
    scheduler = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
    ASSERT_TRUE(waitUntil([&] { return state("com.ovrin.test.activity") == "Scheduled"; }, 20s));
    ASSERT_TRUE(activity::fireActivity("com.ovrin.test.activity"));
    // Two runs with no check-in line between them: the same daemon process found the new scheduler
    // by itself and was not asked for its criteria again.
    ASSERT_TRUE(waitUntil([&] { return readFile(out).ends_with("ran\nran\n"); }, 20s)) << readFile(out);
    notify::cancel(token);
}

// A daemon that registered its activity with criteria of its own: the
// scheduler starting again keeps the time it was due, the daemon's
// registering again on the new connection does not put it off.
TEST_F(ActivityTest, ASchedulerThatStartsAgainKeepsTheDueTimeOfADaemonsCriteria) {
    auto scheduler = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
    const std::string out = root_.path() + "/daemon.out";
    auto daemon = ChildProcess::start(ACTIVITY_TEST_DAEMON_PATH, {out, "criteria"});
    // Gives a time only while the daemon is connected. After a restart the stored entry may be
    // listed before the daemon is back, and reading it then would not show what the renewed
    // registration does to the due time.
    auto due = [&]() -> std::optional<double> {
        auto list = activity::listActivities();
        const Value *e = list ? find(*list, "com.ovrin.test.activity") : nullptr;
        if (!e || !e->get("Connected")->boolValue() || !e->get("Due") || !e->get("Due")->asDate()) return std::nullopt;
        return e->get("Due")->asDate()->secondsSinceReference;
    };
    ASSERT_TRUE(waitUntil([&] { return due().has_value(); }, 20s));
    const double first = *due();

    scheduler.signal(SIGTERM);
    ASSERT_TRUE(scheduler.wait(10s));
    scheduler = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
    // Connected again: the daemon has registered once more.
    ASSERT_TRUE(waitUntil([&] { return due().has_value(); }, 20s));
    // A due time counted afresh from the second registration would be later by the time that
    // passed in between: half a second would already be fifty times the tolerance.
    EXPECT_NEAR(*due(), first, 0.01);  // as the store keeps it
    EXPECT_EQ(state("com.ovrin.test.activity"), "Scheduled");
}

// A daemon that checks in while the scheduler is away goes on with its
// initial criteria, and what it sets meanwhile is what the scheduler keeps
// once it is there.
TEST_F(ActivityTest, CriteriaSetWhileTheSchedulerWasAwayAreTheOnesItKeeps) {
    const std::string out = root_.path() + "/daemon.out";
    auto daemon = ChildProcess::start(ACTIVITY_TEST_DAEMON_PATH, {out, "reschedule"});
    // The daemon starts with no scheduler running, so this line can come only from its initial
    // criteria.
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "checkin 86400\n"; }, 20s)) << readFile(out);
    auto scheduler = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
    // Waits for 2 * 86400 = 172800 seconds, the delay the daemon set for itself. Each step of the
    // lookup may be absent while the daemon is still reconnecting, and null then means try again.
    ASSERT_TRUE(waitUntil([&] {
        auto list = activity::listActivities();
        const Value *e = list ? find(*list, "com.ovrin.test.activity") : nullptr;
        const Value *delay = e && e->get("Criteria") ? e->get("Criteria")->get(activity::kCriteriaDelay) : nullptr;
        return delay && delay->intValue() == 2 * activity::kInterval1Day;
    }, 20s));
    // Still a single check-in: reaching the scheduler handed over the daemon's criteria without
    // asking for them once more.
    EXPECT_EQ(readFile(out), "checkin 86400\n");
}

// The whole road a later daemon takes: it ends after each run, and the
// scheduler's next run starts it again through its launch event. Its first
// start is the launcher's own (a launch event posted by the test could
// reach the launcher late and start it once more).
TEST_F(ActivityTest, ADueActivityStartsItsDaemonThroughTheLauncher) {
    // The descriptions have to be in place before the launcher starts further down, because it is
    // the launcher that starts the broker, the scheduler and the daemon from them.
    const std::string folder = root_.resolve(launch::kLaunchDescriptionFolder);
    ASSERT_TRUE(paths::makeDirectories(folder));
    const std::string out = root_.path() + "/daemon.out";
    auto describe = [&](const std::string &file, Value::Dictionary d) {
        ASSERT_TRUE(plist::writeFileAtomically(folder + "/" + file, Value(std::move(d)), plist::Format::Xml));
    };
    describe("broker.plist", {{"Label", Value("com.ovrin.corvel-notifyd")}, {"Program", Value(std::getenv("CORVEL_NOTIFYD"))},
                              {"Services", Value(Value::Dictionary{{notify::kBrokerServiceName, Value(true)}})}});
    describe("scheduler.plist", {{"Label", Value("com.ovrin.corvel-activityd")}, {"Program", Value(CORVEL_ACTIVITYD_PATH)},
                                 {"Services", Value(Value::Dictionary{{activity::kServiceName, Value(true)}})},
                                 {"RunAtLoad", Value(true)}, {"KeepAlive", Value(true)}});
    // The first argument repeats the program's path, as argv[0]; the output file and the mode
    // follow. The launch event has the activity's identifier with .launch added, the same name the
    // scheduler posts when a run is due and the daemon is absent.
    describe("daemon.plist", {{"Label", Value("com.ovrin.test.activity-daemon")}, {"Program", Value(ACTIVITY_TEST_DAEMON_PATH)},
                              {"ProgramArguments", Value(Value::Array{Value(ACTIVITY_TEST_DAEMON_PATH), Value(out),
                                                                      Value("exit-after-run")})},
                              {"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.activity.launch")})},
                              {"RunAtLoad", Value(true)}});
    // A launcher that ends takes its programs with it, even after a failure.
    struct Stopped {
        ChildProcess process;
        // Runs also when an ASSERT leaves the test early. At the normal end the launcher has
        // already been stopped and waited for, so running() is false and nothing is signalled.
        ~Stopped() {
            if (!process.running()) return;
            process.signal(SIGTERM);
            process.wait(30s);
        }
    } launcher{ChildProcess::start(CORVEL_LAUNCHD_PATH)};
    // Its first start: it checks its activity in.
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "checkin 86400\n"; }, 20s)) << readFile(out);
    ASSERT_TRUE(waitUntil([&] { return state("com.ovrin.test.activity") == "Scheduled"; }));
    ASSERT_TRUE(activity::fireActivity("com.ovrin.test.activity"));
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "checkin 86400\nran\n"; }, 20s)) << readFile(out);
    // It has ended; the next run brings it back.
    ASSERT_TRUE(waitUntil([&] {
        // Scheduled alone could be seen while the daemon is still on its way out. Requiring that
        // it is disconnected makes the next run depend on the launch event.
        return state("com.ovrin.test.activity") == "Scheduled" && !connected("com.ovrin.test.activity");
    }, 20s));
    // Repeats the fire until one is accepted, then stops, so exactly one accepted fire lies behind
    // the second run.
    ASSERT_TRUE(waitUntil([&] {
        Error error;
        return activity::fireActivity("com.ovrin.test.activity", &error);
    }));
    // The second check-in before the second run is the mark of a new process, not of the old one
    // running again.
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "checkin 86400\nran\ncheckin 86400\nran\n"; }, 20s))
        << readFile(out);
    launcher.process.signal(SIGTERM);
    EXPECT_TRUE(launcher.process.wait(10s));
}

}  // namespace

namespace {

// Runs the shell server and the scheduler in this process, which is at once the submitter, the one
// that lists, and the one that asks the shell what was launched. It therefore needs the
// entitlements of each role.
class LaunchActivityTest : public ::testing::Test {
  protected:
    // Rewrites the whole policy for this process. Only the entitlement to submit launches depends
    // on the argument; the others stay, so a refusal can be traced to that one alone and listing
    // still works.
    void policy(bool entitled) {
        Value::Dictionary mine{{activity::kControlEntitlement, Value(true)},
                               {shell::kLaunchEntitlement, Value(true)},
                               {shell::kControlEntitlement, Value(true)}};
        if (entitled) mine[activity::kApplicationLaunchEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self(), mine}}));
    }
    // The policy comes first, then the shell, then the scheduler, so that the shell is already
    // there when the scheduler has a launch to hand over.
    void SetUp() override {
        policy(true);
        shell_ = shell::ShellServer::createWithListener(
            ipc::Listener::create(shell::kShellServiceName, dispatch::Queue::createSerial("test.shell")));
        ASSERT_TRUE(shell_);
        Error error;
        scheduler_ = activity::ActivityScheduler::create(&error);
        ASSERT_TRUE(scheduler_) << error.description();
    }
    // GoogleTest calls this even when SetUp stopped at a failed ASSERT, so either member may still
    // be null. The scheduler ends first, as it is the one that uses the shell.
    void TearDown() override {
        if (scheduler_) scheduler_->cancel();
        if (shell_) shell_->cancel();
    }
    // The launch window opens startIn seconds from now and stays open for 600. With 0 it is open
    // at once; with 3600 it runs from 3600 to 4200 seconds ahead, well beyond the length of a
    // test.
    static std::shared_ptr<activity::ApplicationLaunchActivity> make(const std::string &name, double startIn,
                                                                     const std::string &reason) {
        const double now = Value::Date::now().secondsSinceReference;
        auto a = activity::ApplicationLaunchActivity::
            applicationLaunchActivityWithNamePriorityForApplicationWithReasonDurationStartingAfterStartingBefore(
                name, activity::kPriorityUtility, "com.example.watch", reason, activity::kDurationShort,
                Value::Date{now + startIn}, Value::Date{now + startIn + 600});
        // These optional fields are filled in so that the comparison of the submitted and the
        // listed activity covers them too.
        a->setRequiresDeviceInactivity(true);
        a->setRelatedApplications({"com.example.watch"});
        a->setFileProtection(activity::kFileProtectionCompleteUntilFirstUserAuthentication);
        return a;
    }
    // Copies the entries out, so they stay valid after the listing is gone. Entries of other
    // kinds, or without a Kind, are passed over. A failed listing gives an empty result, just as
    // having no launches does.
    std::vector<Value> launchesListed() {
        std::vector<Value> out;
        auto list = activity::listActivities();
        if (!list) return out;
        for (size_t i = 0; i < list->size(); ++i)
            if (list->at(i)->get("Kind") && list->at(i)->get("Kind")->stringValue() == "ApplicationLaunch")
                out.push_back(*list->at(i));
        return out;
    }

    // Members are destroyed in reverse order, so the scheduler goes first, then the shell, and the
    // root directory last.
    corvel::testing::TempRoot root_;
    std::shared_ptr<shell::ShellServer> shell_;
    std::unique_ptr<activity::ActivityScheduler> scheduler_;
};

}  // namespace

TEST_F(LaunchActivityTest, AnOpenWindowHandsTheAppToTheShellAsABackgroundLaunch) {
    auto a = make("com.example.launch", 0, activity::kLaunchReasonPendingAppConnectivityData);
    Error error;
    ASSERT_TRUE(activity::Scheduler::sharedScheduler()->submitActivity(*a, &error)) << error.description();
    // Submitting returns before the launch has necessarily been made, so the listed state is
    // polled until it reads Launched.
    ASSERT_TRUE(waitUntil([&] {
        auto l = launchesListed();
        return l.size() == 1 && l[0].get("State")->stringValue() == "Launched";
    }));
    auto listed = launchesListed();
    auto back = activity::ApplicationLaunchActivity::fromValue(*listed[0].get("Activity"));
    ASSERT_TRUE(back);
    // Comparing the encoded forms checks all encoded fields at once, after a trip through the
    // scheduler and fromValue.
    EXPECT_EQ(back->toValue(), a->toValue());
    EXPECT_TRUE(back->requiresDeviceInactivity());
    auto launched = shell::launches();
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].bundleID, "com.example.watch");
    // Suspended activation is what makes this a background launch: the app is started without
    // being brought forward.
    EXPECT_TRUE(launched[0].options.activateSuspended);

    // Kept across a restart of the scheduler, not launched again.
    scheduler_->cancel();
    // The old scheduler was cancelled just before, so the service name and the store are free for
    // the new one. The window is still open at this point, so only the remembered Launched state
    // keeps the app from being launched again.
    scheduler_ = activity::ActivityScheduler::create(&error);
    ASSERT_TRUE(scheduler_);
    EXPECT_EQ(launchesListed().size(), 1u);
    EXPECT_EQ(shell::launches().size(), 1u);
}

// Both windows open in an hour, so neither activity can launch during the test, and the one entry
// left must read Waiting. The reason is the field that tells the two apart.
TEST_F(LaunchActivityTest, ALaterActivityOfTheSameNameReplacesTheFirst) {
    Error error;
    ASSERT_TRUE(activity::Scheduler::sharedScheduler()->submitActivity(*make("same", 3600, "first"), &error));
    ASSERT_TRUE(activity::Scheduler::sharedScheduler()->submitActivity(*make("same", 3600, "second"), &error));
    auto l = launchesListed();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].get("Activity")->get("Reason")->stringValue(), "second");
    EXPECT_EQ(l[0].get("State")->stringValue(), "Waiting");
    EXPECT_TRUE(shell::launches().empty());
}

TEST_F(LaunchActivityTest, ASubmitterWithoutTheEntitlementIsRefused) {
    // The scheduler from SetUp is already running, so the case also relies on the changed policy
    // taking effect without a restart.
    policy(false);
    Error error;
    // The window would be open at once, so an activity accepted by mistake would appear in the
    // listing.
    EXPECT_FALSE(activity::Scheduler::sharedScheduler()->submitActivity(*make("x", 0, "r"), &error));
    EXPECT_EQ(error.code(), activity::kErrorRefused);
    EXPECT_TRUE(launchesListed().empty());
}
