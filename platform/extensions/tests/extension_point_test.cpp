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
