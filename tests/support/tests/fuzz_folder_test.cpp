// A fuzz target's data root: named in CORVEL_ROOT while it lives, and a
// service given to it stopped at the end while the root is still there.

#include "tests/support/fuzz_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Puts the program's own root back after the case.
class FuzzRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *root = std::getenv("CORVEL_ROOT");
        saved_ = root ? root : "";
    }
    void TearDown() override { setenv("CORVEL_ROOT", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

TEST_F(FuzzRootTest, StopsItsServiceBeforeTheFolderGoes) {
    std::string path;
    bool stopped = false, presentWhenStopped = false;
    {
        corvel::testing::FuzzRoot root("fuzz-root-test");
        path = root.path();
        ASSERT_TRUE(fs::is_directory(path));
        EXPECT_EQ(std::string(std::getenv("CORVEL_ROOT")), path);
        root.stopFirst([&] {
            stopped = true;
            presentWhenStopped = fs::is_directory(path);
            // What the service writes as it stops goes with the root.
            std::error_code ec;
            fs::create_directories(path + "/var/last", ec);
        });
    }
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(presentWhenStopped);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FuzzRootTest, GoesWithoutAServiceToStop) {
    std::string path;
    {
        corvel::testing::FuzzRoot root("fuzz-root-test");
        path = root.path();
        fs::create_directories(path + "/var/db");
    }
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
