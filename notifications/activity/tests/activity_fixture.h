#pragma once
// What the activity section's tests share: a root with a health store on
// the test clock (a weekday at noon, UTC), a sink that records what the
// section asks of the notification server, a way to wait while the main
// queue runs, and the feed with the responses it returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "notifications/activity/fl_fit_summary_feed.h"
#include "platform/bulletin/bulletin.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/health/objects.h"
#include "platform/health/store.h"
#include "platform/health/types.h"
#include "platform/runtime/calendar.h"
#include "tests/support/test_support.h"
#include "tests/support/time_zone.h"

namespace activity_test {

namespace bb = platform::bulletin;
namespace health = platform::health;

// 2026-06-10 12:00:00 UTC, seconds since the reference date.
inline constexpr double kNoon = 802785600;

struct Call {
    enum Kind { Add, Modify, Withdraw, Invalidate } kind;
    bb::BBBulletinRequest bulletin;
    std::string recordID;
};

class RecordingSink : public bb::BulletinSink {
  public:
    void addBulletin(bb::BBDataProvider *, const bb::BBBulletinRequest &b, bool) override { push({Call::Add, b, b.recordID()}); }
    void modifyBulletin(bb::BBDataProvider *, const bb::BBBulletinRequest &b) override { push({Call::Modify, b, b.recordID()}); }
    void withdrawBulletinRequestsWithRecordID(bb::BBDataProvider *, const std::string &id) override {
        push({Call::Withdraw, {}, id});
    }
    void invalidateBulletinsForProvider(bb::BBDataProvider *) override { push({Call::Invalidate, {}, {}}); }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t count(Call::Kind kind) const {
        size_t n = 0;
        for (const auto &c : calls()) n += c.kind == kind;
        return n;
    }

  private:
    void push(Call c) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(c));
    }
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

class ActivityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = platform::dispatch::TestClock::install(platform::dispatch::Date(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(kNoon + platform::Value::Date::kUnixOffset))));
        bb::setBulletinSink(sink_);
        store_ = std::make_shared<health::VKHealthStore>();
        store_->init();
    }
    void TearDown() override {
        // What the case started reads the health store on queues of its own
        // (a reply to a store change comes late): ended here, before the
        // root goes, a read would make the store again in a root being removed.
        EXPECT_TRUE(settle([&] {
            return std::all_of(ending_.begin(), ending_.end(), [](const auto &w) { return w.expired(); });
        })) << "a provider outlives its case";
        store_->queue()->sync([] {});
        store_.reset();
        bb::setBulletinSink(nullptr);
        clock_.reset();
    }
    // A provider (or the feed) the fixture lets go of in its TearDown, which
    // then waits for it and the work it queued to end. A daily goal's reads
    // go through the case's health store, whose queue is waited for too.
    template <class T>
    void endsWithCase(const std::shared_ptr<T> &object) {
        if (auto daily = std::dynamic_pointer_cast<notifications::FLAbstractDailyGoalSubsectionDataProvider>(object))
            daily->_setHealthStore(store_);
        ending_.push_back(object);
    }
    void feedEndsWithCase(const std::shared_ptr<notifications::FLFitSummaryFeed> &feed) {
        endsWithCase(feed);
        for (const auto &[identifier, provider] : feed->_subsectionProviders()) endsWithCase(provider);
    }
    // Waits (real time) for the condition while the main queue runs.
    bool settle(const std::function<bool()> &condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return corvel::testing::waitUntil(
            [&] {
                platform::dispatch::RunLoop::main().runFor(std::chrono::nanoseconds(0));
                return condition();
            },
            timeout);
    }
    // Today's totals: move (kcal), exercise (min) and the goals.
    void setDay(double move, double exercise = 10, double moveGoal = 500) {
        const double start = platform::runtime::QFCalendar::startOfDay(kNoon);
        ASSERT_TRUE(health::setGoal({health::VKQuantityTypeIdentifierActiveEnergyBurned,
                                     platform::runtime::QFCalendar::dayIndex(kNoon), moveGoal}));
        ASSERT_TRUE(health::setGoal({health::VKQuantityTypeIdentifierOvrinExerciseTime,
                                     platform::runtime::QFCalendar::dayIndex(kNoon), 30}));
        ASSERT_TRUE(health::clearDay(start));
        ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierActiveEnergyBurned, start + 3600, start + 3700, move},
                                        {health::VKQuantityTypeIdentifierOvrinExerciseTime, start + 3600, start + 4200, exercise}}));
    }
    void addMove(double kcal, double at = 7200) {
        const double start = platform::runtime::QFCalendar::startOfDay(kNoon);
        ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierActiveEnergyBurned, start + at, start + at + 60, kcal}}));
    }

    corvel::testing::TempRoot root_;
    corvel::testing::ScopedTimeZone zone_{"UTC"};
    std::unique_ptr<platform::dispatch::TestClock> clock_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<health::VKHealthStore> store_;
    std::vector<std::weak_ptr<void>> ending_;
};

// The feed, started, with the responses it returns recorded.
class FeedResponsesTest : public ActivityTest {
  protected:
    void SetUp() override {
        ActivityTest::SetUp();
        feed_ = std::make_shared<notifications::FLFitSummaryFeed>();
        feed_->init();
        feedEndsWithCase(feed_);
        feed_->_setResponseHandlerForTesting([this](const notifications::VKCoachingAlertResponse &r) {
            std::lock_guard lock(mutex_);
            responses_.push_back(r);
        });
    }
    void TearDown() override {
        feed_.reset();
        ActivityTest::TearDown();
    }
    std::vector<notifications::VKCoachingAlertResponse> responses() {
        std::lock_guard lock(mutex_);
        return responses_;
    }

    std::shared_ptr<notifications::FLFitSummaryFeed> feed_;

  private:
    std::mutex mutex_;
    std::vector<notifications::VKCoachingAlertResponse> responses_;
};

}  // namespace activity_test
