/*
 * Runs the archive copier on small archives written for each test and checks its callbacks, its
 * error codes and what ends up on disk. The fixture gives each test its own temporary root, with
 * the archive and the destination "out" side by side in it. Anything that escapes the destination
 * by one level therefore lands in the root, where a test can look for it.
 */
#include "platform/archivecopier/archive_copier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using corvel::testing::ArchiveEntry;
using corvel::testing::ArchiveKind;
using corvel::testing::readFile;
using corvel::testing::writeArchive;
namespace fs = std::filesystem;
namespace ac = platform::archivecopier;

class ArchiveCopierTest : public ::testing::Test {
  protected:
    // The path depends on the kind alone, so a second archive of the same kind within a test takes
    // the place of the first. EXPECT is used because the fatal ASSERT macros need a function
    // returning void.
    std::string archive(ArchiveKind kind, const std::vector<ArchiveEntry> &entries) {
        const std::string path = root_.path() + (kind == ArchiveKind::kZip ? "/a.zip" : "/a.cpgz");
        EXPECT_TRUE(writeArchive(path, kind, entries));
        return path;
    }
    ac::Format format(ArchiveKind kind) { return kind == ArchiveKind::kZip ? ac::Format::kZip : ac::Format::kCpio; }
    std::string dest() const { return root_.path() + "/out"; }
    corvel::testing::TempRoot root_;
};

