/*
 * Checks how a list of words is split into allowed folders and bundles, and how those folders are
 * then placed under the data root. The first test is a table of word lists, the second parses one
 * list under a temporary root.
 */
#include "platform/launch/bundle_host_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using platform::launch::BundleHostOptions;
using Words = std::vector<std::string>;

TEST(BundleHostOptionsTest, TakesFoldersAndBundlesInOrderAndRefusesBadUse) {
    struct Case {
        Words words;
        bool ok;
        // The defaults let a refused row end after its false.
        Words allowed = {}, bundles = {};
    };
    const Case cases[] = {
        {{}, true, {}, {}},
        {{"--allow", "/A", "/a.bundle"}, true, {"/A"}, {"/a.bundle"}},
        {{"/a.bundle", "--allow", "/A", "/b.bundle", "--allow", "/B"}, true, {"/A", "/B"}, {"/a.bundle", "/b.bundle"}},
        // The word after --allow is its folder, whatever it looks like.
        {{"--allow", "--allow"}, true, {"--allow"}, {}},
        {{"--allow"}, false},
        {{"/a.bundle", "--allow"}, false},
        {{"--other", "/a.bundle"}, false},
        {{"-"}, false},
        {{""}, false},
    };
    for (const Case &c : cases) {
        BundleHostOptions options;
        const bool ok = options.parse(c.words);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.words);
        // The lists are compared only after a parse that was meant to succeed and did; what a
        // refused one leaves in them is not checked.
        if (!c.ok || !ok) continue;
        EXPECT_EQ(options.allowed, c.allowed) << testing::PrintToString(c.words);
        EXPECT_EQ(options.bundles, c.bundles) << testing::PrintToString(c.words);
    }
}

TEST(BundleHostOptionsTest, ResolvesTheFoldersUnderTheDataRoot) {
    corvel::testing::TempRoot root;
    BundleHostOptions options;
    ASSERT_TRUE(options.parse({"--allow", "/System/Library/Plugins", "--allow", "/var/bundles", "/x.bundle"}));
    // Only the folders after --allow are resolved: /x.bundle is absent.
    EXPECT_EQ(options.resolvedFolders(), (Words{root.path() + "/System/Library/Plugins", root.path() + "/var/bundles"}));
    EXPECT_EQ(options.allowed[0], "/System/Library/Plugins") << "the words stay as given";
}

}  // namespace
