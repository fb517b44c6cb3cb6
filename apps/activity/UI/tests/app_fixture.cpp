#include "apps/activity/UI/tests/app_fixture.h"

#include <chrono>

#include "apps/activity/UI/GettingStarted/getting_started.h"
#include "apps/activity/UI/registration.h"
#include "apps/activity/UI/ring_views.h"
#include "platform/health/sample_day.h"
#include "platform/notify/broker.h"

namespace apps::testing {

void FitRingsTest::SetUp() {
    // The case's broker serves in this process: one started as a program for
    // every case cost more than most cases do. Made before the test clock,
    // on the real one. Earlier cases' brokers are kept: each ends by itself
    // once this process's client has moved to the next root and its socket
    // is gone, while dropping one would send the client looking for a broker
    // at once, maybe before the next case's listens.
    static auto *brokers = new std::vector<std::shared_ptr<platform::notify::Broker>>();
    brokers->push_back(platform::notify::Broker::create(std::chrono::hours(24 * 365), [] {}));
    ASSERT_TRUE(brokers->back());
    UITestCase::SetUp();
    // The process's units are kept from the last read: one made as the
    // last case wound down holds that case's root's choice.
    VUZOSharedApplication::sharedApplication()->unitManager()->_invalidate();
    setDate(kAfternoon);
    setMainBundlePath(FITRINGS_RESOURCES_DIR);
    registerFitRingsClasses();
    registerGettingStartedClasses();
    FLFitRingsForgetProcessDefaultsForTesting();
    FLThreeRingView::_clearLaunchTestReportForTesting();
    platform::Error error;
    ASSERT_TRUE(platform::health::seedSampleDay(kAfternoon, &error)) << error.description();
}

void FitRingsTest::TearDown() {
    // The case's health reads run on its store's queue and open the database
    // of the current data root: let the last of them finish before the next
    // case's root takes over.
    std::shared_ptr<platform::dispatch::Queue> healthQueue;
    if (auto d = delegate(); d && d->healthStore()) healthQueue = d->healthStore()->queue();
    VUZOSharedApplication::sharedApplication()->setHealthStore(nullptr);
    UITestCase::TearDown();
    if (healthQueue) healthQueue->sync([] {});
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
    FLFitRingsForgetProcessDefaultsForTesting();
}

void FitRingsTest::setDate(double sinceReferenceDate) {
    clock_->setCurrentDate(platform::dispatch::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(sinceReferenceDate + 978307200.0))));
}

bool FitRingsTest::pumpUntil(const std::function<bool()> &condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        advance(0.01);
    }
    return true;
}

std::shared_ptr<FLFitRingsAppDelegate> FitRingsTest::launch(bool waitForPages) {
    auto app = UIApplication::launch("FLFitRingsApplication", "FLFitRingsAppDelegate");
    if (!app) return nullptr;
    auto d = delegate();
    if (waitForPages) {
        bool ready = pumpUntil([&] {
            auto p = page0();
            return d->lastActivitySummary() && p && p->lastActivitySummary() && p->workoutCount() == 2 && p->moveStatistics();
        });
        auto p = page0();
        EXPECT_TRUE(ready) << "the pages fill in: summary " << (d->lastActivitySummary() != nullptr) << ", page "
                           << (p && p->lastActivitySummary()) << ", workouts " << (p ? p->workoutCount() : 0) << ", charts "
                           << (p && p->moveStatistics());
        runLayoutPass();
    }
    return d;
}

std::shared_ptr<FLFitRingsAppDelegate> FitRingsTest::delegate() const {
    auto app = UIApplication::sharedApplication();
    return app ? platform::runtime::cast<FLFitRingsAppDelegate>(app->delegate()) : nullptr;
}

std::shared_ptr<FLFitRingsRootViewController> FitRingsTest::pages() const {
    auto d = delegate();
    return d ? d->_activityRootViewController()->activityViewController() : nullptr;
}

std::shared_ptr<FLActivityTiledViewController> FitRingsTest::page0() const {
    auto p = pages();
    return p ? p->activityDataViewController() : nullptr;
}

int64_t FitRingsTest::tilesInSection1() const { return page0()->tiledLayoutViewNumberOfTilesInSection(nullptr, 1); }

}  // namespace apps::testing
