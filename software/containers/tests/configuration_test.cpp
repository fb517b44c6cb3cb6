// Classes, their users and every directory of the layout, with the owners
// and modes each accessor makes.

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "software/containers/configuration.h"
#include "software/containers/tests/containers_fixture.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

std::string real(const std::string &p) { return fs::weakly_canonical(p).string(); }

struct stat statOf(const std::string &p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(ContainerClasses, GroupsAndUsers) {
    struct Case {
        uint64_t c;
        bool bundle, system, perUser;
        const char *dir;
    };
    const Case cases[] = {
        {0, false, false, false, "Undefined"},          {1, true, false, false, "Bundle/Application"},
        {2, false, false, true, "Data/Application"},    {3, true, false, false, "Bundle/AddonIndexPlugin"},
        {4, false, false, true, "Data/AddonIndexPlugin"}, {5, true, false, false, "Bundle/VPNPlugin"},
        {6, false, false, true, "Data/VPNPlugin"},      {7, false, false, true, "Shared/AppGroup"},
        {8, true, false, false, "Bundle/Framework"},    {9, false, false, true, "Data/NBXService"},
        {10, false, false, true, "Data/InternalDaemon"}, {11, false, false, true, "Data/TempDir"},
        {12, false, true, false, "Data/System"},        {13, false, true, false, "Shared/SystemGroup"},
        {14, false, false, false, "MAX"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isBundleClass(c.c), c.bundle) << c.c;
        EXPECT_EQ(isSystemClass(c.c), c.system) << c.c;
        EXPECT_EQ(isPerUserClass(c.c), c.perUser) << c.c;
        EXPECT_STREQ(containerClassDirectory(c.c), c.dir);
        EXPECT_EQ(userIdIsValidForClass(33, c.c), c.bundle || c.perUser) << c.c;
        EXPECT_EQ(userIdIsValidForClass(499, c.c), c.system || c.perUser) << c.c;
        EXPECT_EQ(userIdIsValidForClass(501, c.c), c.perUser) << c.c;
    }
    std::vector<uint64_t> seen;
    forEachPerUserContainerClass([&](uint64_t c) { seen.push_back(c); });
    EXPECT_EQ(seen, (std::vector<uint64_t>{2, 4, 6, 7, 9, 10, 11}));
}

class LayoutTest : public ContainersTest {};

TEST_F(LayoutTest, ClassRootsForTheMobileUserAndTheSystem) {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    ASSERT_EQ(config.currentMobileUserId(), 501u);
    const std::string h = real(mobileHome());
    const std::string var = real(root_->resolve("/private/var"));
    struct Case {
        uint32_t user;
        uint64_t c;
        bool transient;
        std::string expected;
    };
    const Case cases[] = {
        {33, 1, false, var + "/containers/Bundle/Application"},
        {501, 1, false, var + "/containers/Bundle/Application"},  // the user is ignored
        {499, 12, false, var + "/containers/Data/System"},
        {499, 13, false, var + "/containers/Shared/SystemGroup"},
        {501, 2, false, h + "/Containers/Data/Application"},
        {501, 7, false, h + "/Containers/Shared/AppGroup"},
        {33, 1, true, var + "/appwrightd/Library/Caches/com.ovrin.homesilod/Bundle/Application"},
        {499, 12, true, var + "/root/Library/Caches/com.ovrin.homesilod/Temp/Data/System"},
        {501, 2, true, h + "/Library/Caches/com.ovrin.homesilod/Temp/Data/Application"},
    };
    for (const auto &c : cases) {
        auto dir = config.containerDirectoryURLForUserContentClassTransient(c.user, c.c, c.transient);
        ASSERT_TRUE(dir) << c.c;
        EXPECT_EQ(real(*dir), c.expected);
        EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
        EXPECT_EQ(statOf(*dir).st_mode & 07777, 0755u) << *dir;
    }
    for (uint64_t bad : {0, 14}) EXPECT_FALSE(config.containerDirectoryURLForUserContentClassTransient(501, bad, false));
    EXPECT_EQ(real(config.libraryDirectory()), var + "/root/Library/HomeSiloManager");
    EXPECT_EQ(real(config.logDirectory()), var + "/root/Library/Logs/HomeSiloManager");
}

TEST_F(LayoutTest, PerAccessorOwnersAndModes) {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    if (::geteuid() != 0) GTEST_SKIP() << "owners need root";
    const auto bundle = statOf(config.transientBundleDirectory());
    EXPECT_EQ(bundle.st_uid, 33u);
    const auto user = config.getPerUserConfigurationForUserId(501);
    EXPECT_EQ(statOf(user->stagingDirectory()).st_uid, 501u);
    EXPECT_EQ(statOf(user->libraryDirectory()).st_uid, 501u);
    EXPECT_EQ(statOf(*config.containerDirectoryURLForUserContentClassTransient(501, 2, false)).st_uid, 501u);
    EXPECT_EQ(statOf(*config.containerDirectoryURLForUserContentClassTransient(33, 1, false)).st_uid, 33u);
    EXPECT_EQ(statOf(*config.containerDirectoryURLForUserContentClassTransient(499, 12, false)).st_uid, 0u);
    for (const auto &dir : {config.cachesDirectory(), config.deathrowDirectory(), config.stagingDirectory(),
                            config.replaceDirectory(), config.pendingUpdatesDirectory()})
        EXPECT_EQ(statOf(dir).st_mode & 07777, 0755u) << dir;
}

TEST_F(LayoutTest, StagingByUserAndDirectoriesComeBack) {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    EXPECT_EQ(*config.stagingDirectoryURLForUser(500), config.stagingDirectory());
    EXPECT_EQ(real(*config.stagingDirectoryURLForUser(501)),
              real(mobileHome()) + "/Library/Caches/com.ovrin.homesilod/Staging");
    fs::remove_all(config.cachesDirectory());
    EXPECT_TRUE(fs::is_directory(config.deathrowDirectory()));
    // An unknown user has no home and so no containers.
    auto stranger = config.getPerUserConfigurationForUserId(7777);
    EXPECT_TRUE(stranger->userHomeDirectory().empty());
    EXPECT_FALSE(stranger->containerDirectoryURLForContentClassTransient(2, false));
    EXPECT_FALSE(config.stagingDirectoryURLForUser(7777));
}

TEST_F(LayoutTest, FoldersInAUsersHomeAreNotMadeThroughALinkPlantedThere) {
    // The home is the user's: a link it puts in place of a folder the
    // daemon makes there must not lead the daemon (which hands what it
    // makes to the user) outside the home, say into its own caches.
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto user = config.getPerUserConfigurationForUserId(501);
    const std::string h = real(mobileHome());
    struct Case {
        const char *linked;  // in the home
        std::function<std::string()> ask;
    };
    const Case cases[] = {
        {"Library/Caches", [&] { return user->stagingDirectory(); }},
        {"Library/Caches", [&] { return user->transientDirectory(); }},
        {"Library", [&] { return user->libraryDirectory(); }},
        {"Containers", [&] { return user->userBaseDirectory(); }},
        {"Containers/Data",
         [&] { return config.containerDirectoryURLForUserContentClassTransient(501, 2, false).value_or(""); }},
        {"Library/Caches/com.ovrin.homesilod/Temp/Data",
         [&] { return config.containerDirectoryURLForUserContentClassTransient(501, 2, true).value_or(""); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.linked);
        const std::string target = root_->path() + "/elsewhere";
        fs::remove_all(target);
        fs::create_directories(target);
        const std::string link = h + "/" + c.linked;
        fs::remove_all(link);
        fs::create_directories(fs::path(link).parent_path());
        fs::create_directory_symlink(target, link);
        const std::string answer = c.ask();
        EXPECT_EQ(answer.rfind(h + "/", 0), 0u) << answer;
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_TRUE(fs::is_symlink(link));
        fs::remove(link);
        fs::remove_all(target);
    }
    // Without links the folders are made as before.
    EXPECT_TRUE(fs::is_directory(user->stagingDirectory()));
    EXPECT_TRUE(fs::is_directory(*config.containerDirectoryURLForUserContentClassTransient(501, 2, false)));
}

}  // namespace
}  // namespace software
