/*
 * Checks language matching and missing-file results against a temporary root filled with small
 * files. Each test makes its own root, so files from one don't affect the other. put writes into
 * the same folder layout that the lookup reads, and the results are compared with the exact path
 * or text.
 */
#include "platform/setupsupport/setup_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

using namespace platform::setupsupport;

namespace {

void put(const corvel::testing::TempRoot &root, const std::string &language, const std::string &name,
         const std::string &text) {
    const std::string folder = root.resolve(std::string(kSetupSupportFolder) + "/" + language + ".lproj");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name) << text;
}

TEST(SetupSupportTest, TheFirstFittingLanguageWinsThenItsBareLanguageThenTheFallback) {
    corvel::testing::TempRoot root;
    put(root, "en", kLicenseFileName, "en licence");
    put(root, "fr", kLicenseFileName, "fr licence");
    put(root, "de-CH", kLicenseFileName, "de-CH licence");
    const std::string base = root.resolve(kSetupSupportFolder);
    // Pairs a language list with the folder expected to win. "ja" has no folder and "fr-CA" falls
    // back to "fr", which wins before "de-CH" is tried. "de" doesn't widen to "de-CH", so it ends
    // at "en".
    struct Case {
        std::optional<std::vector<std::string>> languages;
        std::string language;
    } cases[] = {
        {std::nullopt, "en"},
        {std::vector<std::string>{}, "en"},
        {std::vector<std::string>{"ja", "fr-CA", "de-CH"}, "fr"},
        {std::vector<std::string>{"de-CH"}, "de-CH"},
        {std::vector<std::string>{"de"}, "en"},
        // Never leaves the folder.
        {std::vector<std::string>{"../en", "../../etc"}, "en"},
    };
    for (const auto &c : cases) {
        auto path = PSTikoLicensePath(c.languages);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, base + "/" + c.language + ".lproj/" + kLicenseFileName);
    }
}

TEST(SetupSupportTest, TheStatementCarriesItsURLOnlyWhenAskedAndMissingTextsAreNothing) {
    corvel::testing::TempRoot root;
    // These run before any file is put in place, so even the fallback finds nothing; asking for
    // the URL must not produce a text by itself.
    EXPECT_FALSE(PSTikoLicensePath(std::nullopt));
    EXPECT_FALSE(PSTikoSignalAbsorptionRateHTML(std::nullopt, true));
    EXPECT_FALSE(PSTikoBuiltinAppsNoticeHTML(std::nullopt));
    put(root, "en", kSignalAbsorptionRateFileName, "<p>SAR</p>");
    put(root, "en", kBuiltinAppsNoticeFileName, "<p>apps</p>");
    EXPECT_EQ(*PSTikoSignalAbsorptionRateHTML(std::vector<std::string>{"it"}, false), "<p>SAR</p>");
    auto withURL = PSTikoSignalAbsorptionRateHTML(std::vector<std::string>{"it"}, true);
    ASSERT_TRUE(withURL);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // link follows the statement.
    EXPECT_EQ(withURL->rfind("<p>SAR</p>", 0), 0u);
    EXPECT_NE(withURL->find(kSignalAbsorptionRateURL), std::string::npos);
    EXPECT_EQ(*PSTikoBuiltinAppsNoticeHTML(std::nullopt), "<p>apps</p>");
}

}  // namespace
