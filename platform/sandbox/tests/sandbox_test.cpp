#include "platform/sandbox/sandbox.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

TEST(SandboxTest, AnIssuedTokenIsConsumedReleasedAndRecorded) {
    const std::string token = sandbox::issueFileReadExtension("com.ovrin.test.read", "/var/x;y/z");
    ASSERT_FALSE(token.empty());
    const int64_t handle = sandbox::consumeExtension(token);
    ASSERT_GT(handle, 0);
    auto records = sandbox::consumedExtensions();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().path, "/var/x;y/z");
    EXPECT_EQ(records.back().extensionClass, "com.ovrin.test.read");
    EXPECT_TRUE(sandbox::releaseExtension(handle));
    EXPECT_FALSE(sandbox::releaseExtension(handle));
}

TEST(SandboxTest, TextThatIsNoTokenIsRefused) {
    for (const char *bad : {"", "sbx1;", "sbx1;c;zz;00", "sbx1;c;616;00", "other;c;61;00", "sbx1;c;6100;00"})
        EXPECT_EQ(sandbox::consumeExtension(bad), -1) << bad;
    EXPECT_TRUE(sandbox::issueFileReadExtension("c", "").empty());
}

}  // namespace
