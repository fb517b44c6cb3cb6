/*
 * Checks the path helpers against real files under a root in the temporary folder. The PathsTest
 * fixture points CORVEL_ROOT at a folder named after the process, and its tests change the
 * environment or the files midway and expect the next call to answer accordingly. Expected paths
 * are built from that root as plain text, so they also fix how results are spelled, with no
 * doubled or trailing slash. The canonical test builds a tree of its own outside the root, and the
 * stamp test compares made-up times without touching a file.
 */
#include "platform/paths/canonical.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace {

class PathsTest : public ::testing::Test {
  protected:
    // Only names the folder and sets the environment. Nothing is created here, so a test that
    // needs the folder makes it first, often through makeDirectories.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("paths-test-" + std::to_string(getpid()));
        // The trailing slash is deliberate: the tests expect root() to give the folder without it.
        setenv("CORVEL_ROOT", (dir_.string() + "/").c_str(), 1);
        // One test sets this variable and leaves it set, and TearDown does not clear it, so each
        // test starts by dropping it.
        unsetenv("CORVEL_RUNTIME_DIR");
    }
    void TearDown() override {
        // The folder name is the same for all tests of one process, so what one leaves would show
        // up in the next. Removing a folder that was never made is no error.
        std::filesystem::remove_all(dir_);
        unsetenv("CORVEL_ROOT");
    }
    std::filesystem::path dir_;
};

