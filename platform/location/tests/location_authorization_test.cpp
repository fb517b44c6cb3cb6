// Location authorisation as the control's setting holds it.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/location/location_authorization.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace platform::location {
namespace {

constexpr const char *kBundle = "com.ovrin.reminders";

// Stores through prefs because the setter takes an int, which could not carry the numbers past its
// range. The dictionary written replaces the whole setting, so kBundle is its only entry.
void storeStatus(Value status) {
    ASSERT_TRUE(prefs::setValue(kLocationDomain, kAuthorizationKey,
                                Value(Value::Dictionary{{kBundle, std::move(status)}})));
}

TEST(LocationAuthorizationTest, StatusesSetAreReadBack) {
    corvel::testing::TempRoot root;
    // Read before anything is set, so this takes the path where the bundle has no entry.
    EXPECT_EQ(authorizationStatusForBundleIdentifier(kBundle), kAuthorizationNotDetermined);
    for (int status : {kAuthorizationDenied, kAuthorizationAuthorizedAlways, kAuthorizationAuthorizedWhenInUse}) {
        ASSERT_TRUE(setAuthorizationStatusForBundleIdentifier(status, kBundle));
        EXPECT_EQ(authorizationStatusForBundleIdentifier(kBundle), status);
    }
}

// A stored number past an int's range is no status at all, never one cut
// down into the authorised range.
TEST(LocationAuthorizationTest, AStoredNumberPastAnIntsRangeIsNotDetermined) {
    corvel::testing::TempRoot root;
    // Cut to 32 bits, the first number, 2^32 + 3, would read as 3 and the second, -2^32 + 4, as 4,
    // both authorised. The last case, 1, is in range and must come through, so a reader that
    // refused everything would fail.
    const struct {
        Value stored;
        int expected;
    } cases[] = {
        {Value(int64_t{(int64_t{1} << 32) + kAuthorizationAuthorizedAlways}), kAuthorizationNotDetermined},
        {Value(int64_t{-(int64_t{1} << 32) + kAuthorizationAuthorizedWhenInUse}), kAuthorizationNotDetermined},
        {Value(INT64_MAX), kAuthorizationNotDetermined},
        {Value(uint64_t{UINT64_MAX}), kAuthorizationNotDetermined},
        {Value(int64_t{kAuthorizationRestricted}), kAuthorizationRestricted},
    };
    for (const auto &c : cases) {
        storeStatus(c.stored);
        EXPECT_EQ(authorizationStatusForBundleIdentifier(kBundle), c.expected) << c.stored.description();
    }
}

}  // namespace
}  // namespace platform::location
