#include "platform/prefs/prefs_multiple.h"

#include <gtest/gtest.h>

#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;

TEST(PrefsMultipleTest, SetsAndRemovesInOneWrite) {
    corvel::testing::TempRoot root;
    const char *domain = "com.example.multiple";
    ASSERT_TRUE(platform::prefs::setValue(domain, "old", Value(1)));
    ASSERT_TRUE(platform::prefs::setValue(domain, "gone", Value(2)));
    ASSERT_TRUE(platform::prefs::setMultiple(domain, {{"new", Value("n")}, {"old", Value(3)}, {"nothing", Value()}},
                                             {"gone", "absent"}));
    EXPECT_EQ(platform::prefs::copyKeyList(domain), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(platform::prefs::copyValue(domain, "old").intValue(), 3);
    EXPECT_FALSE(platform::prefs::setMultiple(domain, {{"", Value(1)}}, {}));
    EXPECT_FALSE(platform::prefs::setMultiple("bad/domain", {}, {"x"}));
}

}  // namespace
