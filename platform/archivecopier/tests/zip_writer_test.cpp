/*
 * Writes zip archives of folders and files made for the test and reads them back with libarchive
 * to compare names and contents. The fixture opens the output file, passes its descriptor to the
 * writer and closes it afterwards. One test lets a file grow while it is being archived, using
 * inotify to append at the moment the writer opens it. The last one collects the inputs the writer
 * must refuse, with their error codes.
 */
#include "platform/archivecopier/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/archivecopier/archive_copier.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;
namespace ac = platform::archivecopier;

// Every entry of the archive, by name: its contents (a link's target).
std::map<std::string, std::string> entriesOf(const std::string &path) {
    // Stays empty if the archive cannot be opened, so comparisons with expected entries then fail
    // rather than crash.
    std::map<std::string, std::string> out;
    archive *a = archive_read_new();
    // The seekable reader works from the central directory, which is where a zip records that an
    // entry is a link.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_filename(a, path.c_str(), 4096) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry *e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string data;
        // The prefix keeps a link apart from a plain file that happens to contain the same path.
        if (archive_entry_symlink(e)) data = std::string("-> ") + archive_entry_symlink(e);
        char buffer[8192];
        for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof buffer)) > 0;) data.append(buffer, size_t(n));
        out[archive_entry_pathname(e)] = data;
    }
    archive_read_free(a);
    return out;
}

class ZipWriterTest : public ::testing::Test {
  protected:
    // The writer leaves the descriptor open, so it is closed here whether writing worked or not.
    bool zip(const std::string &source, const ac::ZipWriterOptions &options = {}, Error *error = nullptr) {
        const int fd = open(out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = ac::writeZipArchive(fd, source, options, error);
        close(fd);
        return ok;
    }
    std::string out() const { return root_.path() + "/out.zip"; }
    corvel::testing::TempRoot root_;
};

TEST_F(ZipWriterTest, AFolderIsArchivedUnderItsNameWithLinksStoredAsLinksAndACentralDirectory) {
    const std::string folder = root_.path() + "/pairingLogs";
    fs::create_directories(folder + "/nested/empty");
    std::ofstream(folder + "/build") << "21S100";
    std::ofstream(folder + "/nested/big.log") << std::string(300000, 'x');
    fs::create_symlink("/etc/passwd", folder + "/link");
    // The trailing slash must not cost the entries their "pairingLogs/" prefix.
    ASSERT_TRUE(zip(folder + "/"));
    auto entries = entriesOf(out());
    EXPECT_EQ(entries["pairingLogs/build"], "21S100");
    EXPECT_EQ(entries["pairingLogs/nested/big.log"], std::string(300000, 'x'));
    EXPECT_EQ(entries["pairingLogs/link"], "-> /etc/passwd");
    EXPECT_TRUE(entries.count("pairingLogs/nested/empty/"));
    EXPECT_LT(fs::file_size(out()), 10000u);  // deflated
    // The end-of-central-directory record closes the file.
    std::ifstream in(out(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // 22 is the length of the end record without a comment. Finding its signature exactly 22 bytes
    // before the end also shows that no padding follows it.
    ASSERT_GE(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
}

TEST_F(ZipWriterTest, OneFileAndAnEmptyFolderMakeSmallArchives) {
    std::ofstream(root_.path() + "/one.txt") << "hi";
    ASSERT_TRUE(zip(root_.path() + "/one.txt", {"Store", true, true, false}));
    EXPECT_EQ(entriesOf(out()), (std::map<std::string, std::string>{{"one.txt", "hi"}}));
    fs::create_directories(root_.path() + "/empty");
    ASSERT_TRUE(zip(root_.path() + "/empty"));
    // An empty folder still gets an entry of its own, marked by the slash and without data.
    EXPECT_EQ(entriesOf(out()), (std::map<std::string, std::string>{{"empty/", ""}}));
}

// A log still written while it is archived: the entry is the file as it was
// when it was listed, and the archive is whole.
TEST_F(ZipWriterTest, AFileThatGrowsWhileItIsReadIsArchivedAsItWasListed) {
    const std::string folder = root_.path() + "/logs";
    fs::create_directories(folder);
    const std::string file = folder + "/grow.log";
    // Bytes that do not deflate, so reading them lasts well past the growth.
    std::string listed(1 << 20, '\0');
    // A xorshift generator: the seed must not be zero, or every byte would be zero and deflate to
    // almost nothing.
    uint32_t x = 2463534242u;
    for (char &c : listed) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::ofstream(file, std::ios::binary) << listed;

    // The file grows as soon as the writer opens it, after it was listed.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the file was written and closed, so the test's own opening is not
    // seen. Reading a file's attributes does not open it, so listing raises no event either.
    ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    std::atomic<bool> grown{false};
    std::thread appender([&] {
        pollfd fds[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
        // Waits without a time limit; the stop pipe wakes the thread if the writer never opens the
        // file, and then nothing is appended.
        if (poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) return;
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(256 << 10, 'y');
        grown = true;
    });
    const bool written = zip(folder);
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    appender.join();
    for (int fd : {watch, stop[0], stop[1]}) close(fd);

    EXPECT_TRUE(grown);
    ASSERT_TRUE(written);
    auto entries = entriesOf(out());
    // The entry must have the listed 1048576 bytes, not the 1310720 the file has after the append.
    EXPECT_EQ(entries["logs/grow.log"].size(), listed.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing a megabyte of bytes.
    EXPECT_TRUE(entries["logs/grow.log"] == listed);
}

TEST_F(ZipWriterTest, MissingSourcesBadOptionsAndABadDescriptorFail) {
    struct Case {
        std::string source;
        ac::ZipWriterOptions options;
        int64_t code;
    };
    fs::create_directories(root_.path() + "/d");
    // A source that does not exist, an unknown compression name, and a request to leave out the
    // central directory, which is the last flag.
    for (const Case &c : std::vector<Case>{{root_.path() + "/missing", {}, ac::kErrorOpen},
                                           {root_.path() + "/d", {"Bzip", true, true, false}, ac::kErrorOpen},
                                           {root_.path() + "/d", {"TryRecompress", true, true, true}, ac::kErrorOpen}}) {
        Error error;
        EXPECT_FALSE(zip(c.source, c.options, &error)) << c.source;
        EXPECT_EQ(error.code(), c.code) << c.source;
    }
    Error error;
    // The source is fine here, so the failure comes from opening the output and carries the write
    // code.
    EXPECT_FALSE(ac::writeZipArchive(-1, root_.path() + "/d", {}, &error));
    EXPECT_EQ(error.code(), ac::kErrorWrite);
}

}  // namespace
