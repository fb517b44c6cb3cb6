// Setup time and zone, the resets, power on, the markers and the restored
// clock filter.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"
#include "platform/paths/paths.h"
#include "system/time/common/time_utilities.h"
#include "system/time/daemon/tests/core_fixture.h"

namespace sys::testing {
namespace {

using platform::Value;
namespace fs = std::filesystem;

// The command name is put in last, so it replaces any TMCommand among the extra entries.
Value command(const char *name, Value::Dictionary more = {}) {
    more["TMCommand"] = Value(name);
    return Value(std::move(more));
}

// True only when the reply has come, holds TMSetupSuccessful and that value equals ok. A reply
// that is absent or lacks the key gives false for either value of ok, so a missing answer never
// passes as a failed setup.
template <class E>
bool answered(const std::shared_ptr<E> &e, bool ok) {
    return e->completed && e->result && e->result->get("TMSetupSuccessful") &&
           e->result->get("TMSetupSuccessful")->boolValue() == ok;
}

class SetupFlowsTest : public CoreFixture {};

TEST_F(SetupFlowsTest, SetupTimeIsAnsweredInOrderOnceTheTimeIsSet) {
    makeCore();
    std::vector<int> order;
    auto request = [&](int n) {
        // The sync call hands requests over one at a time, which fixes their order. The inner
        // handler copies n because it can run long after request() has returned.
        queue->sync([&, n] {
            core->executeCommandWithHandler(command("TMSetupTime"), [&order, n](const std::optional<Value> &r) {
                if (r && r->get("TMSetupSuccessful")->boolValue()) order.push_back(n);
            });
        });
    };
    request(1);
    request(2);
    settle();
    // The time is not set yet, so both handlers are held and none has been called, though both
    // commands are already recorded.
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(onQueue([&] { return core->pendingSetupTimeHandlers(); }), 2u);
    EXPECT_EQ(recordCount(12), 2u);
    run([&] { core->setSystemTimeSet(true); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    run([&] { core->setSystemTimeSet(true); });  // the queue is empty now
    EXPECT_EQ(order.size(), 2u);
    // With the time already set a request is answered within the call itself: 3 is in the list
    // without another setSystemTimeSet.
    request(3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SetupFlowsTest, SetupTimeZoneAnswersOnceByTheFirstNotificationOrTheTimeOut) {
    makeCore();
    // Already set: true at once, nothing asked for.
    ASSERT_TRUE(platform::prefs::setValue(kTMDateTimeDomain, kTMTimeZoneSetKey, Value(true)));
    auto e = execute(command("TMSetupTimeZone"));
    EXPECT_TRUE(answered(e, true));
    EXPECT_EQ(postedCount(kTMAutomaticTimeZoneUpdateNeededNotification), 0u);

    ASSERT_TRUE(platform::prefs::setValue(kTMDateTimeDomain, kTMTimeZoneSetKey, Value(false)));
    // The machinery fails: false, and a later change answers nothing.
    int calls = 0;
    std::optional<bool> outcome;
    // Uses its own handler so that calls can be counted: the rule under test is that one request
    // gets one answer, whatever comes later.
    queue->sync([&] {
        core->executeCommandWithHandler(command("TMSetupTimeZone"), [&](const std::optional<Value> &r) {
            ++calls;
            outcome = r->get("TMSetupSuccessful")->boolValue();
        });
    });
    settle();
    EXPECT_EQ(postedCount(kTMAutomaticTimeZoneUpdateNeededNotification), 1u);
    EXPECT_EQ(calls, 0);
    postSystem(kTMAutomaticTimeZoneUpdateFailedNotification);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(outcome, false);
    // The request was already answered by the failure. Neither this zone change nor the passing of
    // 21 seconds, beyond the 20 second limit, may call the handler again.
    run([&] { localCenter.post(kTMTimeZoneChangeNotification); });
    settle();
    testClock->advance(std::chrono::seconds(21));
    settle();
    EXPECT_EQ(calls, 1);

    // A zone change answers true.
    auto changed = execute(command("TMSetupTimeZone"));
    run([&] { localCenter.post(kTMTimeZoneChangeNotification); });
    settle();
    EXPECT_TRUE(answered(changed, true));

    // Nothing comes: after 20 s, true when the zone got set meanwhile.
    for (bool setMeanwhile : {false, true}) {
        SCOPED_TRACE(setMeanwhile);
        ASSERT_TRUE(platform::prefs::setValue(kTMDateTimeDomain, kTMTimeZoneSetKey, Value(false)));
        auto waiting = execute(command("TMSetupTimeZone"));
        // At 19 seconds the request still waits; the further 2 seconds bring it to 21, just past
        // the limit.
        testClock->advance(std::chrono::seconds(19));
        settle();
        EXPECT_FALSE(waiting->completed);
        // Only the stored key changes and no notification is posted, so the request is not
        // answered here. The value is looked at when the time runs out.
        if (setMeanwhile) {
            ASSERT_TRUE(platform::prefs::setValue(kTMDateTimeDomain, kTMTimeZoneSetKey, Value(true)));
        }
        testClock->advance(std::chrono::seconds(2));
        settle();
        EXPECT_TRUE(answered(waiting, setMeanwhile));
        EXPECT_TRUE(sink.contains("TMSetupTimeZone: timed out."));
    }
}

TEST_F(SetupFlowsTest, AZoneResetRecordsItsReasonAndUnconfirmsTheZone) {
    makeCore();
    struct Case {
        // The record holds a number for the reason. "Roaming" is not among the known names and
        // gets 2, the same code as "Unknown".
        const char *reason;
        int64_t code;
    } cases[] = {{"AutomaticTimeZoneEnabled", 0}, {"AirplaneMode", 1}, {"Unknown", 2}, {"Roaming", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        {
            // The lock is held just for the clearing and released before the core is put to work,
            // since recording goes through the same list.
            std::lock_guard lock(mutex);
            records.clear();
        }
        // The zone is confirmed anew in each round, so that the false checked at the end is the
        // work of this reset.
        run([&] { core->setTimeZoneConfirmed(true); });
        execute(command("TMResetTimeZone", {{"TMResetTimeZoneReason", Value(c.reason)}}));
        std::lock_guard lock(mutex);
        bool found = false;
        for (const auto &r : records)
            if (r.at("type").intValue() == 14) {
                found = true;
                EXPECT_EQ(r.at("reason").intValue(), c.code);
            }
        EXPECT_TRUE(found);
        EXPECT_FALSE(core->timeZoneConfirmed());
    }
    // One notification for each of the four resets; clearing the records between rounds does not
    // touch this count.
    EXPECT_EQ(postedCount(kTMAutomaticTimeZoneUpdateNeededNotification), 4u);
}

TEST_F(SetupFlowsTest, ResetToFirstLaunchEndsTheProcessWithoutReplying) {
    makeCore();
    // Brings the cache file into being, so that its absence after the reset proves that it was
    // deleted.
    execute(command("TMSetSourceAvailable", {{"TMSource", Value("NTP")}}));
    ASSERT_TRUE(fs::exists(onQueue([&] { return core->cacheUrl(); })));
    ASSERT_TRUE(platform::prefs::setValue(kTMDateTimeDomain, kTMTimeZoneSetKey, Value(true)));
    auto e = execute(command("TMResetToFirstLaunch"));
    // The reset is seen to finish by the exit status and not by a reply: the command's handler is
    // left uncalled.
    EXPECT_FALSE(e->completed);
    EXPECT_EQ(exitStatus, 0);
    EXPECT_FALSE(fs::exists(onQueue([&] { return core->cacheUrl(); })));
    EXPECT_FALSE(onQueue([&] { return core->isSystemTimeZoneSet(); }));
    EXPECT_EQ(postedCount(kTMClocksyncdResetNotification), 1u);
    EXPECT_EQ(recordCount(15), 1u);
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(unregistered.begin(), unregistered.end(), kTMCheckActiveActivity), unregistered.end());
}

TEST_F(SetupFlowsTest, AFirstRunMarkerSendsPowerOnAndIsCleared) {
    const std::string dir = platform::paths::resolve(kTMDaemonTemporaryFolder);
    ASSERT_TRUE(platform::paths::makeDirectories(dir, 0700));
    const std::string marker = dir + "/com.ovrin.clocksyncd.plist";
    // One byte is enough, for the marker counts by being there. It has to be in place before
    // makeCore(), because the core looks for it while starting.
    std::ofstream(marker).put('x');
    makeCore();
    EXPECT_EQ(recordCount(16), 1u);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(postedCount(kTMTimeZoneConfirmedNotification), 1u);
    // No marker: no power on.
    run([&] { core.reset(); });
    makeCore();
    // The records of both cores are counted together, so a total that stays at 1 means that the
    // second start sent no power on.
    EXPECT_EQ(recordCount(16), 1u);
}

TEST_F(SetupFlowsTest, MarkersStayInOwnerOnlyFoldersAndAreNeverFollowedThroughALink) {
    const std::string outside = root.path() + "/outside";
    { std::ofstream(outside) << "keep me"; }
    const std::string home = platform::paths::resolve(kTMDaemonFolder);
    // The folder is made with the wider mode 0755 on purpose: the 0700 found later shows that the
    // core narrows an existing folder too.
    ASSERT_TRUE(platform::paths::makeDirectories(home, 0755));
    const std::string keepAlive = home + "/com.ovrin.clocksyncd.jobwarden";
    // The link sits exactly where the keep-alive marker belongs. If the core opened it as a plain
    // file, the text in the outside file would be lost.
    fs::create_symlink(outside, keepAlive);
    setPreference("KeepAlive", Value(true));
    sink.clear();
    makeCore();
    // The transaction is held although its marker could not be made, so a failed marker does not
    // turn keep-alive off.
    EXPECT_TRUE(core->keepAliveTransaction());
    EXPECT_TRUE(sink.contains("Unable to create"));
    std::ifstream in(outside);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(platform::paths::resolve(kTMDaemonTemporaryFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Off: the marker goes (the link itself, not what it names).
    setPreference("KeepAlive", Value(false));
    // The stored setting alone does not change a running core here; this call makes it let go of
    // the transaction and remove the marker.
    run([&] { core->configureKeepAlive(); });
    EXPECT_FALSE(core->keepAliveTransaction());
    // is_symlink looks at the link itself, so it shows that the link is gone; the next check shows
    // that its target is still there.
    EXPECT_FALSE(fs::is_symlink(keepAlive));
    EXPECT_TRUE(fs::exists(outside));
    // Removing a marker that is not there logs nothing.
    sink.clear();
    TMDaemonCore::makeFileExistAtPath(false, keepAlive);
    EXPECT_FALSE(sink.contains("Unable to remove"));
}

TEST_F(SetupFlowsTest, AnArchiveOfAnotherClassGivesAFreshFilter) {
    makeCore();
    // The archive is well formed but holds a dictionary, so what fails is the check of the class
    // and not the decoding.
    auto other = platform::archive::archiveValue(Value(Value::Dictionary{{"a", Value(1)}}));
    ASSERT_TRUE(other);
    sink.clear();
    run([&] { core->setupSynthesizerWithData(&*other); });
    EXPECT_TRUE(sink.contains("Expected to decode object of class TMTimeSynthesizer"));
    ASSERT_NE(core->timeSynthesizer(), nullptr);
    // A filter that has been given no time returns null for any moment, which is how a fresh one
    // is recognised.
    EXPECT_EQ(core->timeSynthesizer()->timeAtRtc(clock->coarseMonotonicTime()), nullptr);

    auto own = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(core->timeSynthesizer());
    ASSERT_TRUE(own);
    // The message from the first half has to be cleared, or the check below would find it again. A
    // filter's own archive is taken without that message.
    sink.clear();
    run([&] { core->setupSynthesizerWithData(&*own); });
    EXPECT_FALSE(sink.contains("Expected to decode"));
}

}  // namespace
}  // namespace sys::testing
