/*
 * Drives ASServicesMonitor's watchdogs and keep-alive count under a clock moved by hand, and
 * checks the order of replies, the delegate's notice and the exit callback. The monitor is given
 * its exit action as a callback, so the end of the process becomes an "exit 1" entry in a journal
 * while the test runs on. Reply handlers, the delegate and that callback write to the journal; the
 * tests read it back as a copy or wait for an entry. The clock must be in place before the monitor
 * is built and must outlive it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "assistant/services/host/service_client.h"
#include "assistant/services/host/services_monitor.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

using namespace assistant;
using platform::runtime::Id;

namespace {

// What happened, in order, across the monitor's queue and the test.
struct Journal {
    // Guards events, since the monitor's queue may add an entry while the test is polling.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool has(const std::string &e) {
        // Searches a copy and takes no lock here: the mutex is not recursive, so calling copy()
        // with it held would deadlock.
        auto all = copy();
        return std::find(all.begin(), all.end(), e) != all.end();
    }
};

class RecordingDelegate : public ASServicesMonitorDelegate {
  public:
    explicit RecordingDelegate(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void serviceMonitorWillCrashAssistantServiceDueToPluginAtPathReply(const std::string &path,
                                                                       std::function<void()> reply) override {
        journal_->add("notice " + path);
        // Replying after the entry is written puts the notice ahead of whatever the reply sets
        // off.
        reply();
    }

  private:
    std::shared_ptr<Journal> journal_;
};

class ServicesMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        clock_ = platform::dispatch::TestClock::install();
        // The callback holds its own pointer to the journal, not the fixture, so a late exit still
        // has a live journal to write to, and stays with this monitor's journal even after a test
        // replaces journal_.
        monitor_ = std::make_shared<ASServicesMonitor>(kDefaultWatchdogTimeout,
                                                       [j = journal_](int status) { j->add("exit " + std::to_string(status)); });
    }
    void TearDown() override {
        // Let the monitor's queue finish before the clock goes.
        monitor_->keepAliveCount();
        monitor_.reset();
        clock_.reset();
    }
    // Called by the tests that expect a notice; leaving it out gives a monitor with no delegate.
    void useDelegate() {
        delegate_ = std::make_shared<RecordingDelegate>(journal_);
        monitor_->setDelegate(delegate_);
    }
    // Waits rather than looking once, because the exit may be journaled on another thread after
    // advance() has returned.
    bool exited() { return corvel::testing::waitUntil([&] { return journal_->has("exit 1"); }); }

    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    std::unique_ptr<platform::dispatch::TestClock> clock_;
    std::shared_ptr<ASServicesMonitor> monitor_;
    std::shared_ptr<RecordingDelegate> delegate_;
};

TEST_F(ServicesMonitorTest, SyncFinishingInTimeStopsItsTimer) {
    useDelegate();
    bool completed = false;
    auto done = monitor_->startWatchdogForPluginAtPathCompletion("/p/Sync.bundle", [&] { completed = true; });
    // Still inside the limit, while the later tests treat 568 seconds as past it, so together they
    // place the default timeout above 566 and at most at 568 seconds.
    clock_->advance(std::chrono::seconds(566));
    done();
    EXPECT_TRUE(completed);
    // A timer still running would fire within this extra hour and leave a pending abort or a
    // journal entry.
    clock_->advance(std::chrono::seconds(3600));
    EXPECT_FALSE(monitor_->abortPending());
    EXPECT_TRUE(journal_->copy().empty());
}

TEST_F(ServicesMonitorTest, LateSyncEndsOnlyAfterOutstandingCommandsReplied) {
    useDelegate();
    // Each returned function stands for one outstanding command: calling it passes the reply on
    // and lowers the count by one, so the count goes 2, 1, 0.
    auto first = monitor_->keepAliveWithReplyHandler([j = journal_](Id, Id, Id) { j->add("reply 1"); });
    auto second = monitor_->keepAliveWithReplyHandler([j = journal_](Id, Id, Id) { j->add("reply 2"); });
    auto done = monitor_->startWatchdogForPluginAtPathCompletion("/p/Stuck.bundle", nullptr);
    clock_->advance(std::chrono::seconds(568));
    // The timer has fired, but with two commands outstanding the abort is only pending, and the
    // stuck path is kept for the notice.
    EXPECT_TRUE(monitor_->abortPending());
    EXPECT_EQ(monitor_->stuckPluginPath(), "/p/Stuck.bundle");
    EXPECT_EQ(monitor_->keepAliveCount(), 2u);
    first(nullptr, nullptr, nullptr);
    EXPECT_EQ(monitor_->keepAliveCount(), 1u);
    EXPECT_FALSE(journal_->has("exit 1"));
    // A late sync only stops its own timer.
    done();
    // The last reply brings the count to zero, which releases the pending abort: first the notice,
    // then the exit.
    second(nullptr, nullptr, nullptr);
    ASSERT_TRUE(exited());
    EXPECT_EQ(journal_->copy(),
              (std::vector<std::string>{"reply 1", "reply 2", "notice /p/Stuck.bundle", "exit 1"}));
}

TEST_F(ServicesMonitorTest, SnapshotWatchdogPassesTheSnapshotAndFiresLate) {
    useDelegate();
    Id got;
    auto snapshot = std::make_shared<platform::assistant::VFSyncSnapshot>("k", "1", "v", 1);
    auto done = monitor_->startWatchdogForPluginAtPathSyncSnapshotCompletion("/p/A.bundle", [&](Id s) { got = s; });
    done(snapshot);
    EXPECT_EQ(got, Id(snapshot));
    // The returned function is dropped, so nothing can stop this timer. The one for A was ended by
    // done(), which leaves B as the plug-in to be named.
    monitor_->startWatchdogForPluginAtPathSyncSnapshotCompletion("/p/B.bundle", nullptr);
    clock_->advance(std::chrono::seconds(600));
    ASSERT_TRUE(exited());
    EXPECT_TRUE(journal_->has("notice /p/B.bundle"));
}

TEST_F(ServicesMonitorTest, KeepAliveCountNeverGoesBelowZero) {
    monitor_->decrementKeepAliveCount();
    monitor_->decrementKeepAliveCount();
    // With a floor at zero the count goes 0, 0, 1; without one, two decrements and an increment
    // would not end at 1.
    monitor_->incrementKeepAliveCount();
    EXPECT_EQ(monitor_->keepAliveCount(), 1u);
}

// Without anyone to tell, or with a client whose connection has closed, the
// notice cannot go out; the process ends all the same.
TEST_F(ServicesMonitorTest, EndsWhenTheNoticeCannotBeSent) {
    for (bool closedClient : {false, true}) {
        SCOPED_TRACE(closedClient ? "closed client" : "no delegate");
        // A new journal for each pass, so the "exit 1" of the first cannot satisfy the wait of the
        // second.
        journal_ = std::make_shared<Journal>();
        monitor_ = std::make_shared<ASServicesMonitor>(kDefaultWatchdogTimeout,
                                                       [j = journal_](int s) { j->add("exit " + std::to_string(s)); });
        std::shared_ptr<ASServiceClient> client;
        // An empty weak_ptr can never be locked, so this client has no connection to send over.
        // The variable is declared outside the if to keep the client alive through the wait.
        if (closedClient) client = ASServiceClient::create(std::weak_ptr<platform::proxy::Connection>(), monitor_);
        monitor_->startWatchdogForPluginAtPathCompletion("/p/Stuck.bundle", nullptr);
        clock_->advance(std::chrono::seconds(568));
        EXPECT_TRUE(exited());
    }
}

}  // namespace
