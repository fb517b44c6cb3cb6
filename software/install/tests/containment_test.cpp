// Path containment: a candidate's real path must lie inside the base.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "software/install/bp_file_manager.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
namespace fs = std::filesystem;

TEST(Containment, DepthWalk) {
    int depth = -1;
    const std::string abs = "/var/a/b", up = "a/../..", dots = "./a//b/.";
    EXPECT_TRUE(BPFileManager::_validateSymlinkWithStartingDepthAndEndingDepth(&abs, 0, &depth));
    EXPECT_EQ(depth, 3);
    EXPECT_FALSE(BPFileManager::_validateSymlinkWithStartingDepthAndEndingDepth(&up, 0, nullptr));
    EXPECT_TRUE(BPFileManager::_validateSymlinkWithStartingDepthAndEndingDepth(&dots, 2, &depth));
    EXPECT_EQ(depth, 4);
    EXPECT_FALSE(BPFileManager::_validateSymlinkWithStartingDepthAndEndingDepth(nullptr, 0, nullptr));
}

TEST(Containment, CasesOfTheBaseAndItsSurroundings) {
    corvel::testing::TempRoot root;
    const std::string r = fs::canonical(root.path()).string();
    fs::create_directories(r + "/a/x");
    fs::create_directories(r + "/ab");
    fs::create_directories(r + "/a/y");
    std::ofstream(r + "/a/x/f") << "x";
    fs::create_symlink("../y", r + "/a/x/up-one");
    fs::create_symlink("../../ab", r + "/a/x/up-two");
    fs::create_symlink(r + "/a/y", r + "/a/x/absolute");
    fs::create_symlink(r + "/ab", r + "/a/dirlink");  // a plain path through it leaves the base

    const std::string base = r + "/a";
    struct Case {
        std::string candidate;
        bool accepted;
    } cases[] = {
        {r + "/a/x/f", true},
        {r + "/a/x/not-yet/deeper", true},  // missing components are appended
        {r + "/a", true},                   // the base itself
        {r + "/ab", false},                 // a sibling with the base as a string prefix
        {r + "/a/x/../x/f", false},         // ".." even when it stays inside
        {r + "/a/x/up-one", true},
        {r + "/a/x/up-two", false},
        {r + "/a/x/absolute", false},       // absolute targets are refused even inside
        {r + "/a/dirlink/z", false},
        {r + "/elsewhere", false},
    };
    auto &fm = BPFileManager::defaultManager();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.candidate);
        auto real = fm.realPathForURLIfChildOfURL(&c.candidate, &base);
        EXPECT_EQ(real.has_value(), c.accepted);
    }
    auto missing = r + "/a/x/not-yet/deeper";
    EXPECT_EQ(*fm.realPathForURLIfChildOfURL(&missing, &base), missing);
    EXPECT_EQ(*fm.realPathForURLIfChildOfURL(&base, &base), base);
    EXPECT_FALSE(fm.realPathForURLIfChildOfURL(nullptr, &base));

    // A base under "/private" and a candidate without it are one tree.
    const std::string privateBase = "/private" + base;
    const std::string inside = r + "/a/x/f";
    EXPECT_TRUE(fm.realPathForURLIfChildOfURL(&inside, &privateBase));
}

}  // namespace
