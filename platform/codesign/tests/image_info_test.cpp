#include "platform/codesign/image_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace {

using namespace platform;

TEST(ImageInfoTest, ARunningProcessAnswersItsClassAndBuildIdentifier) {
    EXPECT_EQ(codesign::processIs64Bit(getpid()), sizeof(void *) == 8);
    auto uuid = codesign::imageUuidOfProcess(getpid());
    ASSERT_TRUE(uuid);  // our toolchain links every program with a build identifier
    EXPECT_NE(*uuid, Value::Uuid{});
    EXPECT_EQ(codesign::imageUuidOfExecutable("/proc/self/exe"), uuid);
}

TEST(ImageInfoTest, NoProcessOrNoElfAnswersNothing) {
    corvel::testing::TempRoot dir;
    const std::string text = dir.path() + "/text";
    std::ofstream(text) << "#!/bin/sh\n";
    const std::string truncated = dir.path() + "/truncated";
    std::ofstream(truncated) << std::string("\x7f" "ELF\x02\x01", 6) << std::string(10, '\0');  // the identity only
    for (const auto &path : {text, truncated, dir.path() + "/missing"})
        EXPECT_FALSE(codesign::imageUuidOfExecutable(path)) << path;
    EXPECT_FALSE(codesign::executableIs64Bit(text));
    EXPECT_EQ(codesign::executableIs64Bit(truncated), true);  // the class is in the first bytes
    EXPECT_FALSE(codesign::processIs64Bit(0));
    EXPECT_FALSE(codesign::imageUuidOfProcess(-1));
}

}  // namespace
