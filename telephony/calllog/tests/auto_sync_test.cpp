// The auto-sync scheduler on the test clock: the one-hour window, the
// immediate fires, and the cap of eight automatic syncs in 24 hours.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/clock.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "telephony/calllog/auto_sync.h"
#include "telephony/calllog/transaction_log.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
using telephony::AutoSync;
namespace dispatch = platform::dispatch;

double nowSeconds() { return dispatch::currentDateSinceReferenceDate(); }

class AutoSyncTest : public ::testing::Test {
  protected:
    // The clock goes in before the scheduler is made, so the scheduler starts on test time. The
    // observer holds a bare this, which TearDown has to unhook.
    void SetUp() override {
        // A whole second, as stored dates keep it.
        clock_ = dispatch::TestClock::install(std::chrono::system_clock::from_time_t(1800000000));
        sync_ = AutoSync::init();
        token_ = platform::notify::Center::defaultCenter().addObserver(
            std::string(telephony::kCallHistoryStartSkykitSyncNotification), nullptr, nullptr,
            [this](const platform::notify::Notification &) { ++fired_; });
    }
    void TearDown() override {
        platform::notify::Center::defaultCenter().removeObserver(token_);
        sync_->invalidate();
        sync_.reset();
        clock_.reset();
    }
    // Announces an append, as the log does, and waits for the decision.
    void appended(std::optional<uint64_t> count, bool update = false) {
        // Without a count the key is left out altogether, which differs from a count of 0.
        Value::Dictionary info;
        if (count) info[telephony::kCHTransactionCountKey] = *count;
        if (update) info[telephony::kCHTransactionUpdateKey] = true;
        platform::notify::Center::defaultCenter().post(telephony::kCallHistoryTransactionAddedNotification, nullptr,
                                                       Value(std::move(info)));
        sync_->isWaiting();
    }
    // A window's fire may still be on its way when this returns, so tests that expect one poll
    // with waitUntil; fires made at once by appended() are checked directly.
    void advance(std::chrono::seconds s) {
        clock_->advance(s);
        sync_->isWaiting();
        sync_->isWaiting();
    }
    // Ages count back from the test clock and are stored in the order given, which the tests keep
    // newest first; a negative age lies ahead, so -3600 stores now + 3600.
    void setHistory(const std::vector<double> &agesInSeconds) {
        Value::Array dates;
        for (double age : agesInSeconds) dates.emplace_back(Value::Date{nowSeconds() - age});
        ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain, telephony::kSyncHistoryKey,
                                              Value(std::move(dates))));
    }
    // Reads through the scheduler and not from the preferences, so entries it filters out are
    // missing here.
    std::vector<double> history() {
        std::vector<double> out;
        for (const auto &d : sync_->getSyncHistory()) out.push_back(d.secondsSinceReference);
        return out;
    }

    corvel::testing::TempRoot root_;
    std::unique_ptr<dispatch::TestClock> clock_;
    std::shared_ptr<AutoSync> sync_;
    std::atomic<int> fired_{0};
    platform::notify::Center::Token token_ = 0;
};

TEST_F(AutoSyncTest, CountsOneToThreeShareOneWindowThatFiresOnceAtItsEnd) {
    EXPECT_EQ(sync_->syncWindowSeconds(), 3600u);
    appended(1);
    appended(2);
    appended(3);
    EXPECT_TRUE(sync_->isWaiting());
    // An open window is not reported as a scheduled sync.
    EXPECT_FALSE(sync_->nextScheduledSync().has_value());
    // 3599 s is one short of the window; the next second completes 3600, and the three appends
    // yield one fire and one history date.
    advance(3599s);
    EXPECT_EQ(fired_, 0);
    advance(1s);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return fired_ == 1; }));
    EXPECT_FALSE(sync_->isWaiting());
    advance(7200s);
    EXPECT_EQ(fired_, 1);
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(AutoSyncTest, FourPendingOrAnUpdateFireAtOnceAndNoWindowFiresLater) {
    struct Case {
        uint64_t count;
        bool update;
    };
    for (Case c : {Case{4, false}, Case{2, true}}) {
        SCOPED_TRACE(c.count);
        fired_ = 0;
        // Opens a window that the immediate fire must close; left open, it would add a second fire
        // after 3600 s. The count of 2 fires only because of its update flag.
        appended(1);
        appended(c.count, c.update);
        EXPECT_EQ(fired_, 1);
        EXPECT_FALSE(sync_->isWaiting());
        advance(3600s);
        EXPECT_EQ(fired_, 1);
    }
}