TEST_F(ArchiveCopierTest, BothFormatsUnpackWithEveryCallbackInOrder) {
    for (ArchiveKind kind : {ArchiveKind::kZip, ArchiveKind::kCpioGzip}) {
        // Both formats unpack to the same folder, so the first round's files must go or they could
        // satisfy the second round's checks.
        fs::remove_all(dest());
        // No entries exist for "b" and "b/c": the copier has to make these parents itself, and the
        // expected lists show that it reports no start for them.
        const std::string path = archive(kind, {{"dir", "", ArchiveEntry::Kind::kDirectory, 0755},
                                                {"dir/a.txt", "hello", ArchiveEntry::Kind::kFile, 0640},
                                                {"b/c/d.bin", std::string(70000, 'x')}});
        std::vector<std::string> started, finished;
        uint64_t lastUpdate = 0;
        ac::Callbacks cb;
        cb.fileStarted = [&](const std::string &p, ac::ItemType t) {
            // This callback gets the full path, so the destination and its slash are cut off;
            // fileFinished already gets a relative one.
            started.push_back(p.substr(dest().size() + 1) + (t == ac::ItemType::kDirectory ? "/" : ""));
            return ac::Action::kContinue;
        };
        cb.fileUpdated = [&](const std::string &, uint64_t bytes) {
            // Overwritten on each call, so it ends as the count for the last file alone: 70000,
            // not 70005.
            lastUpdate = bytes;
            return ac::Action::kContinue;
        };
        cb.fileFinished = [&](const std::string &rel, uint64_t size) {
            finished.push_back(rel + ":" + std::to_string(size));
            return ac::Action::kContinue;
        };
        Error error;
        ASSERT_TRUE(ac::copy(path, dest(), {format(kind), true, std::nullopt}, cb, &error)) << error.description();
        EXPECT_EQ(started, (std::vector<std::string>{"dir/", "dir/a.txt", "b/c/d.bin"}));
        // Directories are announced as started but never as finished.
        EXPECT_EQ(finished, (std::vector<std::string>{"dir/a.txt:5", "b/c/d.bin:70000"}));
        EXPECT_EQ(lastUpdate, 70000u);
        EXPECT_EQ(readFile(dest() + "/dir/a.txt"), "hello");
        EXPECT_EQ(fs::file_size(dest() + "/b/c/d.bin"), 70000u);
        struct stat st {};
        ASSERT_EQ(stat((dest() + "/dir/a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    // The zip sizes add up to 5 + 3 = 8, while for cpio no size is given.
    EXPECT_EQ(ac::unpackedSize(archive(ArchiveKind::kZip, {{"a", "12345"}, {"b/c", "123"}}), ac::Format::kZip), 8u);
    EXPECT_FALSE(ac::unpackedSize(archive(ArchiveKind::kCpioGzip, {{"a", "1"}}), ac::Format::kCpio));
}

TEST_F(ArchiveCopierTest, EntriesThatCouldReachOutsideAreRefused) {
    using K = ArchiveEntry::Kind;
    // With the destination at root/out, "../evil" and "a/../../evil" both resolve to root/evil,
    // the path checked below. The link is refused for its absolute target.
    const std::vector<ArchiveEntry> bad[] = {
        {{"/etc/evil", "x"}},
        {{"../evil", "x"}},
        {{"a/../../evil", "x"}},
        {{"link", fs::path("/").string(), K::kSymlink}},
        {{"dev", "", K::kDevice}},
    };
    for (ArchiveKind kind : {ArchiveKind::kZip, ArchiveKind::kCpioGzip}) {
        for (const auto &entries : bad) {
            if (kind == ArchiveKind::kZip && entries[0].kind == K::kDevice) continue;  // zip holds no devices
            fs::remove_all(dest());
            const std::string path = archive(kind, entries);
            int fileErrors = 0;
            ac::Callbacks cb;
            cb.fatalFileError = [&](const std::string &, int) { ++fileErrors; };
            Error error;
            EXPECT_FALSE(ac::copy(path, dest(), {format(kind), true, std::nullopt}, cb, &error)) << entries[0].name;
            EXPECT_EQ(error.code(), ac::kErrorUnsafeEntry) << entries[0].name;
            EXPECT_EQ(fileErrors, 1);
            EXPECT_FALSE(fs::exists(root_.path() + "/evil"));
        }
    }
}

// "d" links to a real folder and "f" to a file that does not exist, covering a link as parent and
// as the final name. Following either would create something in "elsewhere", so its being empty
// proves both cases. The entry names are harmless, hence a write error and not an unsafe entry.
TEST_F(ArchiveCopierTest, NothingIsWrittenThroughALinkAlreadyInTheDestination) {
    fs::create_directories(dest());
    fs::create_directories(root_.path() + "/elsewhere");
    fs::create_directory_symlink(root_.path() + "/elsewhere", dest() + "/d");
    symlink((root_.path() + "/elsewhere/target").c_str(), (dest() + "/f").c_str());
    for (const char *name : {"d/x", "f"}) {
        Error error;
        EXPECT_FALSE(ac::copy(archive(ArchiveKind::kZip, {{name, "x"}}), dest(), {}, {}, &error)) << name;
        EXPECT_EQ(error.code(), ac::kErrorWrite);
    }
    EXPECT_TRUE(fs::is_empty(root_.path() + "/elsewhere"));
}

TEST_F(ArchiveCopierTest, TheBoundStopsAnArchiveThatHoldsMoreThanItClaims) {
    // The bound covers the sum of all entries: each file's 600 bytes fit in 1000, but together
    // they make 1200. A bound of exactly 1200 is accepted.
    const std::string path = archive(ArchiveKind::kCpioGzip, {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
    std::string fatal;
    ac::Callbacks cb;
    cb.fatalError = [&](const std::string &m) { fatal = m; };
    Error error;
    EXPECT_FALSE(ac::copy(path, dest(), {ac::Format::kCpio, true, 1000}, cb, &error));
    EXPECT_EQ(error.code(), ac::kErrorTooLarge);
    EXPECT_FALSE(fatal.empty());
    fs::remove_all(dest());
    EXPECT_TRUE(ac::copy(path, dest(), {ac::Format::kCpio, true, 1200}, {}, &error));
}

TEST_F(ArchiveCopierTest, ACallbackStopsTheCopyAndGarbageIsRefused) {
    const std::string path = archive(ArchiveKind::kZip, {{"a", "1"}, {"b", "2"}});
    ac::Callbacks cb;
    int seen = 0;
    // The count reaches 2 at "b", so "a" is already unpacked and stays, while "b" is stopped
    // before its file is created.
    cb.fileStarted = [&](const std::string &, ac::ItemType) { return ++seen == 2 ? ac::Action::kStop : ac::Action::kContinue; };
    Error error;
    EXPECT_FALSE(ac::copy(path, dest(), {}, cb, &error));
    EXPECT_EQ(error.code(), ac::kErrorStopped);
    EXPECT_TRUE(fs::exists(dest() + "/a"));
    EXPECT_FALSE(fs::exists(dest() + "/b"));

    // The content opens with the signature of a zip local header, so it resembles a zip at first
    // and fails on what follows.
    const std::string garbage = root_.path() + "/garbage.zip";
    { std::ofstream(garbage) << "PK\x03\x04 not really"; }
    EXPECT_FALSE(ac::copy(garbage, dest(), {}, {}, &error));
    EXPECT_FALSE(ac::copy(root_.path() + "/missing.zip", dest(), {}, {}, &error));
    EXPECT_EQ(error.code(), ac::kErrorOpen);
}

}  // namespace
