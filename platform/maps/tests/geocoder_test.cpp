// Reverse geocoding against the table of regions.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/maps/geocoder.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::maps {
namespace {

using namespace std::chrono_literals;

// Longitude is fixed at -10 to 10, so the test's longitude of 4 is inside every entry made here,
// and only the latitude bounds or a NaN decide a case.
Value region(double minLatitude, double maxLatitude, const char *country) {
    return Value(Value::Dictionary{{"MinLatitude", Value(minLatitude)},
                                   {"MaxLatitude", Value(maxLatitude)},
                                   {"MinLongitude", Value(-10.0)},
                                   {"MaxLongitude", Value(10.0)},
                                   {"CountryCode", Value(country)}});
}

// No coordinate (NaN) is in any region, and a region whose bounds are no
// numbers holds no coordinate.
TEST(Geocoder, NoNumberIsInAnyRegion) {
    corvel::testing::TempRoot root;
    auto clock = dispatch::TestClock::install();
    const double nan = std::nan("");
    const std::string path = root.resolve(kRegionsFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The NaN region is listed first, so a bounds check that let NaN comparisons pass would answer
    // "XX" for 45, 4 before it reached "FR". The binary format keeps a real as its raw bits, so
    // NaN survives the write.
    ASSERT_TRUE(plist::writeFileAtomically(
        path, Value(Value::Dictionary{{"Regions", Value(Value::Array{region(nan, nan, "XX"), region(40, 50, "FR")})}}),
        plist::Format::Binary));
    struct Case {
        double latitude, longitude;
        // Of the refused cases only the last has two finite numbers: latitude 60 is past the 40 to
        // 50 band.
        const char *country;  // nullptr: no item
    } cases[] = {{45, 4, "FR"}, {nan, 4, nullptr}, {45, nan, nullptr}, {nan, nan, nullptr}, {60, 4, nullptr}};
    for (const Case &c : cases) {
        // The optional tells a completion that never ran from one that ran with an empty list,
        // which is the right answer for the nullptr cases.
        std::optional<std::vector<MapItem>> answer;
        reverseGeocode(c.latitude, c.longitude, [&](std::vector<MapItem> items, std::optional<Error> error) {
            EXPECT_FALSE(error);
            answer = std::move(items);
        });
        clock->advance(1ms);
        ASSERT_TRUE(answer) << c.latitude << "," << c.longitude;
        if (!c.country) {
            EXPECT_TRUE(answer->empty()) << c.latitude << "," << c.longitude;
            continue;
        }
        ASSERT_EQ(answer->size(), 1u) << c.latitude << "," << c.longitude;
        ASSERT_TRUE((*answer)[0].address);
        EXPECT_EQ((*answer)[0].address->countryCode, c.country);
    }
}

}  // namespace
}  // namespace platform::maps
