// Room for an update's preparation on the data volume: one purge when short.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/freespace/free_space.h"
#include "software/update/size_estimation.h"
#include "software/update/update_ipc.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;

TEST(PreparationSpaceTest, PurgesOnceWhenShortAndReportsWhatIsMissing) {
    corvel::testing::TempRoot root;
    std::filesystem::create_directories(root.resolve(kDataVolumePath));
    std::atomic<int> purges{0};
    std::atomic<uint64_t> asked{0};
    platform::freespace::setResponderForTesting(
        [&](uint64_t bytes, const std::string &, platform::freespace::Completion completion) {
            ++purges;
            asked = bytes;
            completion(platform::freespace::Answer{false, 1000}, std::nullopt);
        });
    platform::freespace::setTestCap(1000);
    struct Case {
        int64_t required;
        bool ok;
        int64_t missing;
        int purges;
    } cases[] = {
        {10, true, 0, 0},
        {1000, true, 0, 0},  // exactly what is free: no purge
        {1500, false, 500, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.required);
        purges = 0;
        int64_t missing = -1;
        std::optional<platform::Error> error;
        EXPECT_EQ(ensure_preparation_space(c.required, &missing, &error), c.ok);
        EXPECT_EQ(missing, c.missing);
        EXPECT_EQ(purges, c.purges);
        if (c.ok) continue;
        EXPECT_EQ(asked, uint64_t(c.missing));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kUpdateErrorDomain);
        EXPECT_EQ(error->code(), kUpdateErrorNoSpace);
        EXPECT_EQ(error->localizedDescription(),
                  "There is not enough space to proceed with the update. 500 is required");
    }
    std::optional<platform::Error> error;
    EXPECT_FALSE(ensure_preparation_space(10, nullptr, &error));
    EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
    platform::freespace::setResponderForTesting(nullptr);
    platform::freespace::setTestCap(std::nullopt);
}

}  // namespace
