// The roots a death test's child makes: its fixture runs again in the child,
// which dies without destructors, so they must lie where the parent's case
// removes them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

class DeathTestRoots : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
};

TEST_F(DeathTestRoots, AChildsRootLiesInTheRootOfItsParentsCase) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::ofstream(root_.path() + "/made-by-the-child") << "x";
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    bool found = false;
    for (const auto &entry : fs::recursive_directory_iterator(root_.path()))
        found = found || entry.path().filename() == "made-by-the-child";
    EXPECT_TRUE(found) << "the child's root is not inside " << root_.path();
}

}  // namespace
