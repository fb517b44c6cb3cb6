/*
 * Sets up and takes down the surroundings in which the stopwatch faces are tested, and gives tests
 * the means to show a face, move the clock and measure rotations. Setup opens a service on a new
 * store, serves it in process and then resets the shared model and timer; teardown undoes this
 * after letting the window go. State that outlives a single test, such as cached layouts, text
 * sizes and the main bundle path, is reset at both ends, so tests do not depend on their order.
 */
#pragma once
// A fresh root with the stopwatch served in process, and a bundle holding
// the app's strings and plain artwork of known sizes.

#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/time.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/analog_face.h"
#include "apps/clock/stopwatch/lap_cell.h"
#include "platform/clock/clock.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace stopwatch_testing {

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;

// Width and height of each artwork file the tests give the faces.
inline std::map<std::string, std::pair<int, int>> defaultArtwork() {
    // The keys are file names without their ending, which writeBundle adds.
    return {{"Analog_dial_60sec", {150, 150}}, {"Hybrid_dial_seconds", {50, 50}}, {"Hybrid_dial_minutes", {50, 50}},
            {"Hybrid_dial_tenths", {50, 50}},  {"Analog_hand", {6, 80}},          {"Hybrid_hand", {4, 24}}};
}

// Base of the face and app tests. A derived fixture with its own TearDown must release what it
// holds and then call this one.
class FaceTestCase : public UITestCase {
  protected:
    // The service is served before the shared model and timer are dropped, so whatever is created
    // next meets this test's service. If the store cannot be opened, the assertion ends the setup
    // there and the test body is not run.
    void SetUp() override {
        UITestCase::SetUp();
        UIApplication::launch("", "");
        KUICResetDeviceIsCompactForTesting();
        LapTimerAppAnalogViewController::_resetLayoutForTesting();
        LapTimerAppLapCell::_resetTextSizeForTesting();
        // A fixed text size keeps label measurements the same in each test.
        setContentSizeCategory(UIContentSizeCategoryLarge);
        writeBundle(defaultArtwork());
        platform::Error error;
        service_ = platform::timeapps::TimeAppsService::open(platform::timeapps::kStorePath, &error);
        ASSERT_TRUE(service_) << error.description();
        platform::timeapps::serveInProcessForTesting(service_);
        TKSStopwatchModel::_resetShared();
        TKSStopwatchTimer::_resetShared();
    }
    void TearDown() override {
        // The window goes first because it holds the shown controller, which may still use the
        // model and timer reset below.
        window_.reset();
        UITestCase::TearDown();
        TKSStopwatchModel::_resetShared();
        TKSStopwatchTimer::_resetShared();
        platform::timeapps::serveInProcessForTesting(nullptr);
        setMainBundlePath("");
        KUICResetDeviceIsCompactForTesting();
        LapTimerAppAnalogViewController::_resetLayoutForTesting();
        LapTimerAppLapCell::_resetTextSizeForTesting();
    }
    // The bundle of the app's strings and the artwork named.
    void writeBundle(const std::map<std::string, std::pair<int, int>> &artwork) {
        // The counter gives each call its own directory, bundle-0, bundle-1 and so on. A test can
        // thus write a second bundle, while copying onto an existing file would throw.
        std::string dir = root_.path() + "/bundle-" + std::to_string(bundles_++);
        std::filesystem::create_directories(dir + "/en.lproj");
        std::filesystem::copy_file(std::string(LAPTIMERAPP_RESOURCES_DIR) + "/Info.plist", dir + "/Info.plist");
        std::filesystem::copy_file(std::string(LAPTIMERAPP_RESOURCES_DIR) + "/en.lproj/Localizable.strings",
                                   dir + "/en.lproj/Localizable.strings");
        for (const auto &[name, size] : artwork) {
            // Plain opaque white at the given size: the faces need the dimensions of the artwork,
            // not its looks.
            cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.first, size.second);
            cairo_t *cr = cairo_create(s);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_write_to_png(s, (dir + "/" + name + ".png").c_str());
            cairo_surface_destroy(s);
        }
        // Set last, when all the files are in place, so nothing is looked up in a half-written
        // bundle.
        setMainBundlePath(dir);
    }
    // Moves the time of day by a number of seconds, which may be negative, and runs no pending
    // work. Rounding down keeps the microseconds from going negative: 12.25 s moved by −0.5 gives
    // 11.75, stored as 11 s and 750000 µs.
    void moveClock(double seconds) {
        struct timeval now;
        ASSERT_EQ(platform::clock::getTimeOfDay(&now), 0);
        double t = double(now.tv_sec) + now.tv_usec / 1e6 + seconds;
        struct timeval later{static_cast<time_t>(std::floor(t)),
                             static_cast<suseconds_t>((t - std::floor(t)) * 1e6)};
        ASSERT_EQ(platform::clock::setTimeOfDay(&later), 0);
    }
    // Shows the controller as the key window's root.
    template <typename T>
    std::shared_ptr<T> show(const std::shared_ptr<T> &controller) {
        // The member keeps the window, and with it the controller, alive until teardown or the
        // next call.
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setRootViewController(controller);
        window_->makeKeyAndVisible();
        input::settle();
        return controller;
    }
    std::shared_ptr<LapTimerAppAnalogViewController> showAnalogFace() {
        return show(make<LapTimerAppAnalogViewController>(LapTimerAppAnalogViewController::runtimeClass(), "init"_sel));
    }
    // Runs a 0.2 s layout switch to its end.
    void finishAnimations() {
        // A little more than the 0.2 s, so that the end does not hang on an exact comparison of
        // times.
        advance(0.25);
        input::settle();
    }
    // Fetched on each call and not kept, since setup and teardown replace the shared object.
    std::shared_ptr<TKSStopwatchModel> model() { return TKSStopwatchModel::sharedStopwatchModel(); }
    // Declared before the service and the window, so it is destroyed after them and the store's
    // directory outlasts its user.
    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::timeapps::TimeAppsService> service_;
    std::shared_ptr<UIWindow> window_;
    int bundles_ = 0;
};

// A view's rotation in radians, in (−π, π].
inline double rotationOf(const std::shared_ptr<UIView> &view) {
    // In a rotation a is the cosine and b the sine, so a = 0, b = 1 gives π/2. A uniform positive
    // scale cancels out in atan2.
    CGAffineTransform t = view->transform();
    return std::atan2(double(t.b), double(t.a));
}

// The difference of two angles, folded into [0, π].
inline double angleDistance(double a, double b) {
    // Treats angles on both sides of the ±π seam as close: 3 and −3 differ by 6, which folds to 2π
    // − 6, about 0.28.
    double d = std::fmod(std::fabs(a - b), 2 * M_PI);
    return d > M_PI ? 2 * M_PI - d : d;
}

}  // namespace stopwatch_testing
