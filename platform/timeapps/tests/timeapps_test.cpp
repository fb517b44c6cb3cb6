/*
 * Checks the stopwatch, alarm, timer and alert-sound code at three depths: records worked on by
 * themselves with chosen times, a service object opened on a store in a temporary root, and the
 * daemon run under the launcher and reached over IPC or through the command-line tool. Service
 * tests send request dictionaries to handle with two flags, the client's right first and the
 * control tool's second, then compare the reply, the service's own state and what a reopened store
 * gives back. Due times are passed to fireDueAlarms and fireDueTimer as arguments, so these tests
 * need not wait for an hour to come. Client tests put the shared models and managers before a
 * service in the same process, and both have to be taken down before the next test. Where work
 * arrives on the main run loop, the test runs that loop itself while it waits.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/log/log.h"
#include "platform/ui/foundation.h"
#include "platform/prefs/prefs.h"
#include "platform/timeapps/alarms.h"
#include "platform/timeapps/link.h"
#include "platform/timezone/timezone.h"
#include "platform/timeapps/service.h"
#include "platform/timeapps/stopwatch_model.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::timeapps;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;

namespace {

// A stopwatch request as a peer sends it: Operation picks the part of the service and Command the
// action. The name goes in unchecked, so a test can also send one the service does not know, such
// as "explode".
Value command(const std::string &name) {
    return Value(Value::Dictionary{{"Operation", Value("Stopwatch")}, {"Command", Value(name)}});
}

// Moves the platform clock (every process reads the same offset).
void moveClock(double seconds) {
    // Reads the platform clock and sets it again shifted by seconds, which may be negative. The
    // assertions return from this helper alone; a test that called it goes on after a failure
    // here.
    struct timeval now;
    ASSERT_EQ(clock::getTimeOfDay(&now), 0);
    double t = now.tv_sec + now.tv_usec / 1e6 + seconds;
    struct timeval later;
    // Rounding down, not towards zero, keeps the remainder in [0, 1), so tv_usec stays within 0 to
    // 999999. From 100.25 a move of -0.5 gives t = 99.75, stored as 99 seconds and 750000
    // microseconds.
    later.tv_sec = static_cast<time_t>(std::floor(t));
    later.tv_usec = static_cast<suseconds_t>((t - std::floor(t)) * 1e6);
    ASSERT_EQ(clock::setTimeOfDay(&later), 0);
}

// A table of state and command pairs. A refused command has to leave the state as it was, so in
// each row with taken false the state after equals the state before.
TEST(StopwatchRecordTest, CommandsTakeEffectOnlyInTheirStates) {
    struct Case {
        int64_t state;
        StopwatchCommand command;
        bool taken;
        int64_t after;
    } cases[] = {
        {kStopwatchStopped, StopwatchCommand::kStart, true, kStopwatchRunning},
        {kStopwatchStopped, StopwatchCommand::kStop, false, kStopwatchStopped},
        {kStopwatchStopped, StopwatchCommand::kLap, false, kStopwatchStopped},
        {kStopwatchStopped, StopwatchCommand::kReset, false, kStopwatchStopped},
        {kStopwatchRunning, StopwatchCommand::kStart, false, kStopwatchRunning},
        {kStopwatchRunning, StopwatchCommand::kStop, true, kStopwatchPaused},
        {kStopwatchRunning, StopwatchCommand::kLap, true, kStopwatchRunning},
        {kStopwatchRunning, StopwatchCommand::kReset, false, kStopwatchRunning},
        {kStopwatchPaused, StopwatchCommand::kStart, true, kStopwatchRunning},
        {kStopwatchPaused, StopwatchCommand::kLap, false, kStopwatchPaused},
        {kStopwatchPaused, StopwatchCommand::kReset, true, kStopwatchStopped},
    };
    for (const Case &c : cases) {
        // A new record for each row, with nothing but its state set, so that no row depends on
        // what an earlier command left behind.
        StopwatchRecord r;
        r.state = c.state;
        EXPECT_EQ(r.apply(c.command, 100), c.taken) << c.state << " " << stopwatchCommandName(c.command);
        EXPECT_EQ(r.state, c.after);
    }
}

// Follows one stopwatch through two runs. The first run, 1000 to 1022, banks 22 seconds; the
// second starts at 6000 and counts on from there, so the 3978 seconds in between belong to no lap
// and no total.
TEST(StopwatchRecordTest, TimesBankAcrossPausesAndLapsSplitThem) {
    StopwatchRecord r;
    ASSERT_TRUE(r.apply(StopwatchCommand::kStart, 1000));
    ASSERT_TRUE(r.apply(StopwatchCommand::kLap, 1010));
    // The lap at 1010 ended at a total of 10, which became lapStart. At 1015 the total is 15, so
    // the lap in progress stands at 15 - 10 = 5.
    EXPECT_DOUBLE_EQ(r.currentLapTime(1015), 5);
    ASSERT_TRUE(r.apply(StopwatchCommand::kStop, 1022));
    EXPECT_DOUBLE_EQ(r.currentTime(5000), 22);  // paused: the clock no longer counts
    ASSERT_TRUE(r.apply(StopwatchCommand::kStart, 6000));
    ASSERT_TRUE(r.apply(StopwatchCommand::kLap, 6009));
    // The second lap spans the pause: at 6009 the total is 22 banked plus 9 of the current run,
    // 31, and the lap is 31 - 10 = 21. Laps are differences of totals, not of clock times.
    EXPECT_EQ(r.laps, (std::vector<double>{10, 21}));
    // 22 banked plus the 10 seconds since 6000.
    EXPECT_DOUBLE_EQ(r.currentTime(6010), 32);
    // A clock set back behind the run's start shows no time going backwards.
    EXPECT_DOUBLE_EQ(r.currentTime(5990), 22);
    ASSERT_TRUE(r.apply(StopwatchCommand::kStop, 6010));
    ASSERT_TRUE(r.apply(StopwatchCommand::kReset, 6011));
    // Equality compares every field, so reset must clear the banked time, the run's start, the
    // lap's start and the laps as well as the state.
    EXPECT_EQ(r, StopwatchRecord{});
}

// Laps are taken one second apart until there are kMaxLaps of them. The next is refused although
// the stopwatch is running and would otherwise take it, and the list does not grow.
TEST(StopwatchRecordTest, TheLapLimitHolds) {
    StopwatchRecord r;
    r.apply(StopwatchCommand::kStart, 0);
    for (size_t i = 0; i < kMaxLaps; ++i) ASSERT_TRUE(r.apply(StopwatchCommand::kLap, double(i + 1)));
    EXPECT_FALSE(r.apply(StopwatchCommand::kLap, 5000));
    EXPECT_EQ(r.laps.size(), kMaxLaps);
}

TEST(StopwatchRecordTest, ReceivedRecordsAreCheckedField_by_field) {
    // The fields in order are state, banked, runStart, lapStart and laps. The numbers agree with
    // each other: laps of 4 and 6 end at a total of 10, the lapStart, and 2 of the 12 banked
    // seconds belong to the lap in progress.
    Value good = StopwatchRecord{kStopwatchPaused, 12, 0, 10, {4, 6}}.toValue();
    ASSERT_TRUE(StopwatchRecord::fromValue(good));
    // Copies the accepted record and replaces one field. Since good itself was read above, a
    // refusal can come from nothing but the field that was changed.
    auto with = [&](const char *key, Value v) {
        Value bad = good;
        bad.set(key, std::move(v));
        return bad;
    };
    // One lap more than the limit, each of them a valid time, so that the count alone is what is
    // wrong.
    Value::Array tooMany(kMaxLaps + 1, Value(1.0));
    // The states 3 and -1 lie just outside the known 0 to 2. NaN needs a row of its own beside
    // -1.0: it does not compare as less than zero, so a check for negative times would let it
    // through.
    const Value bad[] = {
        Value("stopwatch"),
        with("State", Value(3)),
        with("State", Value(-1)),
        with("State", Value("1")),
        with("Banked", Value(std::numeric_limits<double>::quiet_NaN())),
        with("Banked", Value(-1.0)),
        with("RunStart", Value(std::numeric_limits<double>::infinity())),
        with("Laps", Value(Value::Array{Value(1.0), Value("2")})),
        with("Laps", Value(Value::Array{Value(-2.0)})),
        with("Laps", Value(std::move(tooMany))),
    };
    for (const Value &v : bad) EXPECT_FALSE(StopwatchRecord::fromValue(v)) << v.description();
}

// Encoding and decoding must give back the same doubles bit for bit; 0.01 has no exact binary
// form, so any detour through text or a shorter type could show up in the comparison.
TEST(StopwatchRecordTest, StoredLapsRoundTripAndDamageIsRefused) {
    std::vector<double> laps{9.5, 12, 0.01};
    std::string blob = encodeLaps(laps);
    EXPECT_EQ(decodeLaps(blob.data(), blob.size()), laps);
    // Three laps take 24 bytes. With 23 the last lap is torn, and the whole blob is refused rather
    // than the two complete laps kept.
    EXPECT_FALSE(decodeLaps(blob.data(), blob.size() - 1));
    double nan = std::numeric_limits<double>::quiet_NaN();
    std::string bad = encodeLaps({nan});
    EXPECT_FALSE(decodeLaps(bad.data(), bad.size()));
    // 8000 zero bytes are 1000 laps of 0.0. The length is a whole number of laps and each time is
    // valid, which leaves the limit of 999 as the ground for refusal.
    std::string many((kMaxLaps + 1) * 8, '\0');
    EXPECT_FALSE(decodeLaps(many.data(), many.size()));
}

// Gives each test a root of its own and a way to open the service on the store in it. Opening
// twice within one test plays a restart: the second service knows just what the first one stored.
class TimeAppsServiceTest : public ::testing::Test {
  protected:
    std::unique_ptr<TimeAppsService> open() {
        // A failure is recorded with EXPECT because the fatal ASSERT form cannot be used in a
        // function that returns a value. The caller then gets a null pointer, so a test that wants
        // to stop there asserts on the result itself.
        Error error;
        auto s = TimeAppsService::open(kStorePath, &error);
        EXPECT_TRUE(s) << error.description();
        return s;
    }
    // As a member of the base fixture it is destroyed after the members of derived fixtures, so a
    // service held by one of those closes before its root goes away.
    corvel::testing::TempRoot root_;
};

// Runs four accepted commands and one refused one, then opens the store again and compares. The
// inner scope matters: it destroys the first service before the second opens the same store.
TEST_F(TimeAppsServiceTest, TheStopwatchOutlivesTheServiceAndChangesAreAnnounced) {
    {
        auto s = open();
        int changes = 0;
        // Counts announcements. The handler refers to a local of this scope, which is declared
        // after the service but used by it only while commands are handled here.
        s->setChangeHandler([&] { ++changes; });
        for (const char *c : {"start", "lap", "lap", "stop"}) {
            Value reply = s->handle(command(c), {true, false});
            EXPECT_TRUE(reply.get("Changed")->boolValue()) << c;
        }
        // The stopwatch is paused by now and takes no lap. That is no error: the reply carries
        // Changed as false, and the handler is not called, so the count stays at the four commands
        // taken.
        Value refused = s->handle(command("lap"), {true, false});
        EXPECT_FALSE(refused.get("Changed")->boolValue());
        EXPECT_EQ(changes, 4);
    }
    auto s = open();
    EXPECT_EQ(s->stopwatch().state, kStopwatchPaused);
    EXPECT_EQ(s->stopwatch().laps.size(), 2u);
    // Reading is open to the control tool's flag alone, and the dictionary in the reply must read
    // back to the very record the service holds.
    auto read = StopwatchRecord::fromValue(*s->handle(command("get"), {false, true}).get("Stopwatch"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, s->stopwatch());
}

TEST_F(TimeAppsServiceTest, UnentitledPeersAndMalformedRequestsChangeNothing) {
    auto s = open();
    // With neither right the command is refused with an Error, although a stopped stopwatch would
    // take a start.
    EXPECT_TRUE(s->handle(command("start"), {false, false}).get("Error"));
    // In turn: no value, a value that is no dictionary, an unknown command, an Operation and a
    // Command of the wrong type, and a request without a Command.
    const Value malformed[] = {
        Value(), Value("start"), command("explode"),
        Value(Value::Dictionary{{"Operation", Value(7)}, {"Command", Value("start")}}),
        Value(Value::Dictionary{{"Operation", Value("Stopwatch")}, {"Command", Value(1)}}),
        Value(Value::Dictionary{{"Operation", Value("Alarms")}}),
    };
    // Both rights are given here, so the errors come from the form of the requests and not from
    // who sends them.
    for (const Value &m : malformed) EXPECT_TRUE(s->handle(m, {true, true}).get("Error")) << m.description();
    EXPECT_EQ(s->stopwatch(), StopwatchRecord{});
}

// The same service refuses the preparation and then takes it as the environment variable changes
// between requests, so the variable has to be looked at when a request comes and not once at
// opening.
TEST_F(TimeAppsServiceTest, TestPreparationOnlyUnderTheHarness) {
    auto s = open();
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    EXPECT_TRUE(s->handle(command("pptTestPrep"), {true, false}).get("Error"));
    EXPECT_EQ(s->stopwatch(), StopwatchRecord{});
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    EXPECT_FALSE(s->handle(command("pptTestPrep"), {true, false}).get("Error"));
    // Set back before the results are checked, because the environment belongs to the whole
    // process and would otherwise carry over into later tests.
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    EXPECT_EQ(s->stopwatch().state, kStopwatchPaused);
    EXPECT_GT(s->stopwatch().laps.size(), 20u);
}

// The database stays readable here and just the content of the stopwatch row is bad. The service
// must still open, with a fresh stopwatch in place of the one it cannot make sense of.
TEST_F(TimeAppsServiceTest, ADamagedStoreStartsTheStopwatchStopped) {
    {
        auto s = open();
        s->handle(command("start"), {true, false});
    }
    {
        // The first service is gone by now, so the row is changed behind nobody's back. The sqlite
        // calls return an error, and a false result means they worked. Two bytes are no whole
        // number of eight-byte laps, and 9 is no known state.
        sqlite::Db db;
        ASSERT_FALSE(sqlite::open(db, paths::resolve(kStorePath), sqlite::Options{}));
        ASSERT_FALSE(sqlite::exec(db.db, "UPDATE stopwatch SET laps = x'0102', state = 9"));
    }
    EXPECT_FALSE(readStopwatchFromStore(paths::resolve(kStorePath)));
    auto s = open();
    EXPECT_EQ(s->stopwatch(), StopwatchRecord{});
}

// A file that is no store (written over, or torn at its header) is set
// aside as it is and the service begins with a new one; a store refused for
// another reason still fails and is left in place.
TEST_F(TimeAppsServiceTest, ADamagedStoreIsSetAsideAndTheServiceBeginsAnew) {
    // The stopped stopwatch, the copy under ".unreadable" and the later restart are all checked
    // against this one resolved path.
    const std::string store = paths::resolve(kStorePath);
    const std::string garbage(6000, '\x7e');
    // How many bytes of the real file stay in front of the garbage. An SQLite file begins with a
    // header of 100 bytes, the first 16 of which name the format. Keeping 20 leaves that name in
    // place and breaks what follows, so the file still looks like a database at first sight.
    struct Case {
        const char *name;
        int keepHeaderBytes;
    } cases[] = {{"written over", 0}, {"a torn header", 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copy set aside in the round before, so that the comparison below reads the
        // one made in this round. Where there is none, remove does nothing.
        std::filesystem::remove(store + ".unreadable");
        {
            // Makes a real store with a running stopwatch and closes it. The running state is what
            // makes the later check tell: a default record afterwards proves that nothing of the
            // old store was used.
            auto s = open();
            ASSERT_TRUE(s);
            s->handle(command("start"), {true, false});
        }
        const std::string content = corvel::testing::readFile(store).substr(0, c.keepHeaderBytes) + garbage;
        ASSERT_TRUE(paths::writeFileWhole(store, content));
        auto s = open();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->stopwatch(), StopwatchRecord{});
        // What was set aside must be the damaged file byte for byte, so that whatever can still be
        // recovered from it is not lost.
        EXPECT_EQ(corvel::testing::readFile(store + ".unreadable"), content);
        s->handle(command("start"), {true, false});
        // Closes the service before the store is opened again. The new store has to keep changes
        // like any other, so the start just made must be there after the restart.
        s.reset();
        EXPECT_EQ(open()->stopwatch().state, kStopwatchRunning);
    }

    std::filesystem::remove(store + ".unreadable");
    {
        // A well-formed database marked with a version number that the service does not take.
        // Setting it aside would hide good data, so here open fails and no ".unreadable" file may
        // appear.
        sqlite::Db db;
        ASSERT_FALSE(sqlite::open(db, store, sqlite::Options{}));
        ASSERT_FALSE(sqlite::exec(db.db, "PRAGMA user_version = 999"));
    }
    Error error;
    EXPECT_FALSE(TimeAppsService::open(kStorePath, &error));
    EXPECT_FALSE(std::filesystem::exists(store + ".unreadable"));
}

// The model served by a service in this process.
class StopwatchModelTest : public TimeAppsServiceTest {
  protected:
    // The service is put in place before the shared model is reset, so the model that the test
    // then asks for is made with this service to talk to. The observers are registered under this
    // fixture's address, which is the key TearDown removes them by.
    void SetUp() override {
        service_ = open();
        serveInProcessForTesting(service_);
        TKSStopwatchModel::_resetShared();
        for (const char *name : {TKSStopwatchModelStateChangedNotification, TKSStopwatchModelLapAddedNotification,
                                 TKSStopwatchModelReloadNotification, TKSStopwatchModelPreparedForPPT})
            notify::Center::defaultCenter().addObserver(
                name, nullptr, nullptr, [this](const notify::Notification &n) { posted_.push_back(n.name); }, this);
    }
    // Observers go first, since their callbacks write into this fixture. The shared model is
    // dropped next, while its service is still there, and the service is withdrawn last, so
    // neither reaches the next test.
    void TearDown() override {
        notify::Center::defaultCenter().removeObservers(this);
        TKSStopwatchModel::_resetShared();
        serveInProcessForTesting(nullptr);
    }
    // Shared with the in-process link, and also used by tests directly to make a change the model
    // has not been told about.
    std::shared_ptr<TimeAppsService> service_;
    // The names of the model's notifications in the order they were posted.
    std::vector<std::string> posted_;
};

TEST_F(StopwatchModelTest, CommandsPostTheirNotificationsAndTimesFollowThePlatformClock) {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    // Asking again gives the same object, which is why the fixture has to reset it between tests.
    EXPECT_EQ(model, TKSStopwatchModel::sharedStopwatchModel());
    // The host's time goes on under the moves: a time may be longer than its
    // moves by what passed since the start, however long a loaded machine
    // took.
    const auto started = std::chrono::steady_clock::now();
    // Real seconds since the start, renewed before the checks that need it. The checking function
    // below reads it by reference, so each new value widens the upper limit of the calls after it.
    double passed = 0;
    // Accepts the moved time plus at most the real time that went by, with 0.05 to spare at both
    // ends. With 3 seconds moved and 0.2 passed, anything from 2.95 to 3.25 will do.
    auto expectAbout = [&](double measured, double moved) {
        EXPECT_GE(measured, moved - 0.05);
        EXPECT_LE(measured, moved + passed + 0.05);
    };
    model->start();
    moveClock(10);
    model->lap();
    moveClock(12);
    model->lap();
    moveClock(3);
    passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    expectAbout(model->currentLapTime(), 3);
    model->stop();
    // Taken again once the stopwatch has stopped. From here on its times stand still, so this
    // value bounds all the checks that follow.
    passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Compared without running the main run loop in between: the notifications have to be posted
    // by the time each command returns.
    EXPECT_EQ(posted_, (std::vector<std::string>{TKSStopwatchModelStateChangedNotification,
                                                 TKSStopwatchModelLapAddedNotification,
                                                 TKSStopwatchModelLapAddedNotification,
                                                 TKSStopwatchModelStateChangedNotification}));
    EXPECT_EQ(model->state(), kStopwatchPaused);
    EXPECT_EQ(model->lapsCount(), 2u);
    // The moves make laps of 10 and 12, with an average of 11; the 3 seconds after the last lap
    // count in the total of 25 but in none of the lap figures.
    expectAbout(model->minLapTime(), 10);
    expectAbout(model->maxLapTime(), 12);
    expectAbout(model->avgLapTime(), 11);
    double t = model->currentTime();
    expectAbout(t, 25);
    moveClock(100);
    EXPECT_EQ(model->currentTime(), t);  // paused
    // While paused, the digital time is expected to equal the current time exactly, with nothing
    // taken off for the display.
    EXPECT_EQ(model->adjustedDigitalTime(), t);
    // A command the state does not take posts nothing.
    posted_.clear();
    model->lap();
    EXPECT_TRUE(posted_.empty());
    model->reset();
    // The laps go with the reset, yet the change of state is the one thing announced: no reload is
    // posted beside it.
    EXPECT_EQ(posted_, (std::vector<std::string>{TKSStopwatchModelStateChangedNotification}));
    EXPECT_EQ(model->lapsCount(), 0u);
}

// Changes go straight to the service, and the model learns of them by comparing on _refresh. What
// it posts depends on the difference it finds, not on how many commands led to it.
TEST_F(StopwatchModelTest, AChangeMadeElsewhereReachesTheModelOnRefresh) {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    service_->handle(command("start"), {true, false});
    model->_refresh();
    service_->handle(command("lap"), {true, false});
    model->_refresh();
    model->_refresh();  // nothing new: nothing posted
    // Four commands pass between two refreshes. The stopwatch ends as it was last seen, running
    // with one lap, so state and lap count alone would show no difference. It is another run with
    // another lap, and the model has to post a reload.
    service_->handle(command("stop"), {true, false});
    service_->handle(command("reset"), {true, false});
    service_->handle(command("start"), {true, false});
    service_->handle(command("lap"), {true, false});
    model->_refresh();
    EXPECT_EQ(posted_, (std::vector<std::string>{TKSStopwatchModelStateChangedNotification,
                                                 TKSStopwatchModelLapAddedNotification,
                                                 TKSStopwatchModelReloadNotification}));
}

// The model follows changes from before its first read: a change announced
// while that read's answer was on its way reaches it, not only the next one.
TEST(StopwatchModelServiceTest, AChangeAnnouncedAsTheFirstReadIsAnsweredReachesTheModel) {
    corvel::testing::TempRoot root;
    // With no service in this process, the model goes over IPC to the listener set up below under
    // the service's name.
    serveInProcessForTesting(nullptr);
    TKSStopwatchModel::_resetShared();
    // A service whose first answer was read before another client started
    // the stopwatch, and which announced that start before the answer left.
    StopwatchRecord running;
    ASSERT_TRUE(running.apply(StopwatchCommand::kStart, clock::absoluteTime()));
    // A serial queue for the listener and its peers. The list of peers and the count of reads are
    // touched from its handlers one at a time and so need no lock.
    auto queue = dispatch::Queue::createSerial("test.stopwatch-service");
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    int reads = 0;
    auto listener = ipc::Listener::create(kServiceName, queue);
    ASSERT_TRUE(listener);
    listener->setEventHandler([&](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto peer = event.peer;
        // Keeps the connection alive after this handler returns; the list is emptied at the end of
        // the test.
        peers.push_back(peer);
        peer->setEventHandler([&, peer](const Value &message) {
            if (ipc::isErrorEvent(message)) return;
            Value reply = ipc::createReply(message);
            if (reply.isNull()) return;
            StopwatchRecord answer = running;
            // The order is the point: the announcement is posted first and the outdated answer, a
            // stopped stopwatch, leaves after it. A model that began to listen only after its
            // first read would miss the announcement, and since no other follows it would stay at
            // stopped.
            if (reads++ == 0) {
                answer = StopwatchRecord{};
                EXPECT_EQ(notify::post(kStopwatchChangedNotification), notify::kStatusOK);
            }
            reply.set("Stopwatch", answer.toValue());
            peer->send(reply);
        });
        peer->activate();
    });
    listener->activate();
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    // Nothing else runs the main run loop in a test, so the wait runs it in short turns to let the
    // model's work through.
    EXPECT_TRUE(waitUntil([&] {
        dispatch::RunLoop::main().runFor(20ms);
        return model->state() == kStopwatchRunning;
    }));
    // The client side is let go before the listener. The peers are then cleared on their own
    // queue, and sync returns after the handlers queued ahead of it, so none is left to use the
    // locals of this test.
    model.reset();
    TKSStopwatchModel::_resetShared();
    serveInProcessForTesting(nullptr);
    listener->cancel();
    queue->sync([&] { peers.clear(); });
}

TEST(StopwatchDigitalTimeTest, TheDigitalDisplayIsNeverAhead) {
    EXPECT_DOUBLE_EQ(TKSStopwatchModel::timeAdjustedForDigitalDisplay(9.999), 9.99);
    EXPECT_DOUBLE_EQ(TKSStopwatchModel::timeAdjustedForDigitalDisplay(10.0), 10.0);
    EXPECT_DOUBLE_EQ(TKSStopwatchModel::timeAdjustedForDigitalDisplay(-1), 0);
    EXPECT_DOUBLE_EQ(TKSStopwatchModel::timeAdjustedForDigitalDisplay(std::nan("")), 0);
}

// ---- alarms ----

Value alarmCommand(const std::string &name, const std::string &id) {
    // For the commands that name an alarm by its ID: fire, snooze, dismiss and remove.
    return Value(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value(name)}, {"ID", Value(id)}});
}

// For add and update, which carry the whole alarm in its dictionary form.
Value alarmWith(const std::string &name, const AlarmRecord &record) {
    return Value(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value(name)}, {"Alarm", record.toValue()}});
}

// An alarm with the given ID and time, the other fields at their defaults. A mask of 0 makes it
// one that rings once; the values are not checked here, so the bounds are left to the code under
// test.
AlarmRecord anAlarm(const std::string &id, int64_t hour, int64_t minute, int64_t mask = 0) {
    AlarmRecord r;
    r.alarmID = id;
    r.hour = hour;
    r.minute = minute;
    r.repeatSchedule = mask;
    return r;
}

// 2026-12-28 (a Monday) 00:00 UTC, seconds since the reference date.
constexpr double kMonday = 820108800;

TEST(AlarmRecordTest, TheNextDateFollowsTheMaskAndTheZone) {
    struct Case {
        int64_t hour, minute, mask;
        double after;
        const char *zone;
        double expected;
    } cases[] = {
        {7, 30, 0, kMonday, "", kMonday + 7.5 * 3600},
        {7, 30, 0, kMonday + 8 * 3600, "", kMonday + 86400 + 7.5 * 3600},
        {7, 30, 96, kMonday, "", kMonday + 5 * 86400 + 7.5 * 3600},       // the weekend: Saturday
        {7, 30, 1 << 6, kMonday, "", kMonday + 6 * 86400 + 7.5 * 3600},   // Sunday
        {7, 30, 31, kMonday + 8 * 3600, "", kMonday + 86400 + 7.5 * 3600},  // weekdays: Tuesday
        {7, 30, 0, kMonday, "Asia/Kolkata", kMonday + 2 * 3600},          // 07:30 at +05:30
        {0, 0, 0, kMonday, "", kMonday + 86400},                          // not the very moment
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(nextOccurrence(c.hour, c.minute, c.mask, c.after, c.zone), c.expected)
            << c.hour << ":" << c.minute << " mask " << c.mask << " " << c.zone;
}

// A time the clocks skip on the day they go forward rings once they have
// gone forward, west of Greenwich as east of it; a time they pass twice on
// the day they go back rings the first time.
TEST(AlarmRecordTest, TheNextDateAcrossTheZonesChangesOfOffset) {
    // A skipped time is worked out with the offset from before the change. 826693200 is midnight
    // in New York, and 02:30 is 9000 seconds on, 826702200, when the clocks there show 03:30.
    // 02:00 is 7200 seconds on, the moment of the change, and so gives the same date as 03:00. In
    // November 01:30 comes 5400 seconds after midnight and once more an hour later; the earlier
    // one is expected. 02:30 that night is 3.5 hours after midnight, because of the hour passed
    // twice.
    struct Case {
        int64_t hour, minute;
        double after;
        const char *zone;
        double expected;
    } cases[] = {
        // 2027-03-14, New York: 02:00 EST becomes 03:00 EDT (07:00 UTC).
        {2, 30, 826693200, "America/New_York", 826702200},  // 03:30 EDT
        {2, 0, 826693200, "America/New_York", 826700400},   // 03:00 EDT
        {3, 0, 826693200, "America/New_York", 826700400},
        {1, 30, 826693200, "America/New_York", 826698600},  // 01:30 EST
        // 2027-03-28, Paris: 02:00 CET becomes 03:00 CEST (01:00 UTC).
        {2, 30, 827881200, "Europe/Paris", 827890200},  // 03:30 CEST
        // 2027-11-07, New York: 02:00 EDT becomes 01:00 EST (06:00 UTC).
        {1, 30, 847252800, "America/New_York", 847258200},  // 01:30 EDT
        {2, 30, 847252800, "America/New_York", 847265400},  // 02:30 EST
        // 2027-10-31, Paris: 03:00 CEST becomes 02:00 CET (01:00 UTC).
        {2, 30, 846583200, "Europe/Paris", 846635400},  // 02:30 CEST
        // 2027-04-04, Sydney and Lord Howe go back an hour and half an hour.
        {2, 30, 828406800, "Australia/Sydney", 828459000},     // 02:30 AEDT
        {1, 45, 828406800, "Australia/Lord_Howe", 828456300},  // 01:45 LHDT
        // 2027-10-03, Lord Howe: 02:00 becomes 02:30, half an hour on.
        {2, 15, 844133400, "Australia/Lord_Howe", 844184700},  // 02:45
        // 2027-10-03, Sydney: 02:00 AEST becomes 03:00 AEDT (16:00 UTC).
        {2, 30, 844135200, "Australia/Sydney", 844187400},  // 03:30 AEDT
        // 2027-09-05, Santiago: midnight becomes 01:00.
        {0, 30, 841766400, "America/Santiago", 841811400},  // 01:30
    };
    // A mask of 0 keeps the days of the week out of it, so a wrong date points at the handling of
    // offsets.
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(nextOccurrence(c.hour, c.minute, 0, c.after, c.zone), c.expected)
            << c.hour << ":" << c.minute << " " << c.zone << " after " << c.after;
}

TEST(AlarmRecordTest, ReceivedAlarmsAreHeldToTheirBounds) {
    Value good = anAlarm("A", 7, 30, 31).toValue();
    ASSERT_TRUE(AlarmRecord::fromValue(good));
    // Changes one field of an alarm already accepted, so that a refusal can be laid to that field.
    auto with = [&](const char *key, Value v) {
        Value bad = good;
        bad.set(key, std::move(v));
        return bad;
    };
    // Several rows sit just past a limit: 60 minutes, 128 as the first mask beyond the seven day
    // bits, and a title of 257 characters. Others have the wrong kind of value: a mask that is not
    // whole, a number for Enabled, and a title that is not valid UTF-8.
    const Value bad[] = {
        with("Hour", Value(25)),           with("Hour", Value(-1)),
        with("Minute", Value(60)),         with("Repeat", Value(128)),
        with("Repeat", Value(1.5)),        with("ID", Value("")),
        with("ID", Value(std::string(65, 'x'))),
        with("Title", Value(std::string(257, 'a'))),
        with("Title", Value(std::string("\xff\xfe"))),
        with("NextFireDate", Value(std::numeric_limits<double>::quiet_NaN())),
        with("Enabled", Value(1)),
    };
    for (const Value &v : bad) EXPECT_FALSE(AlarmRecord::fromValue(v)) << v.description();
    // 256 characters of two bytes each are one title.
    std::string wide;
    // The string comes to 512 bytes and is still accepted, so the bound that refuses 257 letters
    // above counts characters and not bytes.
    for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
    EXPECT_TRUE(AlarmRecord::fromValue(with("Title", Value(wide))));
}

TEST_F(TimeAppsServiceTest, AlarmsFireAtTheirDateSnoozeAndDismiss) {
    // Snoozing lasts 300 seconds from here on; the check of the snoozed date below relies on it.
    ASSERT_TRUE(prefs::setValue(kSettingsDomain, kSnoozeDurationKey, Value(300)));
    auto s = open();
    int changes = 0;
    s->setAlarmsChangeHandler([&] { ++changes; });
    Value added = s->handle(alarmWith("add", anAlarm("A", 7, 30)), {true, false});
    ASSERT_TRUE(added.get("Changed") && added.get("Changed")->boolValue()) << added.description();
    double next = s->alarms()[0].nextFireDate;
    ASSERT_GT(next, 0);
    // An alarm is due from its date on, that moment included: a second earlier nothing rings. The
    // return value tells whether anything began to ring.
    EXPECT_FALSE(s->fireDueAlarms(next - 1));
    EXPECT_TRUE(s->fireDueAlarms(next));
    EXPECT_TRUE(s->alarms()[0].firing);
    EXPECT_EQ(s->alarms()[0].firedDate, next);
    s->handle(alarmCommand("snooze", "A"), {true, false});
    AlarmRecord snoozed = s->alarms()[0];
    EXPECT_FALSE(snoozed.firing);
    EXPECT_TRUE(snoozed.snoozed);
    // A snooze counts from the platform clock and not from the date handed to fireDueAlarms, which
    // may lie hours ahead of it. The 5 seconds allow for the time the test itself takes.
    EXPECT_NEAR(snoozed.nextFireDate, clock::absoluteTime() + 300, 5);
    EXPECT_TRUE(s->fireDueAlarms(snoozed.nextFireDate));
    s->handle(alarmCommand("dismiss", "A"), {true, false});
    // A one-shot alarm turns off once dismissed.
    EXPECT_FALSE(s->alarms()[0].enabled);
    EXPECT_FALSE(s->alarms()[0].firing);
    // One change each for add, the first ring, snooze, the second ring and dismiss. The call a
    // second too early rang nothing and is not counted.
    EXPECT_EQ(changes, 5);
    // Only the control tool makes an alarm ring at once.
    EXPECT_TRUE(s->handle(alarmCommand("fire", "A"), {true, false}).get("Error"));
    EXPECT_FALSE(s->handle(alarmCommand("fire", "A"), {false, true}).get("Error"));
    // The store keeps them.
    s.reset();
    auto again = open();
    ASSERT_EQ(again->alarms().size(), 1u);
    // Ringing is part of what is stored, so an alarm that rang when the service went down still
    // rings when it comes back.
    EXPECT_TRUE(again->alarms()[0].firing);
}

// The control tool rings an alarm whose switch is off; snoozed, it rings
// again when the snooze ends, as any snoozed alarm does, and dismissed it
// stays off.
TEST_F(TimeAppsServiceTest, ASnoozedAlarmRingsAgainWithItsSwitchOff) {
    auto s = open();
    AlarmRecord off = anAlarm("O", 7, 30);
    // Off from the start, so the ring below comes from the fire command and the one after it from
    // the snooze, not from the alarm's own hour.
    off.enabled = false;
    ASSERT_FALSE(s->handle(alarmWith("add", off), {true, false}).get("Error"));
    ASSERT_FALSE(s->handle(alarmCommand("fire", "O"), {false, true}).get("Error"));
    ASSERT_FALSE(s->handle(alarmCommand("snooze", "O"), {true, false}).get("Error"));
    // The snooze gives the alarm a date although its switch is off, and fireDueAlarms has to go by
    // that date.
    const double due = s->alarms()[0].nextFireDate;
    ASSERT_GT(due, 0);
    EXPECT_FALSE(s->fireDueAlarms(due - 1));
    EXPECT_TRUE(s->fireDueAlarms(due));
    EXPECT_TRUE(s->alarms()[0].firing);
    EXPECT_FALSE(s->alarms()[0].snoozed);
    ASSERT_FALSE(s->handle(alarmCommand("dismiss", "O"), {true, false}).get("Error"));
    EXPECT_FALSE(s->alarms()[0].enabled);
    // With the switch off and no snooze left there is no next date, which the record holds as 0. A
    // date of 0 must not count as long overdue: two days later nothing rings.
    EXPECT_EQ(s->alarms()[0].nextFireDate, 0);
    EXPECT_FALSE(s->fireDueAlarms(due + 86400 * 2));
}

// The minute of the day a date is at in a zone.
double localMinute(double date, const char *zone) {
    // The offset is asked for at the date itself, so daylight saving time is taken in where it
    // applies.
    auto offset = platform::timezone::offsetAt(zone, date);
    EXPECT_TRUE(offset) << zone;
    double local = date + (offset ? offset->secondsFromGMT : 0);
    // fmod keeps the sign of its first argument, so a day is added and the remainder taken again.
    // A local time of -3600 becomes 82800, minute 1380 or 23:00, and 27000 becomes minute 450,
    // 07:30.
    return std::fmod(std::fmod(local, 86400) + 86400, 86400) / 60;
}

// The next date of the alarm with this ID. A missing alarm is recorded as a failure because the 0
// returned for it is also what an alarm without a next date holds.
double dateOf(const TimeAppsService &s, const std::string &id) {
    for (const AlarmRecord &a : s.alarms())
        if (a.alarmID == id) return a.nextFireDate;
    ADD_FAILURE() << "no alarm " << id;
    return 0;
}

// The wearer travels: an alarm still to ring moves to its hour in the new
// zone, also when the zone changed while the service was down; a snoozed
// one keeps its date.
TEST_F(TimeAppsServiceTest, AlarmsStillToRingFollowTheDevicesZone) {
    // Set before the service opens, so that the first dates are worked out for London.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Europe/London"), 0);
    auto s = open();
    for (const char *id : {"A", "S"}) ASSERT_FALSE(s->handle(alarmWith("add", anAlarm(id, 7, 30)), {true, false}).get("Error"));
    // Firing S by command and then snoozing it gives it a date that comes from the snooze, while A
    // keeps one that comes from its hour.
    ASSERT_FALSE(s->handle(alarmCommand("fire", "S"), {false, true}).get("Error"));
    ASSERT_FALSE(s->handle(alarmCommand("snooze", "S"), {true, false}).get("Error"));
    const double snoozed = dateOf(*s, "S");
    int changes = 0;
    s->setAlarmsChangeHandler([&] { ++changes; });
    // With the zone unchanged this moves nothing and announces nothing, which makes the single
    // change counted after the move to Tokyo mean something.
    EXPECT_FALSE(s->fireDueAlarms(clock::absoluteTime()));
    EXPECT_EQ(changes, 0);
    EXPECT_DOUBLE_EQ(localMinute(dateOf(*s, "A"), "Europe/London"), 7 * 60 + 30);

    ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Tokyo"), 0);
    double now = clock::absoluteTime();
    // Nothing rings, so the result is false, yet dates may still move in this call; the change
    // handler is what tells of that.
    EXPECT_FALSE(s->fireDueAlarms(now));
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(localMinute(dateOf(*s, "A"), "Asia/Tokyo"), 7 * 60 + 30);
    // The new date has to be the next 07:30 in Tokyo, ahead of now and no more than a day away,
    // and not just a time of the right hour on some other day.
    EXPECT_GT(dateOf(*s, "A"), now);
    EXPECT_LE(dateOf(*s, "A"), now + 86400);
    EXPECT_EQ(dateOf(*s, "S"), snoozed);

    // The service is closed while the zone changes, so no running service sees it happen. The next
    // one has to find out from what is stored, at the latest in its first call to fireDueAlarms.
    s.reset();
    ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0);
    auto again = open();
    again->fireDueAlarms(clock::absoluteTime());
    EXPECT_DOUBLE_EQ(localMinute(dateOf(*again, "A"), "America/New_York"), 7 * 60 + 30);
    EXPECT_EQ(dateOf(*again, "S"), snoozed);
}

// The clock set back (a wrong clock corrected): an alarm still to ring
// rings the next time its hour comes round, not a day or more later; a
// snoozed one keeps its date.
TEST_F(TimeAppsServiceTest, AClockSetBackLeavesNoAlarmBeyondItsNextTime) {
    auto s = open();
    for (const char *id : {"A", "S"}) ASSERT_FALSE(s->handle(alarmWith("add", anAlarm(id, 7, 30)), {true, false}).get("Error"));
    ASSERT_FALSE(s->handle(alarmCommand("fire", "S"), {false, true}).get("Error"));
    ASSERT_FALSE(s->handle(alarmCommand("snooze", "S"), {true, false}).get("Error"));
    const double snoozed = dateOf(*s, "S");
    const double now = clock::absoluteTime();
    // A call at the present time first, so that the service has seen the later time before it is
    // given an earlier one.
    EXPECT_FALSE(s->fireDueAlarms(now));
    int changes = 0;
    s->setAlarmsChangeHandler([&] { ++changes; });
    // The set-back is played by the argument alone: the platform clock stays where it is, and
    // fireDueAlarms is told of a moment three days earlier.
    const double back = now - 3 * 86400;
    EXPECT_FALSE(s->fireDueAlarms(back));
    const std::string zone = platform::timezone::systemTimeZoneName().value_or("");
    // The date must be the one worked out afresh from the earlier moment. Left as it was, it would
    // lie about three days further on, and the alarm would miss the mornings in between.
    EXPECT_DOUBLE_EQ(dateOf(*s, "A"), nextOccurrence(7, 30, 0, back, zone));
    EXPECT_LE(dateOf(*s, "A"), back + 86400);
    EXPECT_EQ(dateOf(*s, "S"), snoozed);
    EXPECT_EQ(changes, 1);
    // The moved date is a real one: the alarm rings when it comes.
    EXPECT_TRUE(s->fireDueAlarms(dateOf(*s, "A")));
    s.reset();
    // Read from a service opened anew, to show that the moved date reached the store too.
    EXPECT_LE(dateOf(*open(), "A"), back + 86400);
}

// A clock set back by a little, just after a repeating alarm rang and was
// dismissed: that morning's ring is over, the alarm rings next the day after.
TEST_F(TimeAppsServiceTest, AClockSetBackAfterARingDoesNotRingItAgain) {
    auto s = open();
    ASSERT_FALSE(s->handle(alarmWith("add", anAlarm("R", 7, 30, kRepeatEveryDay)), {true, false}).get("Error"));
    const double due = dateOf(*s, "R");
    // The clock itself is moved here, to the moment the alarm is due, because dismiss takes no
    // time as an argument and has to see the same time as fireDueAlarms.
    moveClock(due - clock::absoluteTime());
    ASSERT_TRUE(s->fireDueAlarms(clock::absoluteTime()));
    moveClock(20);
    ASSERT_FALSE(s->handle(alarmCommand("dismiss", "R"), {true, false}).get("Error"));
    const double next = dateOf(*s, "R");
    // More than an hour past the ring, so the next date belongs to another day.
    ASSERT_GT(next, due + 3600);
    EXPECT_FALSE(s->fireDueAlarms(clock::absoluteTime()));
    // From 20 seconds after the alarm's time to 20 seconds before it. Worked out afresh from
    // there, the next 07:30 would be the one that has already rung, so the date must be kept
    // instead.
    moveClock(-40);
    EXPECT_FALSE(s->fireDueAlarms(clock::absoluteTime()));
    EXPECT_EQ(dateOf(*s, "R"), next);
    // Passing the alarm's time a second time rings nothing either.
    EXPECT_FALSE(s->fireDueAlarms(due + 30));
}

TEST_F(TimeAppsServiceTest, TheAlarmStoreHoldsAHundred) {
    auto s = open();
    // Fills the store to its limit. The minute goes round at 60 to stay in bounds, so alarms may
    // share a time; their IDs are what keeps them apart.
    for (size_t i = 0; i < kMaxAlarms; ++i)
        ASSERT_FALSE(s->handle(alarmWith("add", anAlarm("A" + std::to_string(i), 6, int64_t(i % 60))), {true, false})
                         .get("Error"));
    // Each of these is an error that leaves the list alone: an add beyond the limit, an add under
    // an ID in use, and an update and a remove of an ID that is not there. An update does not add
    // what it cannot find.
    EXPECT_TRUE(s->handle(alarmWith("add", anAlarm("Z", 6, 0)), {true, false}).get("Error"));
    EXPECT_TRUE(s->handle(alarmWith("add", anAlarm("A1", 6, 0)), {true, false}).get("Error"));  // exists
    EXPECT_TRUE(s->handle(alarmWith("update", anAlarm("Q", 6, 0)), {true, false}).get("Error"));
    EXPECT_TRUE(s->handle(alarmCommand("remove", "Q"), {true, false}).get("Error"));
    EXPECT_EQ(s->alarms().size(), kMaxAlarms);
}

// Alarms the service fails to read to their end (a damaged page, a failing
// disk) are not served as the alarms read so far: the rest would neither
// be listed nor ring, and one added in the place of one would write over
// it. Once they read again, all of them are there.
TEST_F(TimeAppsServiceTest, AlarmsThatFailToReadPartWayAreNotServed) {
    {
        auto s = open();
        for (const char *id : {"A", "B", "C"})
            ASSERT_FALSE(s->handle(alarmWith("add", anAlarm(id, 7, 30)), {true, false}).get("Error")) << id;
    }
    // Runs SQL on the store through a connection of its own that closes when the call ends. An
    // assertion that fails in here leaves the lambda, not the test.
    auto exec = [](const char *sql) {
        sqlite::Db db;
        ASSERT_FALSE(sqlite::open(db, paths::resolve(kStorePath), sqlite::Options{}));
        ASSERT_FALSE(sqlite::exec(db.db, sql)) << sql;
    };
    // The rows after the first stand behind a view whose read of them fails.
    exec("ALTER TABLE alarms RENAME TO alarms_kept;"
         "CREATE VIEW alarms AS SELECT id, CASE WHEN rowid > 1 THEN abs(-9223372036854775807 - 1) ELSE record END"
         " AS record FROM alarms_kept");
    // The first row reads well and a later one fails during the read: its CASE takes abs of the
    // smallest 64-bit integer, which has no positive counterpart, and SQLite raises an overflow
    // error. Opening has to fail as a whole rather than go on with one alarm of three.
    Error error;
    EXPECT_FALSE(TimeAppsService::open(kStorePath, &error)) << "alarms read in part were served";
    // The failure is reported as the service's own error.
    EXPECT_EQ(error.domain(), "com.ovrin.platform.timeapps");

    // Takes the view away and gives the table its name back. The rows themselves were not touched,
    // so all three alarms have to be there again.
    exec("DROP VIEW alarms; ALTER TABLE alarms_kept RENAME TO alarms");
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->alarms().size(), 3u);
}

// No ID here, unlike for alarms: the service keeps a single timer.
Value timerCommand(const std::string &name) {
    return Value(Value::Dictionary{{"Operation", Value("Timer")}, {"Command", Value(name)}});
}

// Takes a Value and not a number, so that a test can send a string or a NaN as the length.
Value timerStart(Value duration) {
    Value v = timerCommand("start");
    v.set("Duration", std::move(duration));
    return v;
}

// A stored stopwatch or timer that the service fails to read (a damaged
// page, a failing disk), unlike one whose content is damaged, is not taken
// as none: the running stopwatch would be saved over as stopped, and a
// timer started in place of the unseen one would write over it. The
// service does not start, and once the record reads again it is as it was.
TEST_F(TimeAppsServiceTest, AStopwatchOrTimerThatFailsToReadIsKept) {
    // What the service held before its tables were hidden, to compare with at the end.
    StopwatchRecord running;
    TimerRecord started;
    {
        auto s = open();
        ASSERT_TRUE(s->handle(command("start"), {true, false}).get("Changed")->boolValue());
        ASSERT_FALSE(s->handle(timerStart(Value(60.0)), {true, false}).get("Error"));
        running = s->stopwatch();
        started = *s->timer();
    }
    // Runs SQL through a separate connection; it takes a string because the statements below are
    // put together from table and column names.
    auto exec = [](const std::string &sql) {
        sqlite::Db db;
        ASSERT_FALSE(sqlite::open(db, paths::resolve(kStorePath), sqlite::Options{}));
        ASSERT_FALSE(sqlite::exec(db.db, sql.c_str())) << sql;
    };
    // Each table stands behind a view whose read of its row fails; what is
    // written to the view reaches the table.
    const struct {
        // The columns are listed in the order in which the view shows them and its trigger writes
        // them; failing names the one whose read is made to raise an error.
        const char *table, *columns, *failing;
    } records[] = {
        {"stopwatch", "id, state, banked, run_start, lap_start, laps", "state"},
        {"timer", "id, record", "record"},
    };
    for (const auto &r : records) {
        SCOPED_TRACE(r.table);
        const std::string table = r.table, kept = table + "_kept", columns = r.columns;
        std::string shown = columns;
        // Puts an expression in place of the failing column under the column's own name. For timer
        // "id, record" becomes "id, abs(-9223372036854775807 - id) AS record". In a row with id 1
        // that is the smallest 64-bit integer, of which SQLite's abs gives an overflow error.
        shown.replace(shown.find(r.failing), std::string(r.failing).size(),
                      std::string("abs(-9223372036854775807 - id) AS ") + r.failing);
        std::string inserted = "NEW." + columns;
        // Puts NEW. before each column name: "id, record" becomes "NEW.id, NEW.record". The step
        // of 6 is the length of the text put in, so the search goes on behind it and does not find
        // the same comma again.
        for (size_t at = 0; (at = inserted.find(", ", at)) != std::string::npos; at += 6) inserted.replace(at, 2, ", NEW.");
        // SQLite does not write to a view by itself, so INSTEAD OF triggers pass inserts and
        // deletes on to the table. A service that took the failed read for an empty store and
        // saved over it would thus really change the row, and the comparison at the end would show
        // it.
        exec("ALTER TABLE " + table + " RENAME TO " + kept + ";CREATE VIEW " + table + " AS SELECT " + shown +
             " FROM " + kept + ";CREATE TRIGGER " + table + "_write INSTEAD OF INSERT ON " + table +
             " BEGIN INSERT OR REPLACE INTO " + kept + " (" + columns + ") VALUES (" + inserted + "); END;"
             "CREATE TRIGGER " + table + "_remove INSTEAD OF DELETE ON " + table + " BEGIN DELETE FROM " + kept +
             "; END");
        Error error;
        EXPECT_FALSE(TimeAppsService::open(kStorePath, &error)) << "a record that did not read was taken as none";
        EXPECT_EQ(error.domain(), "com.ovrin.platform.timeapps");
        // Undone before the next round, so that each table is tried with the other one readable.
        exec("DROP VIEW " + table + "; ALTER TABLE " + kept + " RENAME TO " + table);
    }
    auto s = open();
    ASSERT_TRUE(s);
    // Both records must be exactly as they were, the start of the run and the timer's end date
    // included.
    EXPECT_EQ(s->stopwatch(), running);
    ASSERT_TRUE(s->timer());
    EXPECT_EQ(*s->timer(), started);
}

TEST_F(TimeAppsServiceTest, TimersEndIntoTheirQueueAndRepeatOrStop) {
    auto s = open();
    // Before the first start there is no timer at all, and the reply simply has no Timer in it.
    EXPECT_FALSE(s->handle(timerCommand("get"), {true, false}).get("Timer"));
    // A negative length, one that is not a number, one a second over the day of 86400 seconds, and
    // a string.
    const Value badDurations[] = {Value(-1.0), Value(std::numeric_limits<double>::quiet_NaN()), Value(86401.0),
                                  Value("60")};
    for (const Value &d : badDurations) EXPECT_TRUE(s->handle(timerStart(d), {true, false}).get("Error"));
    ASSERT_FALSE(s->handle(timerStart(Value(60.0)), {true, false}).get("Error"));
    double end = s->timer()->endDate;
    s->handle(timerCommand("pause"), {true, false});
    EXPECT_EQ(s->timer()->state, kQZTimerPaused);
    EXPECT_NEAR(s->timer()->remaining, 60, 1);
    s->handle(timerCommand("resume"), {true, false});
    EXPECT_EQ(s->timer()->state, kQZTimerRunning);
    // Read again because resuming gives the timer a new end, reckoned from the moment it goes on.
    end = s->timer()->endDate;
    EXPECT_FALSE(s->fireDueTimer(end - 1));
    EXPECT_TRUE(s->fireDueTimer(end));
    EXPECT_TRUE(s->timer()->firing);
    // Like an alarm, a timer is due at its very end, and the date it records is the moment handed
    // in.
    EXPECT_EQ(s->timer()->firedDate, end);
    // Repeating clears the ring and runs the same length once more, without a Duration in the
    // request.
    s->handle(timerCommand("repeat"), {true, false});
    EXPECT_FALSE(s->timer()->firing);
    EXPECT_EQ(s->timer()->state, kQZTimerRunning);
    EXPECT_EQ(s->timer()->duration, 60);
    // Only the tool ends a timer at once.
    EXPECT_TRUE(s->handle(timerCommand("fire"), {true, false}).get("Error"));
    s->handle(timerCommand("fire"), {false, true});
    EXPECT_TRUE(s->timer()->firing);
    s->handle(timerCommand("dismiss"), {true, false});
    EXPECT_EQ(s->timer()->state, kQZTimerStopped);
    s.reset();
    // A dismissed timer stays in the store as a stopped one, unlike the state before the first
    // start, when there is none.
    EXPECT_EQ(open()->timer()->state, kQZTimerStopped);  // kept
}

// A timer ended at once that the store does not take is no change: it runs
// on to its own end, as the store still holds it.
TEST_F(TimeAppsServiceTest, ATimerEndedAtOnceThatIsNotStoredRunsOn) {
    auto s = open();
    int changes = 0;
    s->setTimerChangeHandler([&] { ++changes; });
    ASSERT_FALSE(s->handle(timerStart(Value(60.0)), {true, false}).get("Error"));
    const TimerRecord started = *s->timer();
    // Leaves out the change made by the start, so that the count speaks of the fire command alone.
    changes = 0;
    {
        // The trigger is added from a second connection while the service is open. It aborts each
        // insert into the timer table, much as a full disk would refuse the write.
        sqlite::Db db;
        ASSERT_FALSE(sqlite::open(db, paths::resolve(kStorePath), sqlite::Options{}));
        ASSERT_FALSE(sqlite::exec(db.db, "CREATE TRIGGER refused BEFORE INSERT ON timer BEGIN SELECT RAISE(ABORT, 'full'); END"));
    }
    Value reply = s->handle(timerCommand("fire"), {false, true});
    // The reply carries an error and no Changed, and the record in memory is the one from before:
    // memory must not run ahead of the store.
    EXPECT_TRUE(reply.get("Error"));
    EXPECT_FALSE(reply.get("Changed"));
    ASSERT_TRUE(s->timer());
    EXPECT_EQ(*s->timer(), started);
    EXPECT_EQ(changes, 0);
    // Opened again, to show that the store too still holds the timer as it was started.
    s.reset();
    EXPECT_EQ(*open()->timer(), started);
}

TEST_F(TimeAppsServiceTest, TheAlertSoundIsRecorded) {
    auto s = open();
    // Sends one sound request as a client. Kind and ID together say whose sound it is; Nightstand
    // is kept with the event.
    auto sound = [&](const char *command, const char *kind, const char *id, bool nightstand) {
        return s->handle(Value(Value::Dictionary{{"Operation", Value("Sound")}, {"Command", Value(command)},
                                                 {"Kind", Value(kind)}, {"ID", Value(id)},
                                                 {"Nightstand", Value(nightstand)}}),
                         {true, false});
    };
    // Playing in the reply speaks of all sounds together. With an alarm and a timer both sounding,
    // stopping the alarm still answers true, and it turns false when the timer stops as well.
    EXPECT_TRUE(sound("play", "alarm", "A", true).get("Playing")->boolValue());
    EXPECT_TRUE(sound("play", "timer", "T", false).get("Playing")->boolValue());
    EXPECT_TRUE(sound("stop", "alarm", "A", true).get("Playing")->boolValue());
    EXPECT_FALSE(sound("stop", "timer", "T", false).get("Playing")->boolValue());
    EXPECT_TRUE(sound("play", "bell", "A", false).get("Error"));
    Value got = s->handle(Value(Value::Dictionary{{"Operation", Value("Sound")}, {"Command", Value("get")}}), {true, false});
    // Four events for the four requests taken, the oldest first. The refused kind "bell" left no
    // event.
    ASSERT_EQ(got.get("Events")->size(), 4u);
    EXPECT_EQ(got.get("Events")->at(0)->get("Event")->stringValue(), "play");
    EXPECT_TRUE(got.get("Events")->at(0)->get("Nightstand")->boolValue());
}

class AlarmClientTest : public StopwatchModelTest {
  protected:
    // The shared firing queues are dropped first, while the in-process service is still in place;
    // the base class then takes the model and the service away.
    void TearDown() override {
        TKSFiringAlertManager::_resetShared();
        StopwatchModelTest::TearDown();
    }
};

TEST_F(AlarmClientTest, ManagersKeepOneObjectPerAlarmAndPostWhatChanged) {
    std::vector<std::string> names;
    std::vector<Id> addedAlarms;
    // Without a name the observer hears every notification, which the callback sifts: names that
    // begin with QZAlarmManager, and the one for firing alarms. For added alarms it also keeps the
    // objects that the notification carries.
    notify::Center::defaultCenter().addObserver(
        std::nullopt, nullptr, nullptr,
        [&](const notify::Notification &n) {
            if (n.name.rfind("QZAlarmManager", 0) == 0 || n.name == TKSAlarmModelFiringAlarmsDidChange) names.push_back(n.name);
            if (n.name == QZAlarmManagerAlarmsAdded) {
                auto info = std::static_pointer_cast<runtime::QFDictionary>(n.objectUserInfo);
                addedAlarms = ui::objectsOf(info->objectForKey(QZAlarmManagerAlarmsKey));
            }
        },
        this);
    // The manager and the firing queue are made before the alarm is added, so each has to learn of
    // it as a change.
    auto manager = ui::make<QZAlarmManager>(QZAlarmManager::runtimeClass(), runtime::selector("init"));
    auto queue = TKSFiringAlertManager::sharedAlarmManager();
    auto made = ui::make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), runtime::selector("init"));
    made->setHour(7);
    made->setTitle("Swim");
    manager->addAlarm(made);
    // The order counts for those who listen: first which alarms were added, then that the list
    // changed, then that the next alarm to ring is another.
    EXPECT_EQ(names, (std::vector<std::string>{QZAlarmManagerAlarmsAdded, QZAlarmManagerAlarmsChanged,
                                               QZAlarmManagerNextAlarmChanged}));
    ASSERT_EQ(manager->alarmCount(), 1u);
    Id listed = manager->alarmAtIndex(0);
    ASSERT_EQ(addedAlarms.size(), 1u);
    // The notification carries the same object that the manager lists, not a copy, so a listener
    // can look it up by pointer.
    EXPECT_EQ(addedAlarms[0], listed);
    EXPECT_EQ(manager->indexForAlarm(listed), 0);
    // The alarm made by the caller still finds its place after it was added, while a newly made
    // one that was not added is not found.
    EXPECT_EQ(manager->indexForAlarm(made), 0);
    EXPECT_EQ(manager->indexForAlarm(ui::make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), runtime::selector("init"))),
              kQZNotFound);
    EXPECT_EQ(manager->alarmAtIndex(1), nullptr);

    // Fired elsewhere, it heads the firing queue; snoozed, it rings later.
    service_->handle(alarmCommand("fire", made->alarmIDString()), {false, true});
    // Forgets the names posted for the add. The change was made at the service, so both clients
    // are refreshed by hand instead of waiting for its announcement.
    names.clear();
    queue->_store()->_refresh();
    manager->_refresh();
    ASSERT_EQ(queue->numFiringAlerts(), 1u);
    auto firing = runtime::cast<QZAlarm>(queue->nextFiringAlert());
    ASSERT_TRUE(firing);
    EXPECT_EQ(firing->alarmIDString(), made->alarmIDString());
    EXPECT_NE(std::find(names.begin(), names.end(), TKSAlarmModelFiringAlarmsDidChange), names.end());
    // The date before snoozing, to show below that the snooze moved it.
    auto before = runtime::cast<runtime::QFDate>(firing->nextFireDate())->timeIntervalSinceReferenceDate();
    queue->snoozeFiringAlert(firing);
    EXPECT_EQ(queue->numFiringAlerts(), 0u);
    EXPECT_TRUE(firing->isSnoozed());  // the same object, changed in place
    manager->_refresh();
    auto mine = runtime::cast<QZAlarm>(manager->alarmAtIndex(0));
    // The manager goes on listing the object it had at first, with new content, so a view that
    // holds on to it need not look it up again.
    EXPECT_EQ(mine, listed);
    EXPECT_TRUE(mine->isSnoozed());
    EXPECT_NE(runtime::cast<runtime::QFDate>(mine->nextFireDate())->timeIntervalSinceReferenceDate(), before);
    manager->removeAlarm(mine);
    EXPECT_EQ(manager->alarmCount(), 0u);
}

// An edit the store does not take (a full disk) is not left shown as made:
// the manager tells those showing the edited copy of the alarm as stored.
TEST_F(AlarmClientTest, AnUpdateTheStoreRefusesIsToldAsTheStoredAlarm) {
    auto manager = ui::make<QZAlarmManager>(QZAlarmManager::runtimeClass(), runtime::selector("init"));
    auto made = ui::make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), runtime::selector("init"));
    made->setHour(7);
    manager->addAlarm(made);
    ASSERT_EQ(manager->alarmCount(), 1u);
    // The object the manager lists, kept to see whether the refused edit leaves a mark on it.
    auto stored = runtime::cast<QZAlarm>(manager->alarmAtIndex(0));
    ASSERT_TRUE(stored && stored->isEnabled());
    {
        // From now on each insert into the alarms table is aborted, so the update below cannot be
        // stored.
        sqlite::Db db;
        ASSERT_FALSE(sqlite::open(db, paths::resolve(kStorePath), sqlite::Options{}));
        ASSERT_FALSE(sqlite::exec(db.db, "CREATE TRIGGER refused BEFORE INSERT ON alarms BEGIN SELECT RAISE(ABORT, 'full'); END"));
    }
    std::vector<Id> told;
    notify::Center::defaultCenter().addObserver(
        QZAlarmManagerAlarmsUpdated, nullptr, nullptr,
        [&](const notify::Notification &n) {
            auto info = std::static_pointer_cast<runtime::QFDictionary>(n.objectUserInfo);
            told = ui::objectsOf(info->objectForKey(QZAlarmManagerAlarmsKey));
        },
        this);
    // A copy made from the listed alarm, so switching it off does not touch the object the manager
    // lists.
    auto edited = ui::make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), runtime::selector("initWithAlarm:"), stored);
    edited->setEnabled(false);
    manager->updateAlarm(edited);
    // The answer comes in later through the main run loop, which the wait has to run itself.
    ASSERT_TRUE(waitUntil([&] {
        dispatch::RunLoop::main().runFor(std::chrono::milliseconds(10));
        return !told.empty();
    }, std::chrono::seconds(20)));
    // The notification names the listed alarm, still switched on. Whoever showed the edited copy
    // gets the true state back from it, and the service holds the same.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], Id(stored));
    EXPECT_TRUE(stored->isEnabled());
    EXPECT_TRUE(service_->alarms()[0].enabled);
}

TEST_F(AlarmClientTest, TheTimerQueueHoldsTheEndedTimerAndTheSoundFollows) {
    int queueChanges = 0;
    notify::Center::defaultCenter().addObserver(
        std::string(TKSTimerModelFiringTimersDidChange), nullptr, nullptr,
        [&](const notify::Notification &) { ++queueChanges; }, this);
    auto manager = ui::make<QZTimerManager>(QZTimerManager::runtimeClass(), runtime::selector("init"));
    // No timer has been started, and asking for one gives null and not a stopped timer.
    EXPECT_FALSE(manager->getCurrentTimerSync());
    auto queue = TKSFiringAlertManager::sharedTimerManager();
    manager->_start(30);
    auto timer = runtime::cast<QZTimer>(manager->getCurrentTimerSync());
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->state(), kQZTimerRunning);
    // Ended at the service with the control tool's flag, so the queue learns of it on its own
    // refresh, which posts the first of the two queue changes.
    service_->handle(timerCommand("fire"), {false, true});
    queue->_timerStore()->_refresh();
    ASSERT_EQ(queue->numFiringAlerts(), 1u);
    auto ended = runtime::cast<QZTimer>(queue->nextFiringAlert());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->firedDate());
    EXPECT_EQ(queueChanges, 1);
    auto sound = TKSAlarmTimerAlertSoundController::sharedAlertSoundController();
    sound->playSoundForQZTimer(ended);
    EXPECT_TRUE(sound->isPlayingSound());
    sound->stopSoundForQZTimer(ended);
    EXPECT_FALSE(sound->isPlayingSound());
    // Repeating takes the timer out of the queue, the second queue change, and sets the service's
    // timer running again.
    queue->repeatFiringAlert(ended);
    EXPECT_EQ(queue->numFiringAlerts(), 0u);
    EXPECT_EQ(queueChanges, 2);
    EXPECT_EQ(runtime::cast<QZTimer>(manager->getCurrentTimerSync())->state(), kQZTimerRunning);
}

// Alerts can also reach a queue from outside its store. The timer here is made on the spot and the
// service knows nothing of it.
TEST_F(AlarmClientTest, AnAlertHandedInJoinsItsQueueByFiredDate) {
    auto queue = TKSFiringAlertManager::sharedTimerManager();
    auto made = ui::make<QZMutableTimer>(QZMutableTimer::runtimeClass(), runtime::selector("initWithState:duration:"),
                                         int64_t{kQZTimerRunning}, 0.0);
    made->setFiredDate(std::make_shared<runtime::QFDate>(clock::absoluteTime()));
    auto alert = ui::make<TKSFiringAlert>(TKSFiringAlert::runtimeClass(),
                                          runtime::selector("initWithAlertable:bulletin:alertProvider:"), Id(made),
                                          Id(), Id());
    queue->addAlert(alert);
    // The same alert again does not make a second entry, so an alert that arrives by two ways
    // rings once.
    queue->addAlert(alert);  // once only
    ASSERT_EQ(queue->numFiringAlerts(), 1u);
    // The queue hands back the timer inside the alert and not the alert that wraps it.
    EXPECT_EQ(queue->nextFiringAlert(), made);
    // An alarm is not the timer queue's.
    auto alarm = ui::make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), runtime::selector("init"));
    // The timer queue turns an alarm away, and its count stays at one.
    queue->addAlert(ui::make<TKSFiringAlert>(TKSFiringAlert::runtimeClass(),
                                             runtime::selector("initWithAlertable:bulletin:alertProvider:"), Id(alarm),
                                             Id(), Id()));
    EXPECT_EQ(queue->numFiringAlerts(), 1u);
    EXPECT_FALSE(queue->alertProviderWantsAlertForBulletin(nullptr, nullptr));
    queue->dismissFiringAlert(made);
    EXPECT_EQ(queue->numFiringAlerts(), 0u);
}

// The mask has Monday in bit 0, so 5, which is 1 + 4, stands for Monday and Wednesday. The flags
// pick the wording: 31 reads "Every weekday" or "Weekdays", and a mask of 0 reads "Never" only
// where that is asked for and is left blank otherwise.
TEST(AlarmRepeatTextTest, MasksReadAsDays) {
    struct Case {
        int64_t mask;
        bool longVersion, weekday, never;
        const char *text;
    } cases[] = {{0, false, false, true, "Never"}, {0, false, false, false, ""}, {127, false, false, false, "Every day"},
                 {31, false, true, false, "Every weekday"}, {31, false, false, false, "Weekdays"},
                 {96, false, false, false, "Weekends"}, {5, false, false, false, "Mon Wed"},
                 {5, true, false, false, "Monday Wednesday"}};
    for (const Case &c : cases)
        EXPECT_EQ(QZAlarmManager::daySettingToStringLongVersionEveryWeekdayVersionShowNever(c.mask, c.longVersion,
                                                                                           c.weekday, c.never),
                  c.text);
}

TEST(AlarmDeadServiceTest, TheNextAlarmAndTimerAreTheLastKnownWhenTheServiceHangs) {
    corvel::testing::TempRoot root;
    serveInProcessForTesting(nullptr);
    // A service that takes requests and never answers.
    auto queue = dispatch::Queue::createSerial("test.silent");
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    auto listener = ipc::Listener::create(kServiceName, queue);
    ASSERT_TRUE(listener);
    listener->setEventHandler([&peers](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        // The peer is accepted and its messages are dropped. The connection stays up and reports
        // no error, so the client's own time limit is the one thing that can end its wait.
        event.peer->setEventHandler([](const Value &) {});
        event.peer->activate();
        peers.push_back(event.peer);
    });
    listener->activate();
    // Collects the log, in which each manager has to say that its store did not answer.
    platform::log::MemorySink sink;
    // Both asked at once: each waits out its own answer time side by side.
    auto manager = std::make_shared<QZAlarmManager>();
    auto timers = std::make_shared<QZTimerManager>();
    auto timed = [](auto ask) {
        // The async policy starts a thread at once. Without it the call might be put off until
        // get, and the two waits would come one after the other. The clock is read inside the
        // thread, so each call is timed by itself.
        return std::async(std::launch::async, [ask] {
            const auto started = std::chrono::steady_clock::now();
            const bool got = bool(ask());
            return std::make_pair(got, std::chrono::steady_clock::now() - started);
        });
    };
    // The lambda holds the manager by shared pointer, so the object lives as long as the thread
    // that asks it.
    auto nextAlarm = timed([manager] { return manager->nextAlarmSync(); });
    auto currentTimer = timed([timers] { return timers->getCurrentTimerSync(); });
    const auto [next, waited] = nextAlarm.get();
    // Nothing was known before the service went silent, so the last known alarm is none.
    EXPECT_FALSE(next);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(sink.contains("The alarm store does not answer"));
    const auto [timer, timerWaited] = currentTimer.get();
    EXPECT_FALSE(timer);
    EXPECT_LT(timerWaited, 3s);
    EXPECT_TRUE(sink.contains("The timer store does not answer"));
    // The listener is cancelled and the peers are cleared on their own queue, after the handlers
    // queued before, since the event handler refers to the local list.
    listener->cancel();
    queue->sync([&] { peers.clear(); });
}

// ---- the daemon as a process ----

std::string self() {
    char buf[4096];
    // The path of this test's own executable, under which the entitlement policy lists it.
    // readlink adds no terminating zero, so the string is made from the length returned; a failure
    // gives an empty one.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Asks over IPC, as another process would, even while an in-process service is set, and gives up
// after ten seconds.
Value ask(const Value &request) { return ipc::requestOnce("timeapps test", kServiceName, request, 10s); }

// Stops the launcher however a test ends, a failed assertion included. The tests declare it after
// their root, so it is destroyed first and the process has been told to stop and waited for before
// the root goes.
struct Launcher {
    ChildProcess process;
    ~Launcher() {
        if (!process.running()) return;
        process.signal(SIGTERM);
        process.wait(30s);
    }
};

// A timer's length the service would refuse is the tool's bad use, told
// before it asks the service for anything.
TEST(TimeAppsToolTest, ATimerOfNoUsableLengthIsBadUse) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/tool.out";
    // nan and inf can be read as numbers, and 1e400 is beyond the range of a double, so checking
    // that the text is a number is not enough. 86401 is one second over the limit.
    for (const char *seconds : {"nan", "inf", "-1", "86401", "1e400"}) {
        SCOPED_TRACE(seconds);
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TIMEAPPSCTL_PATH, {"timer", "start", seconds});
        auto rc = p.wait(20s);
        // The tool has to have ended in time and by itself, not by a signal, before its exit code
        // can be read.
        ASSERT_TRUE(rc && WIFEXITED(*rc));
        EXPECT_EQ(WEXITSTATUS(*rc), 2);
        const std::string text = corvel::testing::readFile(out);
        // rfind from position 0 asks whether the output begins with this text. No service runs in
        // this root, so a tool that asked first would report a missing answer instead.
        EXPECT_EQ(text.rfind("corvel-timeappsctl: a timer runs 0 to 86400 seconds\nusage: ", 0), 0u) << text;
    }
}

// With the service gone (stopped, or restarting) an update says only that
// it had no answer: nothing tells the alarm is not there.
TEST(TimeAppsToolTest, AnUpdateThatReachesNoServiceDoesNotSayTheAlarmIsGone) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/tool.out";
    auto p = ChildProcess::startWithOutputIn(out, CORVEL_TIMEAPPSCTL_PATH, {"alarm", "update", "ctl-1-1", "07:30"});
    auto rc = p.wait(20s);
    ASSERT_TRUE(rc && WIFEXITED(*rc));
    // Exit code 1 stands for a request that failed, as against 2 for bad use: the command line was
    // right, but nobody answered.
    EXPECT_EQ(WEXITSTATUS(*rc), 1);
    const std::string text = corvel::testing::readFile(out);
    EXPECT_NE(text.find("corvel-timeappsctl: no answer from com.ovrin.corvel-timeappsd\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("no alarm"), std::string::npos) << text;
}

TEST(TimeAppsDaemonTest, TheLauncherStartsItOnFirstUseAndOnlyEntitledPeersDriveIt) {
    corvel::testing::TempRoot root;
    // At first the policy names the tool alone, so the requests of this process come without any
    // right.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{CORVEL_TIMEAPPSCTL_PATH, {{kControlEntitlement, Value(true)}}}}));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                          CORVEL_TIMEAPPSD_PATH));
    // It looks for what is due fifty times a second, not once.
    ASSERT_TRUE(prefs::setValue(kSettingsDomain, kDueCheckIntervalKey, Value(0.02)));
    Launcher launcher{ChildProcess::start(CORVEL_LAUNCHD_PATH)};
    // Unentitled, this process is refused, and nothing changes.
    Value refused;
    // Until the launcher and the service are up, a request gives no dictionary or an error event,
    // and the wait goes on. What ends it is a real reply from the service.
    ASSERT_TRUE(waitUntil([&] {
        refused = ask(command("start"));
        return refused.isDictionary() && !ipc::isErrorEvent(refused);
    }, 20s));
    EXPECT_TRUE(refused.get("Error")) << refused.description();

    // Written as a whole, so the tool's entry is repeated beside the new one for this process. The
    // service is already running and has to go by the new policy.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{CORVEL_TIMEAPPSCTL_PATH, {{kControlEntitlement, Value(true)}}},
               {self(), {{kClientEntitlement, Value(true)}}}}));
    Value started = ask(command("start"));
    ASSERT_TRUE(started.get("Stopwatch")) << started.description();
    // A running stopwatch takes no start. Changed being true therefore also proves that none of
    // the refused starts above had set it running.
    EXPECT_TRUE(started.get("Changed")->boolValue());

    // The tool laps and reads it.
    auto tool = [&](std::vector<std::string> args) {
        // Runs the tool to its end and gives back its exit code with what it printed; -1 stands
        // for a tool that was killed or did not end in time.
        std::string out = root.path() + "/tool.out";
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TIMEAPPSCTL_PATH, args);
        auto rc = p.wait(20s);
        return std::make_pair(rc && WIFEXITED(*rc) ? WEXITSTATUS(*rc) : -1, corvel::testing::readFile(out));
    };
    EXPECT_EQ(tool({"stopwatch", "lap"}).first, 0);
    auto [rc, text] = tool({"stopwatch"});
    ASSERT_EQ(rc, 0);
    // Without a verb the tool prints the record as a property list, in the same dictionary form
    // that goes over IPC, so fromValue can read it.
    auto listed = plist::parse(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(listed);
    auto record = StopwatchRecord::fromValue(*listed);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, kStopwatchRunning);
    EXPECT_EQ(record->laps.size(), 1u);
    EXPECT_EQ(tool({"stopwatch", "explode"}).first, 2);

    // A tool-added alarm reaches a client; fired, it heads the queue;
    // snoozed, it rings later.
    serveInProcessForTesting(nullptr);
    std::vector<std::string> added;
    // Registered under the address of the local list, which serves as the key to remove it by at
    // the end.
    notify::Center::defaultCenter().addObserver(
        QZAlarmManagerAlarmsAdded, nullptr, nullptr, [&](const notify::Notification &n) { added.push_back(n.name); },
        &added);
    auto manager = ui::make<QZAlarmManager>(QZAlarmManager::runtimeClass(), runtime::selector("init"));
    auto queue = TKSFiringAlertManager::sharedAlarmManager();
    auto pump = [](std::function<bool()> done) {
        return waitUntil(
            [&] {
                // Changes made by other processes arrive through the main run loop, so each look
                // at the condition first lets it run for a moment.
                dispatch::RunLoop::main().runFor(20ms);
                return done();
            },
            20s);
    };
    auto [addRc, idText] = tool({"alarm", "add", "07:30", "0", "Swim"});
    ASSERT_EQ(addRc, 0);
    // The first line the tool prints is the ID of the new alarm.
    std::string id = idText.substr(0, idText.find('\n'));
    ASSERT_TRUE(pump([&] { return !added.empty(); }));
    ASSERT_TRUE(manager->alarmWithIDString(id));
    EXPECT_EQ(tool({"alarm", "fire", id}).first, 0);
    ASSERT_TRUE(pump([&] { return queue->numFiringAlerts() == 1; }));
    auto firing = runtime::cast<QZAlarm>(queue->nextFiringAlert());
    ASSERT_TRUE(firing);
    EXPECT_EQ(firing->alarmIDString(), id);
    double before = runtime::cast<runtime::QFDate>(firing->nextFireDate())->timeIntervalSinceReferenceDate();
    queue->snoozeFiringAlert(firing);
    // The object the manager lists. The snooze goes in through the queue, so the manager hears of
    // it by the service's announcement and the test has to wait for that.
    auto mine = runtime::cast<QZAlarm>(manager->alarmWithIDString(id));
    ASSERT_TRUE(pump([&] { return mine->isSnoozed(); }));
    EXPECT_NE(runtime::cast<runtime::QFDate>(mine->nextFireDate())->timeIntervalSinceReferenceDate(), before);
    // A timer of no length ends by the daemon's own next tick.
    EXPECT_EQ(tool({"timer", "start", "0"}).first, 0);
    auto timerQueue = TKSFiringAlertManager::sharedTimerManager();
    ASSERT_TRUE(pump([&] { return timerQueue->numFiringAlerts() == 1; }));
    // A timer ringing already is not fired again, and the tool says so.
    auto [fireRc, fireText] = tool({"timer", "fire"});
    // Exit code 1 and not 2: the command is well formed, but the state of the timer does not allow
    // it.
    EXPECT_EQ(fireRc, 1);
    EXPECT_EQ(fireText, "corvel-timeappsctl: no running timer to fire\n");
    TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->playSoundForQZTimer(timerQueue->nextFiringAlert());
    auto [soundRc, soundText] = tool({"sound"});
    EXPECT_EQ(soundRc, 0);
    EXPECT_NE(soundText.find("<string>timer</string>"), std::string::npos) << soundText;
    // The observer refers to the local list and is removed before the list goes out of scope; the
    // manager and the shared queues are let go after it.
    notify::Center::defaultCenter().removeObservers(&added);
    manager.reset();
    TKSFiringAlertManager::_resetShared();
    serveInProcessForTesting(nullptr);
}

// A zone set by another process (the time daemon, a host) moves the next
// date the tool lists to the alarm's hour in that zone.
TEST(TimeAppsDaemonTest, TheRunningServiceMovesAlarmsToANewZone) {
    corvel::testing::TempRoot root;
    // Set before the daemon starts, so that the alarm gets its first date in Paris time.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Europe/Paris"), 0);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{CORVEL_TIMEAPPSCTL_PATH, {{kControlEntitlement, Value(true)}}}}));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                          CORVEL_TIMEAPPSD_PATH));
    // It looks for what is due fifty times a second, not once.
    ASSERT_TRUE(prefs::setValue(kSettingsDomain, kDueCheckIntervalKey, Value(0.02)));
    Launcher launcher{ChildProcess::start(CORVEL_LAUNCHD_PATH)};
    const std::string out = root.path() + "/tool.out";
    auto tool = [&](std::vector<std::string> args) {
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TIMEAPPSCTL_PATH, args);
        auto rc = p.wait(20s);
        return std::make_pair(rc && WIFEXITED(*rc) ? WEXITSTATUS(*rc) : -1, corvel::testing::readFile(out));
    };
    std::pair<int, std::string> added;
    // Tried again until the tool succeeds, since the service may not be up at the first attempt.
    ASSERT_TRUE(waitUntil([&] { return (added = tool({"alarm", "add", "07:30", "0", "Flight"})).first == 0; }, 20s));
    // The date of the one alarm as the tool lists it. Anything else, such as a failed run,
    // unreadable output or another number of alarms, gives 0, which the wait below takes for not
    // there yet.
    auto listedDate = [&]() -> double {
        auto [rc, text] = tool({"alarm", "list"});
        auto list = plist::parse(Bytes(text.begin(), text.end()));
        if (rc != 0 || !list || !list->asArray() || list->asArray()->size() != 1) return 0;
        auto alarm = AlarmRecord::fromValue((*list->asArray())[0]);
        return alarm ? alarm->nextFireDate : 0;
    };
    EXPECT_DOUBLE_EQ(localMinute(listedDate(), "Europe/Paris"), 7 * 60 + 30);
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Kolkata"), 0);
    double date = 0;
    // Nobody tells the daemon of the new zone here; it has to notice by itself between its checks,
    // so the test polls until the listed date falls on 07:30 in Kolkata.
    EXPECT_TRUE(waitUntil([&] {
        date = listedDate();
        return date > 0 && localMinute(date, "Asia/Kolkata") == 7 * 60 + 30;
    }, 20s)) << date;
}

// The running service, its clock set back by another process a little
// after a repeating alarm rang and was dismissed, does not ring it again.
TEST(TimeAppsDaemonTest, AClockSetBackAfterARingDoesNotRingTheAlarmAgain) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self(), {{kClientEntitlement, Value(true)}}}}));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                          CORVEL_TIMEAPPSD_PATH));
    // It looks for what is due fifty times a second, not once.
    ASSERT_TRUE(prefs::setValue(kSettingsDomain, kDueCheckIntervalKey, Value(0.02)));
    Launcher launcher{ChildProcess::start(CORVEL_LAUNCHD_PATH)};
    // The single alarm of a reply that lists exactly one. An error reply, or a list of another
    // length, gives nothing.
    auto alarm = [](const Value &reply) -> std::optional<AlarmRecord> {
        const Value *list = reply.get("Alarms");
        if (!list || !list->asArray() || list->asArray()->size() != 1) return std::nullopt;
        return AlarmRecord::fromValue((*list->asArray())[0]);
    };
    const Value list(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("list")}});
    std::optional<AlarmRecord> added;
    ASSERT_TRUE(waitUntil([&] { return bool(added = alarm(ask(alarmWith("add", anAlarm("R", 7, 30, kRepeatEveryDay))))); }, 20s));
    const double due = added->nextFireDate;
    // The daemon reads the same platform clock, so moving it here makes the alarm due there, and
    // its next check has to ring it.
    moveClock(due - clock::absoluteTime());
    ASSERT_TRUE(waitUntil([&] { auto a = alarm(ask(list)); return a && a->firing; }, 20s));
    auto dismissed = alarm(ask(alarmCommand("dismiss", "R")));
    ASSERT_TRUE(dismissed && !dismissed->firing);
    const double next = dismissed->nextFireDate;
    // The next date belongs to another day; it is the date that must still stand at the end.
    ASSERT_GT(next, due + 3600);
    // Back to a twentieth of a second before the alarm's time. A timer
    // started then, longer than that, ends past it and fires on the
    // service's first tick past it, which fires the due alarms before the
    // due timer: once it has fired, the alarm had its chance.
    moveClock(due - 0.05 - clock::absoluteTime());
    // Started about 0.05 seconds before the alarm's time, a timer of 0.08 seconds ends at least
    // 0.03 seconds after it.
    ASSERT_TRUE(ask(timerStart(Value(0.08))).get("Timer"));
    ASSERT_TRUE(waitUntil([&] {
        const Value reply = ask(timerCommand("get"));
        const auto t = reply.get("Timer") ? TimerRecord::fromValue(*reply.get("Timer")) : std::nullopt;
        return t && t->firing;
    }, 20s));
    // The timer has fired, so the daemon has passed the alarm's time again. A silent alarm is now
    // a decision and not just a check that has not come yet.
    auto after = alarm(ask(list));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->firing);
    EXPECT_EQ(after->nextFireDate, next);
}

// A manager starts following the store off its caller's queue; a change made
// before it follows is read once it does, not left until the next one.
TEST(TimeAppsDaemonTest, AManagerHearsOfAnAlarmAddedAsItIsMade) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self(), {{kClientEntitlement, Value(true)}}}}));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                          CORVEL_TIMEAPPSD_PATH));
    Launcher launcher{ChildProcess::start(CORVEL_LAUNCHD_PATH)};
    Value alarms(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("list")}});
    // The daemon has to be up and answering before the pool is blocked, so that the one thing held
    // back later is the manager's registration.
    ASSERT_TRUE(waitUntil([&] { return ask(alarms).get("Alarms") != nullptr; }, 20s));

    serveInProcessForTesting(nullptr);
    std::vector<std::string> added;
    notify::Center::defaultCenter().addObserver(
        QZAlarmManagerAlarmsAdded, nullptr, nullptr, [&](const notify::Notification &n) { added.push_back(n.name); },
        &added);
    // Every pool worker busy: the manager's registration waits behind them
    // until the alarm is in.
    struct Hold {
        // Held by shared pointers because the blocks on the pool have their own copies: if the
        // test returns early, they can still read the flags after this struct is gone.
        std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<unsigned>> busy = std::make_shared<std::atomic<unsigned>>(0);
        // Sets the workers free on every way out of the test. Blocks left waiting would hold the
        // process-wide pool for the tests that follow.
        ~Hold() { *release = true; }
    } hold;
    // One block for each worker. hardware_concurrency may answer 0, hence the lower bound of 2.
    // The number has to fit the pool: with fewer workers than blocks, the wait for all of them to
    // be busy would run out.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i)
        dispatch::Queue::global()->async([release = hold.release, busy = hold.busy] {
            ++*busy;
            while (!*release) std::this_thread::sleep_for(1ms);
            --*busy;
        });
    ASSERT_TRUE(waitUntil([&] { return *hold.busy == workers; }, 20s));
    // Made while the pool is full, so its registration is queued but cannot run yet.
    auto manager = ui::make<QZAlarmManager>(QZAlarmManager::runtimeClass(), runtime::selector("init"));
    AlarmRecord alarm;
    alarm.alarmID = "6F1C2B3A-0000-4000-8000-00000000A1A1";
    alarm.hour = 6;
    Value add(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("add")}, {"Alarm", alarm.toValue()}});
    // The alarm is added and announced while the manager does not follow the store. No later
    // change comes, so the manager can learn of it just by reading the store once it does follow.
    Value took = ask(add);
    *hold.release = true;
    // The workers must have left their loops before the result is judged, which also lets the
    // registration run.
    ASSERT_TRUE(waitUntil([&] { return *hold.busy == 0; }, 20s));
    ASSERT_TRUE(took.get("Alarms")) << took.description();
    EXPECT_TRUE(waitUntil(
        [&] {
            // The news of the added alarm is delivered on the main run loop, run here in short
            // turns.
            dispatch::RunLoop::main().runFor(20ms);
            return !added.empty();
        },
        20s));
    EXPECT_TRUE(manager->alarmWithIDString(alarm.alarmID));
    notify::Center::defaultCenter().removeObservers(&added);
    manager.reset();
    serveInProcessForTesting(nullptr);
}

// corvel-timeappsd under the launcher meets a store written over: it sets
// it aside and serves, where it would otherwise exit at every start.
TEST(TimeAppsDaemonTest, ADamagedStoreDoesNotKeepTheDaemonFromServing) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self(), {{kClientEntitlement, Value(true)}}}}));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                          CORVEL_TIMEAPPSD_PATH));
    // Written before the launcher starts, so the damaged file is what the daemon finds at its
    // first opening. The root is new and may lack the directories on the way to the store, so they
    // are made first.
    const std::string store = root.resolve(kStorePath);
    const std::string garbage(6000, '\x7e');
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    ASSERT_TRUE(paths::writeFileWhole(store, garbage, 0600));
    Launcher launcher{ChildProcess::start(CORVEL_LAUNCHD_PATH)};
    Value alarms(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("list")}});
    // An answer with a list of alarms, even an empty one, shows that the daemon got past opening
    // its store and is serving.
    EXPECT_TRUE(waitUntil([&] { return ask(alarms).get("Alarms") != nullptr; }, 20s));
    // The damaged file is kept whole beside the new store and not thrown away.
    EXPECT_EQ(corvel::testing::readFile(store + ".unreadable"), garbage);
}

}  // namespace