TEST_F(AutoSyncTest, AppendsThatStartNothing) {
    // A first append of two or three, or a notification without a count.
    for (std::optional<uint64_t> count : {std::optional<uint64_t>(2), std::optional<uint64_t>(3),
                                          std::optional<uint64_t>()}) {
        // Counts 2 and 3 join a window that a count of 1 opened, but do not open one.
        appended(count);
        EXPECT_FALSE(sync_->isWaiting());
    }
    advance(3600s);
    EXPECT_EQ(fired_, 0);
}

TEST_F(AutoSyncTest, TheDailyCapLooksAtTheOldestOfEightSyncs) {
    struct Case {
        const char *name;
        std::vector<double> ages;
        bool allowed;
    };
    const std::vector<double> recent{60, 120, 180, 240, 300, 360, 420};
    // The added date goes last because position marks the oldest: even the date an hour ahead is
    // judged as the eighth.
    auto with = [&](double oldest) {
        auto ages = recent;
        ages.push_back(oldest);
        return ages;
    };
    const Case cases[] = {
        {"seven dates", recent, true},
        {"oldest 23 h old", with(23 * 3600.0), false},
        {"oldest 25 h old", with(25 * 3600.0), true},
        {"oldest 1 h ahead", with(-3600.0), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setHistory(c.ages);
        const auto before = history();
        const double now = nowSeconds();
        // Not a plain question: a yes also records now at the front, while a no leaves the history
        // untouched. Seven dates grow to eight; eight lose the last and stay eight.
        EXPECT_EQ(sync_->canWeSync(), c.allowed);
        auto after = history();
        if (!c.allowed) {
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_EQ(after.size(), 8u);
        EXPECT_EQ(after.front(), now);
        // Newest first; the oldest went when there were eight.
        EXPECT_EQ(std::vector<double>(after.begin() + 1, after.end()),
                  std::vector<double>(before.begin(), before.begin() + 7));
    }
}

TEST_F(AutoSyncTest, ARefusedSyncOpensWindowsUntilTheCapAllows) {
    // The eighth sync lies an hour ahead (a clock change): refused until it is 24 h past.
    std::vector<double> ages{60, 120, 180, 240, 300, 360, 420, -3600.0};
    setHistory(ages);
    appended(4);
    EXPECT_EQ(fired_, 0);
    EXPECT_TRUE(sync_->isWaiting());
    // The last date starts 1 h ahead, so after 24 windows it is 23 h old and still refuses. The
    // 25th window brings it to exactly 24 h, which is enough.
    for (int hour = 1; hour < 25; ++hour) advance(3600s);
    EXPECT_EQ(fired_, 0);
    advance(3600s);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return fired_ == 1; }));
    EXPECT_FALSE(sync_->isWaiting());
}

TEST_F(AutoSyncTest, HistoryEntriesThatAreNoDatesAreDropped) {
    const double now = nowSeconds();
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain, telephony::kSyncHistoryKey,
                                          Value(Value::Array{Value(Value::Date{now - 10}), Value("soon"), Value(5)})));
    // The string and the number are dropped on reading; the sync allowed next leaves only now and
    // the surviving date.
    EXPECT_EQ(history(), std::vector<double>{now - 10});
    EXPECT_TRUE(sync_->canWeSync());
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(history(), (std::vector<double>{now, now - 10}));
    platform::prefs::removeValue(telephony::kCallLedgerMirrorPreferencesDomain, telephony::kSyncHistoryKey);
    EXPECT_TRUE(history().empty());
}

}  // namespace
