#pragma once
// What the activity section's tests share: a root with a health store on
// the test clock (a weekday at noon, UTC), a sink that records what the
// section asks of the notification server, a way to wait while the main
// queue runs, and the feed with the responses it returns.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "notifications/activity/fl_fit_summary_feed.h"
#include "platform/bulletin/bulletin.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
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
    }
    void TearDown() override {
        bb::setBulletinSink(nullptr);
        clock_.reset();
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
};

// The feed, started, with the responses it returns recorded.
class FeedResponsesTest : public ActivityTest {
  protected:
    void SetUp() override {
        ActivityTest::SetUp();
        feed_ = std::make_shared<notifications::FLFitSummaryFeed>();
        feed_->init();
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
