// Folders given to the mobile user, and what in them is not theirs to give.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/managedconfig/restriction_manager.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace mc = platform::managedconfig;

// A file of the folder that has another name (a hard link made there by
// whoever may write in the folder) is left as it is: its other name may be
// a file the mobile user must never own. What is the folder's own goes.
TEST(ManagedConfigurationOwners, AFileWithAnotherNameIsNotGivenAway) {
    corvel::testing::TempRoot root;
    const fs::path folder = platform::paths::resolve("/private/var/Managed Preferences/mobile");
    const fs::path outside = root.path() + "/outside";
    fs::create_directories(folder / "sub");
    fs::create_directories(outside);
    std::ofstream(folder / "sub" / "profile.plist") << "x";
    std::ofstream(outside / "secret") << "x";
    fs::create_hard_link(outside / "secret", folder / "secret");
    fs::create_hard_link(outside / "secret", folder / "sub" / "secret");
    fs::create_symlink(outside / "secret", folder / "secret-link");
    const bool superuser = ::geteuid() == 0;
    if (superuser) {
        ASSERT_EQ(::chown((outside / "secret").c_str(), 1234, static_cast<gid_t>(-1)), 0);
    }
    // As the superuser the owners show it; as anyone else the count does.
    EXPECT_EQ(mc::setOwnerOfContentsToMobile("/private/var/Managed Preferences/mobile"), 3)
        << "sub, its file and the link";
    if (superuser) {
        struct stat st {};
        ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
    }
}

// The same for one file given by name: one with another name is refused.
TEST(ManagedConfigurationOwners, AFileGivenByNameWithAnotherNameIsRefused) {
    corvel::testing::TempRoot root;
    const fs::path preferences = platform::paths::resolve("/private/var/mobile/Library/Preferences");
    const fs::path outside = root.path() + "/outside";
    fs::create_directories(preferences);
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "x";
    std::ofstream(preferences / "own.plist") << "x";
    fs::create_hard_link(outside / "secret", preferences / ".GlobalPreferences.plist");
    const bool superuser = ::geteuid() == 0;
    if (superuser) {
        ASSERT_EQ(::chown((outside / "secret").c_str(), 1234, static_cast<gid_t>(-1)), 0);
    }
    platform::Error error;
    EXPECT_FALSE(mc::setOwnerToMobile("/private/var/mobile/Library/Preferences/.GlobalPreferences.plist", &error));
    EXPECT_EQ(error.code(), EMLINK);
    EXPECT_TRUE(mc::setOwnerToMobile("/private/var/mobile/Library/Preferences/own.plist"));
    EXPECT_TRUE(mc::setOwnerToMobile("/private/var/mobile/Library/Preferences"));
    if (superuser) {
        struct stat st {};
        ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
    }
}

}  // namespace
