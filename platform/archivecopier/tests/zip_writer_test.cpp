#include "platform/archivecopier/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/archivecopier/archive_copier.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;
namespace ac = platform::archivecopier;

// Every entry of the archive, by name: its contents (a link's target).
std::map<std::string, std::string> entriesOf(const std::string &path) {
    std::map<std::string, std::string> out;
    archive *a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_filename(a, path.c_str(), 4096) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry *e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string data;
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
    ASSERT_GE(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
}

TEST_F(ZipWriterTest, OneFileAndAnEmptyFolderMakeSmallArchives) {
    std::ofstream(root_.path() + "/one.txt") << "hi";
    ASSERT_TRUE(zip(root_.path() + "/one.txt", {"Store", true, true, false}));
    EXPECT_EQ(entriesOf(out()), (std::map<std::string, std::string>{{"one.txt", "hi"}}));
    fs::create_directories(root_.path() + "/empty");
    ASSERT_TRUE(zip(root_.path() + "/empty"));
    EXPECT_EQ(entriesOf(out()), (std::map<std::string, std::string>{{"empty/", ""}}));
}

TEST_F(ZipWriterTest, MissingSourcesBadOptionsAndABadDescriptorFail) {
    struct Case {
        std::string source;
        ac::ZipWriterOptions options;
        int64_t code;
    };
    fs::create_directories(root_.path() + "/d");
    for (const Case &c : std::vector<Case>{{root_.path() + "/missing", {}, ac::kErrorOpen},
                                           {root_.path() + "/d", {"Bzip", true, true, false}, ac::kErrorOpen},
                                           {root_.path() + "/d", {"TryRecompress", true, true, true}, ac::kErrorOpen}}) {
        Error error;
        EXPECT_FALSE(zip(c.source, c.options, &error)) << c.source;
        EXPECT_EQ(error.code(), c.code) << c.source;
    }
    Error error;
    EXPECT_FALSE(ac::writeZipArchive(-1, root_.path() + "/d", {}, &error));
    EXPECT_EQ(error.code(), ac::kErrorWrite);
}

}  // namespace