TEST_F(PathsTest, DevicePathsResolveUnderTheRoot) {
    std::string root = dir_.string();
    EXPECT_EQ(platform::paths::root(), root);
    EXPECT_EQ(platform::paths::resolve("/var/mobile/Library/x.plist"), root + "/var/mobile/Library/x.plist");
    // A path already under the root comes back as it is, so resolving twice does no harm.
    EXPECT_EQ(platform::paths::resolve(root + "/already"), root + "/already");
    // Sharing the root's text is not being under it: without a slash after the root this counts as
    // a device path and gets the root put before it.
    EXPECT_EQ(platform::paths::resolve(root + "extra"), root + root + "extra");
    EXPECT_EQ(platform::paths::resolve("relative/file"), "relative/file");
    // A leading /private is dropped before var and etc, as whole components: /private/var/keybags
    // becomes /var/keybags, while /private/variant below keeps its prefix.
    EXPECT_EQ(platform::paths::resolve("/private/var/keybags"), root + "/var/keybags");
    EXPECT_EQ(platform::paths::resolve("/private/var"), root + "/var");
    EXPECT_EQ(platform::paths::resolve("/private/etc/x"), root + "/etc/x");
    EXPECT_EQ(platform::paths::resolve("/private/variant"), root + "/private/variant");
    EXPECT_EQ(platform::paths::runtimeDir(), root + "/run");
    // The root given with a trailing slash is the root without it.
    EXPECT_TRUE(platform::paths::rootIs(root));
    // The argument is compared in its slashless spelling, so a caller has to pass what root()
    // gives.
    EXPECT_FALSE(platform::paths::rootIs(root + "/"));
    EXPECT_FALSE(platform::paths::rootIs(dir_.parent_path().string()));
    setenv("CORVEL_RUNTIME_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(platform::paths::runtimeDir(), "/tmp/elsewhere");
}

TEST_F(PathsTest, UnsetRootStaysOutOfTheHostSystem) {
    unsetenv("CORVEL_ROOT");
    std::string r = platform::paths::root();
    // With no root set, device paths must still not reach the host's own files, so /etc/passwd has
    // to resolve to something else.
    EXPECT_NE(r, "/");
    EXPECT_TRUE(platform::paths::rootIs(r));
    EXPECT_NE(platform::paths::resolve("/etc/passwd"), "/etc/passwd");
}

TEST_F(PathsTest, MakeDirectoriesCreatesParentsAndRefusesFiles) {
    std::string deep = platform::paths::resolve("/a/b/c");
    EXPECT_TRUE(platform::paths::makeDirectories(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // A folder that already exists counts as success, so callers need not check first.
    EXPECT_TRUE(platform::paths::makeDirectories(deep));
    std::string file = platform::paths::resolve("/a/file");
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A regular file fails both as the last component and, in the next check, as a parent.
    EXPECT_FALSE(platform::paths::makeDirectories(file));
    EXPECT_FALSE(platform::paths::makeDirectories(file + "/under"));
}

TEST_F(PathsTest, ReadFileWholeGivesTheBytesOrFailsWithTheReason) {
    const std::string folder = platform::paths::resolve("/r");
    ASSERT_TRUE(platform::paths::makeDirectories(folder));
    // The length is given because the text holds a zero byte: 5 bytes, the zero, then 6 more make
    // 12. Without it the string would end after the newline.
    const std::string text("line\n\0binary", 12);
    ASSERT_TRUE(platform::paths::writeFileWhole(folder + "/file", text));
    ASSERT_TRUE(platform::paths::writeFileWhole(folder + "/empty", ""));

    EXPECT_EQ(platform::paths::readFileWhole(folder + "/file"), text);
    // An empty file is a successful read of nothing, distinct from the nullopt of a failed one.
    EXPECT_EQ(platform::paths::readFileWhole(folder + "/empty"), std::string());
    struct Case {
        std::string path;
        int error;
    };
    for (const Case &c : {Case{folder, EISDIR}, Case{folder + "/missing", ENOENT}}) {
        // Cleared so that the value checked below was set by this call and not by an earlier one.
        errno = 0;
        EXPECT_EQ(platform::paths::readFileWhole(c.path), std::nullopt) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
}

}  // namespace

namespace {

TEST_F(PathsTest, WritingAFileWholeTakesAKilledWritersTemporaryAway) {
    const std::string folder = dir_.string() + "/whole";
    ASSERT_TRUE(platform::paths::makeDirectories(folder, 0755));
    // Shaped like a temporary for "file": a dot, the target's name, another dot and six random
    // characters.
    const std::string left = folder + "/.file.Zk3q0P";
    ASSERT_TRUE(platform::paths::writeFileWhole(left, "half"));
    // An hour old, so the temporary looks abandoned and not like that of a writer still at work.
    // The call sets the access and modification times only; the change time stays at now.
    const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, 0), 0);

    ASSERT_TRUE(platform::paths::writeFileWhole(folder + "/file", "whole"));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(platform::paths::readFileWhole(folder + "/file"), std::optional<std::string>("whole"));
    // Exactly one entry may remain, so the write's own temporary must be gone too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(PathsTest, TheUserDirectoryFollowsItsRedirectionToAHomeOnTheDataVolume) {
    namespace paths = platform::paths;
    const std::string root = dir_.string();
    EXPECT_EQ(paths::userDirectoryRedirect(), "");
    ASSERT_TRUE(paths::makeDirectories(root + "/etc/corvel"));
    auto redirect = [&](const std::string &home) {
        // A new file each time, as the volume writes it (by rename).
        const std::string file = root + paths::kUserDirectoryRedirectFile;
        FILE *f = std::fopen((file + ".new").c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(home.c_str(), f);
        std::fclose(f);
        std::filesystem::rename(file + ".new", file);
    };
    // The newline at the end is not part of the home. Its /private prefix is kept by
    // userDirectoryRedirect and dropped only by resolve: /private/var/mobile becomes /var/mobile,
    // then /var/Users/A1 under the root.
    redirect("/private/var/Users/A1\n");
    EXPECT_EQ(paths::userDirectoryRedirect(), "/private/var/Users/A1");
    EXPECT_EQ(paths::resolve("/private/var/mobile"), root + "/var/Users/A1");
    EXPECT_EQ(paths::resolve("/var/mobile/Library/x"), root + "/var/Users/A1/Library/x");
    // Only the whole component mobile is redirected, not a longer name that begins with it.
    EXPECT_EQ(paths::resolve("/var/mobileX"), root + "/var/mobileX");
    EXPECT_EQ(paths::resolveUnredirected("/var/mobile/Library"), root + "/var/mobile/Library");
    EXPECT_EQ(paths::resolve("/var/keybags"), root + "/var/keybags");
    // Only a home on the data volume, never the user directory or a way out.
    for (const char *bad : {"/etc/secrets", "/var/mobile/Users/x", "/var/../etc", "relative"}) {
        // A home that is refused leaves the user directory where it is instead of failing the
        // call.
        redirect(bad);
        EXPECT_EQ(paths::resolve("/var/mobile/a"), root + "/var/mobile/a") << bad;
    }
    // Removing the file ends the redirection at the next call, so an earlier answer must not
    // outlive it.
    std::filesystem::remove(root + paths::kUserDirectoryRedirectFile);
    EXPECT_EQ(paths::resolve("/var/mobile/a"), root + "/var/mobile/a");
}

}  // namespace

// Below a canonical base the quick walk gives realpath(3)'s answer, for links
// inside, out of and around the base alike.
TEST_F(PathsTest, CanonicalBelowABaseAgreesWithRealpath) {
    namespace fs = std::filesystem;
    // The temporary folder may itself be reached through a link. Made canonical first, it lets the
    // expected paths be written as plain text below it.
    const fs::path base = fs::canonical(fs::temp_directory_path()) / ("paths-canon-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "app/de.lproj");
    fs::create_directories(base / "outside");
    std::FILE *f = std::fopen((base / "app/de.lproj/strings").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::create_symlink(base / "outside", base / "app/out");
    fs::create_symlink("de.lproj", base / "app/fr.lproj");
    const std::string b = base.string();
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {b + "/app/de.lproj/strings", b + "/app/de.lproj/strings"},
        {b + "/app/fr.lproj/strings", b + "/app/de.lproj/strings"},
        {b + "/app/out", b + "/outside"},
        {b + "/app/../app/de.lproj", b + "/app/de.lproj"},
        {b + "/app/./de.lproj", b + "/app/de.lproj"},
        {b + "/app/missing", std::nullopt},
        {b + "/app/de.lproj/strings/more", std::nullopt},
        {b + "/app/de.lproj/", b + "/app/de.lproj"},
        {b, b},
    };
    // Each path is asked with the base, without one and with a slash after the base, and all three
    // must agree. A missing name and a path leading through a regular file give nullopt.
    for (const auto &c : cases) {
        EXPECT_EQ(platform::paths::canonical(c.path, b), c.expected) << c.path;
        EXPECT_EQ(platform::paths::canonical(c.path), c.expected) << c.path;
        EXPECT_EQ(platform::paths::canonical(c.path, b + "/"), c.expected) << c.path;
    }
    // This tree lies outside dir_, so TearDown would not remove it.
    fs::remove_all(base);
}

// Only a stamp taken well before a read vouches for what was read: a file
// changed just before may change again within one tick of the file
// system's clock and keep its times.
TEST(FileStampTest, OnlyAStampWellBeforeTheReadIsSettled) {
    // The read is at 1000.5 s. A change at 999.5 is settled and one at 1000.45 is not. Times
    // without a fraction need a wider gap, as they may come from a clock of whole seconds: 999 is
    // still too near, 997 is far enough.
    const timespec read{1000, 500'000'000};
    struct Case {
        const char *what;
        bool exists;
        timespec mtime, ctime;
        bool settled;
    };
    const Case cases[] = {
        {"changed a second before", true, {999, 400'000'000}, {999, 500'000'000}, true},
        {"changed within the clock's margin", true, {1000, 450'000'000}, {1000, 450'000'000}, false},
        {"changed after the read began", true, {1000, 600'000'000}, {1000, 600'000'000}, false},
        // Times set back by the writer: the change time still tells.
        {"old times, changed just now", true, {10, 0}, {1000, 499'000'000}, false},
        {"whole seconds, one second before", true, {999, 0}, {999, 0}, false},
        {"whole seconds, three seconds before", true, {997, 0}, {997, 0}, true},
        {"no file", false, {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        platform::paths::FileStamp stamp;
        stamp.exists = c.exists;
        stamp.mtime = c.mtime;
        stamp.ctime = c.ctime;
        EXPECT_EQ(stamp.settledBefore(read), c.settled);
    }
}

// A file that does not read goes out of the way under the first name that
// neither a copy set aside before nor one of its companions takes, and its
// companions go with it.
TEST_F(PathsTest, AFileSetAsideTakesTheFirstFreeNameAndItsCompanionsGoWithIt) {
    // The fixture only names the folder, and an ofstream does not create missing parents.
    std::filesystem::create_directories(dir_);
    const std::string store = (dir_ / "store.db").string();
    auto write = [](const std::string &path, const std::string &text) { std::ofstream(path) << text; };
    auto read = [](const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    write(store + ".unreadable", "first");
    write(store + ".unreadable.2-wal", "log of the second");  // a copy whose file went, its journal kept
    write(store, "third");
    write(store + "-wal", "its log");
    // The plain .unreadable name is taken, .2 is free itself but its -wal is not, so .3 is the
    // first name that fits. The store has no -shm here, which must not stop the move.
    const auto aside = platform::paths::setAsideUnreadable(store, {"-wal", "-shm"});
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, store + ".unreadable.3");
    EXPECT_EQ(read(store + ".unreadable"), "first");
    EXPECT_EQ(read(store + ".unreadable.3"), "third");
    EXPECT_EQ(read(store + ".unreadable.3-wal"), "its log");
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_FALSE(std::filesystem::exists(store + "-wal"));
    errno = 0;
    // The store has moved away, so a second call has nothing to set aside and says so through
    // errno.
    EXPECT_FALSE(platform::paths::setAsideUnreadable(store));
    EXPECT_EQ(errno, ENOENT);
}
