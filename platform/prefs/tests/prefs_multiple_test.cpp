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

TEST(PrefsMultipleTest, CopyOrSetKeepsWhatIsAcceptedAndStoresWhatIsMadeOtherwise) {
    corvel::testing::TempRoot root;
    const char *domain = "com.example.made";
    int made = 0;
    const auto isText = [](const Value &v) { return v.isString(); };
    const auto make = [&] { return Value("made-" + std::to_string(++made)); };
    EXPECT_EQ(platform::prefs::copyOrSetValue(domain, "id", isText, make), Value("made-1"));
    EXPECT_EQ(platform::prefs::copyOrSetValue(domain, "id", isText, make), Value("made-1"));
    ASSERT_TRUE(platform::prefs::setValue(domain, "id", Value(5)));
    EXPECT_EQ(platform::prefs::copyOrSetValue(domain, "id", isText, make), Value("made-2"));
    EXPECT_EQ(platform::prefs::copyValue(domain, "id"), Value("made-2"));
    EXPECT_EQ(made, 2);

    platform::Error error;
    EXPECT_TRUE(platform::prefs::copyOrSetValue(domain, "", isText, make, &error).isNull());
    EXPECT_EQ(error.code(), platform::prefs::kErrorInvalidKey);
    EXPECT_TRUE(platform::prefs::copyOrSetValue("bad/domain", "id", isText, make).isNull());
    EXPECT_EQ(made, 2);
}

}  // namespace
