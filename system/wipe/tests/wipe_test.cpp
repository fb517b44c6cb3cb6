// The wipe's pure parts and the scraper, on a fresh data root: the log
// routine's forms, the reformat commands, the reservation size, device-name
// matching, capture and restore, the default layout and the restore markers.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/paths/paths.h"
#include "system/wipe/oblit.h"
#include "system/wipe/primitives.h"
#include "system/wipe/safe_wipe.h"
#include "system/wipe/scraper.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::TempRoot;

void put(const std::string &p, const std::string &text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OblitLog, MessagesAreFormattedAsTheVolumeAllows) {
    const std::string longText(1500, 'x');
    struct Case {
        const char *function;
        std::string format, formatted;
        bool unmounted;
        std::string expected;
    } cases[] = {
        {"main", "started %d", "started 1", false, "main: started 1"},
        {nullptr, "plain", "plain", false, "plain"},
        {"obliterate", "Unmounting %s", "Unmounting x", true, "obliterate: Unmounting x\n"},
        {nullptr, "%s", longText, true, longText.substr(0, 1023)},
        {nullptr, std::string(1030, 'f'), std::string(1030, 'f'), true, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys::oblit_compose(c.function, c.format, c.formatted, c.unmounted), c.expected) << c.format;
}

// The progress thread logs to the console while the daemons are stopped:
// the console is opened again under the same descriptor, never closed first.
TEST(OblitConsole, TerminatingTheDaemonsOpensTheConsoleAgainInPlace) {
    TempRoot root;
    sys::OblitState &st = sys::oblit_state();
    // Far above the numbers the process hands out, so a console closed and
    // opened again would come back under another.
    const int opened = sys::oblit_open_console();
    ASSERT_GE(opened, 0);
    const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 900);
    ::close(opened);
    ASSERT_GE(fd, 900);
    st.consoleFd = fd;
    const std::string console = platform::paths::resolve("/dev/console");
    fs::remove(console);  // what was opened before is gone: the new one is a new file
    sys::terminate_daemons();
    EXPECT_EQ(st.consoleFd, fd);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::write(fd, "after\n", 6), 6);
    EXPECT_NE(slurp(console).find("after\n"), std::string::npos);
    ::close(fd);
    st.consoleFd = -1;
}

TEST(Reformat, CommandsByFileSystemType) {
    sys::DataVolume hfs;
    hfs.typeName = "hfs";
    hfs.blockSize = 8192;
    hfs.flags = platform::volume::kMountJournaled | platform::volume::kMountContentProtected;
    hfs.mountedFrom = "/dev/disk0s1s2";
    EXPECT_EQ(sys::reformat_command(hfs),
              (std::vector<std::string>{"/sbin/newfs_hfs", "-s", "-v", "Data", "-J", "-P", "-b", "8192", "-n",
                                        "a=8192,c=8192,e=8192", "/dev/disk0s1s2"}));
    hfs.blockSize = 4096;
    hfs.flags = 0;
    EXPECT_EQ(sys::reformat_command(hfs), (std::vector<std::string>{"/sbin/newfs_hfs", "-s", "-v", "Data", "/dev/disk0s1s2"}));
    sys::DataVolume cvfs = hfs;
    cvfs.typeName = "cvfs";
    EXPECT_EQ(sys::reformat_command(cvfs), (std::vector<std::string>{"/sbin/newfs_cvfs", "-A", "-o", "fsindex=1", "-P",
                                                                     "-v", "Data", "/dev/disk0s1"}));
    cvfs.mountedFrom = "/d";
    EXPECT_TRUE(sys::reformat_command(cvfs).empty());
    cvfs.typeName = "ext4";
    EXPECT_TRUE(sys::reformat_command(cvfs).empty());
}

TEST(Reformat, TheReservationIsAHundredthAtMostOneGibibyte) {
    EXPECT_EQ(sys::overprovisioning_size(107374182400ull), 1073741824ull);
    EXPECT_EQ(sys::overprovisioning_size(2 * 107374182400ull), 1073741824ull);
    EXPECT_EQ(sys::overprovisioning_size(1073741824ull), 10737418ull);
}

TEST(Firmware, ASizeThatCannotBeToldIsNoSize) {
    TempRoot root;
    const std::string plain = root.path() + "/plain";
    put(plain, "not a disk");
    const int fd = ::open(plain.c_str(), O_RDONLY);
    EXPECT_EQ(sys::FS_partsize(fd, "/dev/plain"), 0u);  // not 8 MiB of a guess
    ::close(fd);
}

