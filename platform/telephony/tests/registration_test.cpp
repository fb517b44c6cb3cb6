// The registration status and the daemon's restarts through the broker, as
// the telephony notification centre tells them.

#include "platform/telephony/registration.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/notify/named.h"
#include "platform/telephony/notification_center.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::telephony;

// Status changes and restarts are counted through observers on the default centre, while the
// status is also read back directly after each set. The temporary root comes first, so the
// earliest read finds no stored status.
TEST(CellularRegistration, StatusesAreSetReadAndToldOnTheTelephonyCentre) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(followCellularNotifications());
    // Atomic because the handlers may run on a thread other than the one that polls the counts.
    std::atomic<int> changes{0}, restarts{0};
    auto &center = NotificationCenter::defaultCenter();
    auto changed = center.addObserver(std::string(kCTRegistrationStatusChangedNotification),
                                      [&](const auto &) { ++changes; }, this);
    auto restarted = center.addObserver(std::string(kCTDaemonRestartedNotification), [&](const auto &) { ++restarts; },
                                        this);

    EXPECT_EQ(CTRegistrationGetStatus(), kCTRegistrationStatusUnknown);
    ASSERT_TRUE(CTRegistrationSetStatus(kCTRegistrationStatusRegisteredRoaming));
    EXPECT_EQ(CTRegistrationGetStatus(), kCTRegistrationStatusRegisteredRoaming);
    // Delivery is asynchronous, so the test polls; at least one is enough, as a repeated delivery
    // would do no harm.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return changes >= 1; }));
    // Values just past either end of the range are refused, and the roaming status set before
    // survives them.
    EXPECT_FALSE(CTRegistrationSetStatus(6));
    EXPECT_FALSE(CTRegistrationSetStatus(-1));
    EXPECT_EQ(CTRegistrationGetStatus(), kCTRegistrationStatusRegisteredRoaming);
    ASSERT_EQ(platform::notify::post(kTelephonyRestartedName), platform::notify::kStatusOK);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return restarts >= 1; }));

    // Starts at a value that is no status, so the check below proves that the lookup wrote its
    // result.
    int64_t status = -1;
    EXPECT_TRUE(registrationStatusFromName("home", &status));
    EXPECT_EQ(status, kCTRegistrationStatusRegisteredHome);
    EXPECT_FALSE(registrationStatusFromName("away", &status));
    EXPECT_EQ(registrationStatusName(kCTRegistrationStatusRegisteredRoaming), "roaming");
    EXPECT_TRUE(registrationStatusName(9).empty());
    // The handlers capture the counters by reference, so they are removed while the counters still
    // exist.
    center.removeObserver(changed);
    center.removeObserver(restarted);
}

}  // namespace
