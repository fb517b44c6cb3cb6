// The guest-app runtime's interface helpers: conversions of interface values
// and the reading of interface files from an app's bundle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/appruntime/interface_controller.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::appruntime {
namespace {

TEST(InterfaceValuesTest, ColoursBooleansAndQueryEncoding) {
    const struct {
        Value value;
        // Empty where the value must be refused: no hash sign, four digits, letters that are not
        // hexadecimal, or a number in place of a string.
        std::optional<std::string> colour;
    } colours[] = {
        {Value("#FF8000"), "#ff8000ff"},
        {Value("#0000ff80"), "#0000ff80"},
        {Value("FF8000"), std::nullopt},
        {Value("#FF80"), std::nullopt},
        {Value("#GG8000"), std::nullopt},
        {Value(int64_t{3}), std::nullopt},
    };
    for (const auto &c : colours) EXPECT_EQ(GVColorTextFromValue(&c.value), c.colour) << c.value.description();
    Value rgb = Value::dictionary();
    rgb.set("red", 1.0);
    rgb.set("green", 0.0);
    rgb.set("blue", int64_t{1});
    // The components run from 0 to 1 and a missing alpha counts as opaque: red 1.0 gives ff, green
    // 0.0 gives 00, the integer blue 1 gives ff, and the absent alpha ff.
    EXPECT_EQ(GVColorTextFromValue(&rgb), "#ff00ffff");
    // A component out of range refuses the whole colour; it is not clamped to 1.
    rgb.set("alpha", 2.0);
    EXPECT_EQ(GVColorTextFromValue(&rgb), std::nullopt);
    EXPECT_EQ(GVColorTextFromValue(nullptr), std::nullopt);

    const Value yes("YES"), zero(int64_t{0}), other("maybe"), truth(true);
    // Where a value converts, the default passed is the opposite of the result, so the default
    // cannot pass for a conversion. For "maybe" and null the default itself comes back.
    EXPECT_TRUE(GVBooleanFromValue(&yes, false));
    EXPECT_FALSE(GVBooleanFromValue(&zero, true));
    EXPECT_TRUE(GVBooleanFromValue(&other, true));
    EXPECT_TRUE(GVBooleanFromValue(&truth, false));
    EXPECT_FALSE(GVBooleanFromValue(nullptr, false));

    // The é becomes its two UTF-8 bytes, while the separators & = / stay as they are.
    EXPECT_EQ(GVPercentEncodeForURLQuery("a b&c=d/é%"), "a%20b&c=d/%C3%A9%25");
}

TEST(InterfaceFilesTest, AreReadOnlyInsideTheFolderWithoutLinksAndBounded) {
    corvel::testing::TempRoot root;
    namespace fs = std::filesystem;
    const std::string app = root.path() + "/App.app", outside = root.path() + "/outside.plist";
    fs::create_directories(app + "/en.lproj");
    Value v = Value::dictionary();
    v.set("key", "Text");
    ASSERT_TRUE(plist::writeFileAtomically(app + "/en.lproj/Interface-notification.strings", v, plist::Format::Xml));
    ASSERT_TRUE(plist::writeFileAtomically(outside, v, plist::Format::Xml));
    fs::create_symlink(outside, app + "/Linked.plist");
    // This link's target lies inside the app, so it is refused for being a link and not for where
    // it leads.
    fs::create_symlink(app + "/en.lproj", app + "/xx.lproj");
    std::ofstream(app + "/Large.plist") << std::string(kMaxInterfaceFileSize + 1, ' ');

    EXPECT_TRUE(readInterfaceFileInFolder(app, "en.lproj/Interface-notification.strings"));
    // The last name leads back to the file just read; the .. step alone gets it refused.
    for (const char *refused : {"Linked.plist", "xx.lproj/Interface-notification.strings", "../outside.plist",
                                "Large.plist", "", "en.lproj/../en.lproj/Interface-notification.strings"}) {
        Error error;
        EXPECT_FALSE(readInterfaceFileInFolder(app, refused, &error)) << refused;
    }
    const Value key("key"), missing("missing"), number(int64_t{1});
    EXPECT_EQ(GVInterfaceStringFromValue(&key, app, "Interface-notification"), "Text");
    // A key without a translation comes back as its own text.
    EXPECT_EQ(GVInterfaceStringFromValue(&missing, app, "Interface-notification"), "missing");
    EXPECT_EQ(GVInterfaceStringFromValue(&number, app, "Interface-notification"), std::nullopt);
}

}  // namespace
}  // namespace platform::appruntime
