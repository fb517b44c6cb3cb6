#pragma once
// Each case: a fresh data root holding the sample day and a notification
// broker of its own (in this process), UTC, the test clock on the sample
// day's afternoon, the app's resources, a fresh toolkit.

#include <functional>
#include <memory>

#include "apps/activity/UI/app_delegate.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/time_zone.h"

namespace apps::testing {

// 2025-06-14 15:20:00 UTC, a Saturday afternoon, seconds since the reference date.
inline constexpr double kAfternoon = 771607200;

class FitRingsTest : public UITestCase {
  protected:
    void SetUp() override;
    void TearDown() override;

    void setDate(double sinceReferenceDate);
    // Runs the main loop on the test clock in small steps until the condition
    // holds; false after 20 s of real time.
    bool pumpUntil(const std::function<bool()> &condition);
    // Launches the app and waits for the activity pages and their first summary.
    std::shared_ptr<FLFitRingsAppDelegate> launch(bool waitForPages = true);

    std::shared_ptr<FLFitRingsAppDelegate> delegate() const;
    std::shared_ptr<FLFitRingsRootViewController> pages() const;
    std::shared_ptr<FLActivityTiledViewController> page0() const;
    int64_t tilesInSection1() const;

    corvel::testing::TempRoot root_;
    corvel::testing::ScopedTimeZone zone_{"UTC"};
};

}  // namespace apps::testing