TEST(SafeWipe, DeviceNamesMatchWithDigitRunsByValue) {
    struct Case {
        const char *name, *text;
        bool found;
    } cases[] = {
        {"disk0s1s2", "/dev/disk0s1s2", true},  {"disk0s1s2", "/dev/disk0s01s002", true},
        {"disk0s1s2", "/dev/disk0s1s20", false}, {"disk0s1s3", "/dev/disk0s1s2", false},
        {"disk0s1s2", "", false},
    };
    for (const auto &c : cases) EXPECT_EQ(sys::wipe_name_occurs_in(c.name, c.text), c.found) << c.name << " in " << c.text;
}

class ScraperTest : public ::testing::Test {
  protected:
    std::string host(const char *device) { return platform::paths::resolve(device); }
    TempRoot root_;
};

TEST_F(ScraperTest, CaptureAndRestoreKeepFilesLinksAndSourcesAndRefuseBadPaths) {
    put(host("/private/var/keep/a.txt"), "kept");
    fs::create_symlink("a.txt", host("/private/var/keep/link"));
    put(host("/private/var/template"), "from the template");
    put(host("/private/var/target"), "old contents");
    ::chmod(host("/private/var/keep/a.txt").c_str(), 0640);

    sys::FSScraperRef s = sys::FSScraperCreate();
    ASSERT_TRUE(s);
    EXPECT_EQ(sys::FSScraperAddPath(s, "private/var/keep/a.txt", nullptr), -1);  // relative
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/missing", nullptr), -1);
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/keep/a.txt", nullptr), 0);
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/keep/link", nullptr), 0);
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/target", "/private/var/keep"), -1);  // a folder as source
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/target", "/private/var/template"), 0);
    ASSERT_EQ(sys::FSScraperFinalizeCapture(s), 0);
    EXPECT_EQ(sys::FSScraperGetCounts(s).regularFiles, 2u);
    EXPECT_EQ(sys::FSScraperGetCounts(s).symlinks, 1u);

    fs::remove_all(host("/private/var"));
    fs::create_directories(host("/private/var"));
    ASSERT_EQ(sys::FSScraperRestore(s, "/"), 0);
    EXPECT_EQ(slurp(host("/private/var/keep/a.txt")), "kept");
    struct stat st {};
    ASSERT_EQ(::stat(host("/private/var/keep/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::read_symlink(host("/private/var/keep/link")).string(), "a.txt");
    EXPECT_EQ(slurp(host("/private/var/target")), "from the template");
    EXPECT_EQ(sys::FSScraperRelease(s), 0);
}

// A bzip2 cpio stream with these entries: name → (link target or contents).
platform::Bytes archiveOf(const std::vector<std::tuple<std::string, bool, std::string>> &entries) {
    platform::Bytes out;
    archive *a = archive_write_new();
    archive_write_set_format_cpio(a);
    archive_write_add_filter_bzip2(a);
    archive_write_open(a, &out, nullptr,
                       [](archive *, void *client, const void *b, size_t n) -> la_ssize_t {
                           auto *o = static_cast<platform::Bytes *>(client);
                           o->insert(o->end(), static_cast<const uint8_t *>(b), static_cast<const uint8_t *>(b) + n);
                           return static_cast<la_ssize_t>(n);
                       },
                       nullptr);
    for (const auto &[name, isLink, text] : entries) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_perm(e, 0644);
        if (isLink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, text.c_str());
            archive_entry_set_size(e, 0);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
        }
        archive_write_header(a, e);
        if (!isLink) archive_write_data(a, text.data(), text.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The restore refuses an entry beyond a link it has put back, and stops
// there: such an entry is refused at the capture instead.
TEST_F(ScraperTest, APathBeyondALinkIsRefusedAndThoseAfterItAreStillRestored) {
    put(host("/private/var/logs-real/inner/f.txt"), "beyond the link");
    fs::create_symlink("logs-real", host("/private/var/Logs"));
    put(host("/private/var/after.txt"), "added after");

    sys::FSScraperRef s = sys::FSScraperCreate();
    ASSERT_TRUE(s);
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/Logs", nullptr), 0);  // the link itself is kept
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/Logs/inner/f.txt", nullptr), -1);
    EXPECT_EQ(sys::FSScraperAddPath(s, "/private/var/after.txt", nullptr), 0);
    ASSERT_EQ(sys::FSScraperFinalizeCapture(s), 0);

    fs::remove_all(host("/private/var"));
    fs::create_directories(host("/private/var"));
    ASSERT_EQ(sys::FSScraperRestore(s, "/"), 0);
    EXPECT_EQ(fs::read_symlink(host("/private/var/Logs")).string(), "logs-real");
    EXPECT_EQ(slurp(host("/private/var/after.txt")), "added after");
    EXPECT_EQ(sys::FSScraperRelease(s), 0);
}

// A user may replace a default folder whose parent it owns with a link;
// the fresh volume does not take the link over.
TEST_F(ScraperTest, ADefaultFolderReplacedByALinkIsLeftOut) {
    for (size_t i = 0; i < sys::kDefaultPathCount; ++i) fs::create_directories(host(sys::FSScraperDefaultPaths()[i].path));
    const std::string caches = host("/private/var/mobile/Library/Caches");
    fs::remove_all(caches);
    fs::create_symlink("../../root", caches);  // to /private/var/root

    sys::FSScraperRef s = sys::FSScraperCreate();
    ASSERT_TRUE(s);
    EXPECT_EQ(sys::FSScraperAddDefaultPaths(s), 0);
    ASSERT_EQ(sys::FSScraperFinalizeCapture(s), 0);
    EXPECT_EQ(sys::FSScraperGetCounts(s).symlinks, 0u);
    EXPECT_EQ(sys::FSScraperGetCounts(s).directories, sys::kDefaultPathCount - 1);

    fs::remove_all(host("/private/var"));
    fs::create_directories(host("/private/var"));
    ASSERT_EQ(sys::FSScraperRestore(s, "/"), 0);
    EXPECT_FALSE(fs::is_symlink(caches));
    EXPECT_TRUE(fs::is_directory(host("/private/var/mobile/Library/Cookies")));
    EXPECT_EQ(sys::FSScraperRelease(s), 0);
}

// The markers' folders belong to the mobile user, who may replace one with
// a link or leave a file in a marker's place: neither is followed or taken.
TEST_F(ScraperTest, RestoreMarkersAreMadeOnlyInTheirOwnFolder) {
    const fs::path outside = fs::path(root_.path() + "-outside");
    fs::create_directories(outside);
    const std::string folder = host("/private/var/mobile/Media/Melisto_Control/Melisto");
    fs::create_directories(fs::path(folder).parent_path());
    fs::create_directory_symlink(outside, folder);
    EXPECT_EQ(sys::FSScraperCreateRestoreMarkers(3), 0);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(sys::FSScraperCheckRestoreMarkers(), 0);

    fs::remove(folder);
    fs::create_directories(folder);
    put(host(sys::kRestoreMarkers[0]), "left here");
    EXPECT_EQ(sys::FSScraperCreateRestoreMarkers(3), 0);
    EXPECT_EQ(slurp(host(sys::kRestoreMarkers[0])), "left here");
    EXPECT_TRUE(fs::is_regular_file(host(sys::kRestoreMarkers[1])));
    EXPECT_EQ(sys::FSScraperCheckRestoreMarkers(), 3);
    fs::remove_all(outside);
}

TEST_F(ScraperTest, ARestoreNeverWritesOutsideItsDestination) {
    const fs::path outside = fs::path(root_.path() + "-outside");
    fs::create_directories(outside);
    struct Case {
        const char *what;
        std::vector<std::tuple<std::string, bool, std::string>> entries;
    } cases[] = {
        {"absolute", {{outside.string() + "/abs.txt", false, "x"}}},
        {"dot-dot", {{"var/../../escape.txt", false, "x"}}},
        {"through a link", {{"var/out", true, outside.string()}, {"var/out/through.txt", false, "x"}}},
    };
    for (const auto &c : cases) {
        sys::FSScraperRef s = sys::FSScraperCreateWithArchive(archiveOf(c.entries));
        EXPECT_EQ(sys::FSScraperRestore(s, "/"), -1) << c.what;

        sys::FSScraperRelease(s);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(fs::path(root_.path()).parent_path() / "escape.txt"));
    fs::remove_all(outside);
}

TEST_F(ScraperTest, TheLayoutPathsAndTheRestoreMarkers) {
    EXPECT_EQ(sys::FSScraperCreateMobilePath(), 0);
    EXPECT_EQ(sys::FSScraperCreateMobilePath(), 22);  // already there, left alone
    put(host(sys::kGlobalPreferencesTemplate), "defaults");
    EXPECT_EQ(sys::FSScraperCreateDefaultPaths(), 0);
    for (size_t i = 0; i < sys::kDefaultPathCount; ++i)
        EXPECT_TRUE(fs::is_directory(host(sys::FSScraperDefaultPaths()[i].path))) << sys::FSScraperDefaultPaths()[i].path;
    struct stat st {};
    ASSERT_EQ(::stat(host("/private/var/tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(slurp(host(sys::kGlobalPreferencesFile)), "defaults");

    EXPECT_EQ(sys::FSScraperCheckRestoreMarkers(), 0);
    EXPECT_EQ(sys::FSScraperCreateRestoreMarkers(2), 0);
    EXPECT_FALSE(fs::exists(host(sys::kRestoreMarkers[0])));
    EXPECT_TRUE(fs::exists(host(sys::kRestoreMarkers[1])));
    EXPECT_EQ(sys::FSScraperCheckRestoreMarkers(), 2);
}

}  // namespace
