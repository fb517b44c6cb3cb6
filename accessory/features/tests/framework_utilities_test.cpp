// Whether the system is an internal release, as the device facts say.

#include <gtest/gtest.h>

#include "accessory/features/framework_utilities.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

TEST(FrameworkUtilities, OnlyAnInternalReleaseTypeIsInternal) {
    struct Case {
        const char *what;
        std::optional<platform::Value> releaseType;
        bool internal;
    } cases[] = {
        {"no answer", std::nullopt, false},
        {"internal", platform::Value("Internal"), true},
        {"user", platform::Value("User"), false},
        {"not a string", platform::Value(true), false},
    };
    for (const Case &c : cases) {
        corvel::testing::TempRoot root;
        platform::Value facts = platform::Value::dictionary();
        if (c.releaseType) facts.set("ReleaseType", *c.releaseType);
        const std::string path = platform::devicefacts::factsFilePath();
        ASSERT_TRUE(platform::paths::makeDirectories(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, facts, platform::plist::Format::Binary));
        EXPECT_EQ(isInternalBuild(), c.internal) << c.what;
    }
}

}  // namespace
}  // namespace accessory
