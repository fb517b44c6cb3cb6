/*
 * Checks how ASLocalization finds a string by key, table and bundle, how often it reads a table
 * from disk and which language it answers in. Each test writes small bundles with .lproj folders
 * under a folder of its own, opens them and asks a fresh ASLocalization, so the read counts start
 * from zero. The language is a preference outside the fixture: SetUp puts it at en-US before each
 * test, and the test that changes it polls until the answers follow.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "assistant/services/host/localization.h"
#include "platform/assistant/provider_service.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace assistant;
namespace fs = std::filesystem;
using platform::Value;

namespace {

class LocalizationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The running test's name keeps the bundles of different tests apart under the one
        // temporary root of the process.
        folder_ = corvel::testing::processTempRoot().path() + "/localization-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        // The language outlives a test: LanguageChangeSwitchesToTheNewLanguage ends on fr-FR, and
        // a test after it must not start from there.
        ASSERT_TRUE(platform::assistant::VFPreferences::setLanguageCode("en-US"));
    }
    void TearDown() override { fs::remove_all(folder_); }

    // "hello" exists in both languages and "bye" only in the English table Other, so an answer
    // tells which file it came from. Info.plist has to be on disk before the bundle is opened, as
    // it holds the identifier and the development region.
    std::shared_ptr<platform::bundle::Bundle> makeBundle(const std::string &name, const std::string &identifier) {
        const std::string path = folder_ + "/" + name;
        writeTable(path + "/en.lproj/Localizable.strings", {{"hello", Value("Hello")}});
        writeTable(path + "/de.lproj/Localizable.strings", {{"hello", Value("Hallo")}});
        writeTable(path + "/en.lproj/Other.strings", {{"bye", Value("Goodbye")}});
        Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)}, {"CFBundleDevelopmentRegion", Value("en")}};
        EXPECT_TRUE(platform::plist::writeFileAtomically(path + "/Info.plist", Value(info), platform::plist::Format::Xml));
        return platform::bundle::Bundle::bundleWithPathUncached(path);
    }
    static void writeTable(const std::string &path, Value::Dictionary table) {
        fs::create_directories(fs::path(path).parent_path());
        EXPECT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(table)), platform::plist::Format::Xml));
    }

    std::string folder_;
};

TEST_F(LocalizationTest, TablesAndKeys) {
    ASLocalization localization;
    auto bundle = makeBundle("Strings.bundle", "com.ovrin.test.strings");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "", bundle), "Hello");
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "Localizable", bundle), "Hello");
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("bye", "Other", bundle), "Goodbye");
    // A missing key answers nothing, not the key.
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("missing", "", bundle), std::nullopt);
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "NoSuchTable", bundle), std::nullopt);
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "../Localizable", bundle), std::nullopt);
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "", nullptr), std::nullopt);
    // Each table, missing ones included, is read once for the language.
    const size_t read = localization.tablesRead();
    // The three are Localizable, Other and NoSuchTable. The empty table name shares Localizable's
    // read, and neither the "../Localizable" name nor the null bundle adds one.
    EXPECT_EQ(read, 3u);
    localization.localizedStringForKeyTableBundle("hello", "", bundle);
    localization.localizedStringForKeyTableBundle("missing", "NoSuchTable", bundle);
    EXPECT_EQ(localization.tablesRead(), read);
}

TEST_F(LocalizationTest, BundlesOfOneIdentifierShareTheirTables) {
    ASLocalization localization;
    auto first = makeBundle("First.bundle", "com.ovrin.test.shared");
    auto second = makeBundle("Second.bundle", "com.ovrin.test.shared");
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "", first), "Hello");
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "", second), "Hello");
    // The second bundle lies at another path yet adds no read, because the tables are kept by
    // bundle identifier.
    EXPECT_EQ(localization.tablesRead(), 1u);
}

TEST_F(LocalizationTest, LanguageChangeSwitchesToTheNewLanguage) {
    ASLocalization localization;
    auto bundle = makeBundle("Switch.bundle", "com.ovrin.test.switch");
    EXPECT_EQ(localization.localizedStringForKeyTableBundle("hello", "", bundle), "Hello");
    ASSERT_TRUE(platform::assistant::VFPreferences::setLanguageCode("de-DE"));
    EXPECT_TRUE(corvel::testing::waitUntil(
        [&] { return localization.localizedStringForKeyTableBundle("hello", "", bundle) == "Hallo"; }));
    // A language the bundle lacks falls back to its development region.
    ASSERT_TRUE(platform::assistant::VFPreferences::setLanguageCode("fr-FR"));
    // The answer goes from "Hallo" back to "Hello": the fallback is the region en from Info.plist,
    // not the language used last.
    EXPECT_TRUE(corvel::testing::waitUntil(
        [&] { return localization.localizedStringForKeyTableBundle("hello", "", bundle) == "Hello"; }));
}

}  // namespace
