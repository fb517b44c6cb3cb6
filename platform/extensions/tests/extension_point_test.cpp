#include <gtest/gtest.h>

#include "platform/extensions/extension_point.h"
#include "tests/support/test_support.h"

namespace platform::extensions {
namespace {

TEST(ExtensionPointTest, RegisteredPointGivesItsSdkDictionary) {
    corvel::testing::TempRoot root;
    Value::Dictionary sdk{{"CleanTimeout", Value(5)}};
    ASSERT_TRUE(registerExtensionPoint("com.ovrin.widget", sdk));
    auto read = sdkDictionary("com.ovrin.widget");
    ASSERT_TRUE(read);
    EXPECT_EQ(Value(*read), Value(sdk));
    EXPECT_FALSE(sdkDictionary("com.ovrin.other"));
}

TEST(ExtensionPointTest, IdentifierThatIsNoFileNameIsNeverRegistered) {
    corvel::testing::TempRoot root;
    for (const char *bad : {"", ".", "..", "../x", "a/b"}) {
        EXPECT_FALSE(registerExtensionPoint(bad, {})) << bad;
        EXPECT_FALSE(sdkDictionary(bad)) << bad;
    }
}

}  // namespace
}  // namespace platform::extensions

#include "platform/extensions/uniform_types.h"

namespace platform::extensions {
namespace {

TEST(UniformTypesTest, ConformanceFollowsTheTable) {
    struct Case {
        const char *type, *target;
        bool conforms;
    } cases[] = {
        {"com.ovrin.jpeg", "com.ovrin.image", true},   {"com.ovrin.jpeg", "com.ovrin.data", true},
        {"com.ovrin.jpeg", "com.ovrin.item", true},    {"com.ovrin.image", "com.ovrin.jpeg", false},
        {"com.ovrin.text", "com.ovrin.image", false},  {"x.unknown", "x.unknown", true},
        {"x.unknown", "com.ovrin.data", false},        {"", "", false},
    };
    for (const Case &c : cases) EXPECT_EQ(typeConformsTo(c.type, c.target), c.conforms) << c.type << " " << c.target;
}

}  // namespace
}  // namespace platform::extensions
