/*
 * Checks the snapshotter through its public calls, with the settings file and the clock both under
 * the test's control. A test may write the file with configure(), starts a snapshot, then advances
 * the test clock and looks at what the completion was given. The settings file has to be written
 * before the start for it to shape the answer.
 */
#include "platform/maps/snapshotter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::maps {
namespace {

using namespace std::chrono_literals;

class Snapshotter : public ::testing::Test {
  protected:
    void SetUp() override { clock_ = dispatch::TestClock::install(); }
    void TearDown() override { clock_.reset(); }
    void configure(Value::Dictionary settings) {
        const std::string path = root_.resolve(kSnapshotsFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // A failed ASSERT in a helper returns from the helper alone, so the test body would still
        // go on after it.
        ASSERT_TRUE(plist::writeFileAtomically(path, Value(std::move(settings)), plist::Format::Xml));
    }
    // With the default scale of 2, 270 by 120 points make the 540 by 240 pixels the first test
    // expects.
    static MapSnapshotOptions wristOptions() {
        MapSnapshotOptions o;
        o.width = 270;
        o.height = 120;
        o.region = {45.76, 4.83, 0.4, 0.4};
        return o;
    }
    corvel::testing::TempRoot root_;
    std::unique_ptr<dispatch::TestClock> clock_;
};

TEST_F(Snapshotter, DrawsThePictureOfTheRegionOnTheMainQueue) {
    auto snapshotter = MapSnapshotter::createWithOptions(wristOptions());
    std::shared_ptr<MapSnapshot> got;
    int calls = 0;
    snapshotter->startWithCompletionHandler([&](std::shared_ptr<MapSnapshot> s, std::optional<Error> e) {
        ++calls;
        EXPECT_FALSE(e);
        got = s;
    });
    EXPECT_TRUE(snapshotter->isLoading());
    clock_->advance(1ms);
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(got);
    EXPECT_FALSE(snapshotter->isLoading());
    EXPECT_EQ(cairo_image_surface_get_width(got->surface()), 540);
    EXPECT_EQ(cairo_image_surface_get_height(got->surface()), 240);
    const Bytes png = got->pngData();
    ASSERT_GT(png.size(), 8u);
    // A PNG opens with an 8-byte signature whose second byte is the letter P.
    EXPECT_EQ(png[1], 'P');
}

TEST_F(Snapshotter, FailsAsToldOrForOptionsOfNoMapAndCancelsQuietly) {
    struct Case {
        bool told;
        // After the told failure come an empty width, one past kMaxSnapshotSide, a latitude that
        // is no number and one beyond the pole at 90.
        double width, latitude;
    } cases[] = {{true, 270, 45}, {false, 0, 45}, {false, 1e9, 45}, {false, 270, std::nan("")}, {false, 270, 91}};
    for (const auto &c : cases) {
        if (c.told) configure({{"Error", "no tiles here"}, {"DelaySeconds", 2.0}});
        auto o = wristOptions();
        o.width = c.width;
        o.region.latitude = c.latitude;
        auto snapshotter = MapSnapshotter::createWithOptions(o);
        std::optional<Error> error;
        snapshotter->startWithCompletionHandler([&](std::shared_ptr<MapSnapshot> s, std::optional<Error> e) {
            EXPECT_FALSE(s);
            error = e;
        });
        // The told failure waits its 2 seconds, so the clock goes just past them; the refused
        // options need no delay.
        clock_->advance(c.told ? 2100ms : 1ms);
        ASSERT_TRUE(error) << c.width << " " << c.latitude;
        if (c.told) {
            EXPECT_EQ(error->localizedDescription(), "no tiles here");
        }
        // Without this the first case's "Error" would fail the later ones too, and hide whether
        // their options were refused. Removing a file that does not exist is no error.
        std::filesystem::remove(root_.resolve(kSnapshotsFile));
    }
    configure({{"DelaySeconds", 1.0}});
    auto snapshotter = MapSnapshotter::createWithOptions(wristOptions());
    bool called = false;
    snapshotter->startWithCompletionHandler([&](auto, auto) { called = true; });
    // The cancel falls inside the 1 second delay, and the clock then passes the time at which the
    // answer was due.
    snapshotter->cancel();
    clock_->advance(2s);
    EXPECT_FALSE(called);
    EXPECT_FALSE(snapshotter->isLoading());
}

}  // namespace
}  // namespace platform::maps
