// The hard-link copy of a bundle tree, with and without a delta-update
// manifest, and BSDIFF40 patches applied on the way.

#include "software/install/delta_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/log/log.h"
#include "tests/support/delta_patch_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
namespace fs = std::filesystem;
using corvel::testing::BsdiffTriple;
using corvel::testing::bsdiffPatch;
using corvel::testing::bsdiffSeek;
using platform::Bytes;

// Copies a small bundle tree with hardlink_copy_hierarchy and tells from inodes, modes, block
// counts and log messages whether each entry was linked, patched, left out or refused. A manifest,
// written by manifest() and passed through copy(), steers the copy; patches lie in the destination
// at the path of the file they produce. The Patch fixture calls patch_file directly, and the last
// test reads manifest fields on their own. The tree's Frameworks directory is read-only and the
// copy keeps that mode, so tests make the copied one writable again before the temporary root is
// deleted.
const std::string kHash(64, 'a');

void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
void writeBytes(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Looks at a link itself, not at its target. A path that does not exist gives 0, so a comparison
// needs one side known to exist, here the source file.
ino_t inode(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
// st_blocks counts units of 512 bytes whatever the file system's block size, so the result is the
// space taken on disk and not the file's length.
uint64_t blocks(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Runs the call on a thread of its own. A call still waiting after a long
// while fails the case; the pipes are then opened for writing until it ends.
template <class Call>
auto withoutWaitingOn(const std::vector<std::string> &pipes, Call call) {
    // The launch policy forces a real thread. The future's destructor waits for that thread, so a
    // stuck call could not simply be abandoned: it has to be released first.
    auto run = std::async(std::launch::async, call);
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "a pipe was waited for";
        // Repeated until the call returns, because it may not have reached the pipe yet or may
        // open it more than once.
        do {
            for (const auto &pipe : pipes) {
                // Opening for writing lets a waiting reader go on, and closing at once gives it
                // the end of the file. With O_NONBLOCK the open fails when nobody reads, so this
                // loop cannot hang itself.
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        } while (run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    }
    return run.get();
}

class DeltaUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resolved first, since the temporary directory may be reached through a link and the log
        // messages are compared with full paths.
        base_ = fs::canonical(root_.path()).string();
        fs::create_directories(src() + "/Frameworks/Kit.framework");
        write(src() + "/Info.plist", "info");
        write(src() + "/app", std::string(5000, 'e'));
        write(src() + "/Frameworks/Kit.framework/Kit", "kit");
        fs::create_symlink("app", src() + "/link");
        ::chmod((src() + "/Frameworks").c_str(), 0555);
        // The destination exists beforehand because an update puts its patches there before the
        // copy runs.
        fs::create_directories(dst());
    }
    // Entries of a directory without write permission cannot be removed by an ordinary user, so
    // the mode is opened up before the root is deleted.
    void TearDown() override { ::chmod((src() + "/Frameworks").c_str(), 0755); }

    std::string src() const { return base_ + "/src"; }
    std::string dst() const { return base_ + "/dst"; }
    // There is one manifest path for the whole test, so a second call replaces the first manifest.
    std::string manifest(const std::string &text) const {
        const std::string path = base_ + "/manifest";
        write(path, text);
        return path;
    }
    // The defaults fit the version line "1.0 100" used in the manifests. A null manifestPath asks
    // for the plain link copy.
    bool copy(const std::string *manifestPath, const std::string *hash = nullptr, const char *a = "1.0",
              const char *b = "100", uint64_t *usage = nullptr, const std::vector<std::string> *devices = nullptr) {
        return hardlink_copy_hierarchy(src().c_str(), dst().c_str(), manifestPath ? manifestPath->c_str() : nullptr,
                                       a, b, hash, devices, usage);
    }

    corvel::testing::TempRoot root_;
    std::string base_;
    platform::log::MemorySink log_;
};

TEST_F(DeltaUpdate, WithoutAManifestEveryFileIsLinkedAndDirectoryModesAreKept) {
    uint64_t usage = 0;
    // Called directly because the target differs from dst(): this directory does not exist yet,
    // and the copy has to make it.
    EXPECT_TRUE(hardlink_copy_hierarchy(src().c_str(), (base_ + "/fresh").c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr, &usage));
    EXPECT_EQ(inode(base_ + "/fresh/app"), inode(src() + "/app"));
    EXPECT_EQ(inode(base_ + "/fresh/Frameworks/Kit.framework/Kit"), inode(src() + "/Frameworks/Kit.framework/Kit"));
    // The link is made again with its relative text, so in the copy it leads to the copy's own
    // app.
    EXPECT_EQ(fs::read_symlink(base_ + "/fresh/link"), "app");
    EXPECT_EQ(fs::status(base_ + "/fresh/Frameworks").permissions() & fs::perms::all, fs::perms(0555));
    // Files and the link count towards the usage, directories do not.
    const uint64_t expected = blocks(src() + "/Info.plist") + blocks(src() + "/app") +
                              blocks(src() + "/Frameworks/Kit.framework/Kit") + blocks(src() + "/link");
    EXPECT_EQ(usage, expected);
    ::chmod((base_ + "/fresh/Frameworks").c_str(), 0755);
}

TEST_F(DeltaUpdate, AFirstEndCommandGivesAPlainLinkCopy) {
    // The layout is one field a line: the magic, the format version, and the two version strings
    // joined by a space. Commands follow, each a character with its argument; x with EOF ends
    // them.
    const std::string m = manifest("bndD\n1\n1.0 100\nxEOF\n");
    EXPECT_TRUE(copy(&m));
    EXPECT_EQ(inode(dst() + "/app"), inode(src() + "/app"));
    ::chmod((dst() + "/Frameworks").c_str(), 0755);
}

// Header fields and commands: each row is a manifest and what it gives.
TEST_F(DeltaUpdate, ManifestHeaders) {
    struct Case {
        std::string text;
        // Says whether the caller passes kHash. Format 2 adds a hash line, whose field holds 64
        // characters: 65 fail while being read, whereas 63 are read and then fail the comparison.
        bool withHash;
        // Null strings are accepted too. The first then counts as "0" and the second as empty, so
        // the expected line is "0 " with the space at its end.
        const char *a, *b;
        bool ok;
        // Commands appear in messages as character codes: 63 is the question mark and 43 the plus
        // sign.
        const char *message;
    } cases[] = {
        {"bndD\n1\n1.0 100\nxEOF\n", false, "1.0", "100", true, nullptr},
        {"bndD\n2\n1.0 100\n" + kHash + "\nxEOF\n", false, "1.0", "100", false, "expected_infoplisthash is NULL"},
        {"bndD\n2\n1.0 100\n" + kHash + "\nxEOF\n", true, "1.0", "100", true, nullptr},
        {"bndD\n2\n1.0 100\n" + kHash + "b\nxEOF\n", true, "1.0", "100", false, "Failed to read stream"},
        {"bndD\n2\n1.0 100\n" + kHash.substr(1) + "\nxEOF\n", true, "1.0", "100", false,
         "compare of info plist hash failed"},
        {"bndD\n1\n0 \nxEOF\n", false, nullptr, nullptr, true, nullptr},
        {"bndD\n1\n1.0 101\nxEOF\n", false, "1.0", "100", false,
         "Got manifest for version \"1.0 101\", but expected version \"1.0 100\""},
        {"bndX\n1\n1.0 100\nxEOF\n", false, "1.0", "100", false, "Stream had invalid magic: bndX"},
        {"bndD\n4\n1.0 100\nxEOF\n", false, "1.0", "100", false, "Manifest had invalid version: 4; expected 1, 2, or 3"},
        {"bndD\n1\n1.0 100\n=Info.plist\t0\nxEOF\n", false, "1.0", "100", false,
         "Invalid touch time \"0\" found for path \"Info.plist\""},
        {"bndD\n1\n1.0 100\n^", false, "1.0", "100", false, "Failed to read command from manifest"},
        {"bndD\n1\n1.0 100\n?x\n", false, "1.0", "100", false, "Stream had invalid command: 63"},
        {"bndD\n1\n1.0 100\nxEND\n", false, "1.0", "100", false, "Got malformed EOF marker"},
        {"bndD\n1\n1.0 100\n+Info.plist", false, "1.0", "100", false, "Failed to read arg1 of command 43"},
        {"", false, "1.0", "100", false, "Failed to map file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Links left from the row before would stand in the way and fail the next copy, whatever
        // its manifest says.
        fs::remove_all(dst());
        fs::create_directories(dst());
        // Otherwise a message logged for an earlier row could satisfy the check of this one.
        log_.clear();
        const std::string m = manifest(c.text);
        EXPECT_EQ(copy(&m, c.withHash ? &kHash : nullptr, c.a, c.b), c.ok);
        if (c.message) {
            EXPECT_TRUE(log_.contains(c.message));
        }
        ::chmod((dst() + "/Frameworks").c_str(), 0755);
    }
}

TEST_F(DeltaUpdate, SupportedDevicesOfAVersionThreeManifest) {
    // Format 3 keeps the hash of format 2 and adds a line of device names separated by spaces,
    // which may be empty.
    const std::string head = "bndD\n3\n1.0 100\n" + kHash + "\n";
    const std::vector<std::string> expected{"w1", "w2"};
    struct Case {
        std::string devices;
        // Null means that the app lists no devices. The lists are compared as sets, so "w2 w1 w1"
        // matches w1 and w2, and a name on one side alone is refused with a message that says
        // which side.
        const std::vector<std::string> *expected;
        bool ok;
        const char *message;
    } cases[] = {
        {"", nullptr, true, nullptr},
        {"w2 w1 w1", &expected, true, nullptr},
        {"", &expected, false, "Existing app lists supported devices but there were none in the manifest"},
        {"w1", nullptr, false, "Target app had no supported devices but patch did"},
        {"w1", &expected, false, "Expected supported devices had devices that were not in patch"},
        {"w1 w2 w3", &expected, false, "Patch listed devices that were not in expected supported devices"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.devices);
        fs::remove_all(dst());
        fs::create_directories(dst());
        log_.clear();
        const std::string m = manifest(head + c.devices + "\nxEOF\n");
        EXPECT_EQ(copy(&m, &kHash, "1.0", "100", nullptr, c.expected), c.ok);
        if (c.message) {
            EXPECT_TRUE(log_.contains(c.message));
        }
        ::chmod((dst() + "/Frameworks").c_str(), 0755);
    }
}

TEST_F(DeltaUpdate, ACommandOutOfWalkOrderIsNeverMetAndFailsAtTheEnd) {
    // "app" comes before "link": a command for "app" after one for "link" is never met.
    const std::string m = manifest("bndD\n1\n1.0 100\n=link\t5\n=app\t5\nxEOF\n");
    // While app is walked, the command for link stands first and does not match. Then link uses it
    // up, and the command for app comes first with nothing left to walk.
    EXPECT_FALSE(copy(&m));
    EXPECT_TRUE(log_.contains("Got done processing bundle but there were still commands remaining in manifest."));
    ::chmod((dst() + "/Frameworks").c_str(), 0755);
}

TEST_F(DeltaUpdate, ALeftOutDirectoryIsNeitherCopiedNorCounted) {
    // The commands follow the walk, which takes names in byte order: Frameworks, Info.plist, app,
    // link. Both - and + keep a file from being linked, and the copy succeeds although nothing
    // lies at Info.plist in the destination.
    const std::string m = manifest("bndD\n1\n1.0 100\n-Frameworks\n+Info.plist\nxEOF\n");
    uint64_t usage = 0;
    EXPECT_TRUE(copy(&m, nullptr, "1.0", "100", &usage));
    EXPECT_FALSE(fs::exists(dst() + "/Frameworks"));
    EXPECT_FALSE(fs::exists(dst() + "/Info.plist"));
    EXPECT_EQ(inode(dst() + "/app"), inode(src() + "/app"));
    // A left-out file still counts; nothing inside a left-out directory does.
    EXPECT_EQ(usage, blocks(src() + "/Info.plist") + blocks(src() + "/app") + blocks(src() + "/link"));
}

TEST_F(DeltaUpdate, ManifestSizeLimit) {
    const std::string text = "bndD\n1\n1.0 100\nxEOF\n";
    // The limit itself is still accepted and one byte more is not. The message below shows the
    // refused size, 512 MiB plus 1.
    for (const int64_t size : {kDeltaManifestMaxBytes, kDeltaManifestMaxBytes + 1}) {
        SCOPED_TRACE(size);
        fs::remove_all(dst());
        fs::create_directories(dst());
        const std::string m = manifest(text);
        ASSERT_EQ(::truncate(m.c_str(), size), 0);  // sparse: the tail is never read
        EXPECT_EQ(copy(&m), size == kDeltaManifestMaxBytes);
        ::chmod((dst() + "/Frameworks").c_str(), 0755);
    }
    EXPECT_TRUE(log_.contains("Manifest file at " + base_ + "/manifest is too big (536870913); refusing to deal with it."));
}

// The manifest comes with the update: a pipe put in its place fails the
// copy at once, as a manifest that cannot be opened.
TEST_F(DeltaUpdate, APipeWhereTheManifestGoesIsRefusedNotWaitedFor) {
    // The same path that manifest() writes to, so copy() gets the pipe exactly where a manifest
    // would be.
    const std::string m = base_ + "/manifest";
    ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0);
    EXPECT_FALSE(withoutWaitingOn({m}, [&] { return copy(&m); }));
    EXPECT_TRUE(log_.contains("Could not open " + m));
    EXPECT_TRUE(log_.contains("Failed to open manifest " + m));
    // The manifest is opened before the walk, so a refusal leaves the destination untouched.
    EXPECT_FALSE(fs::exists(dst() + "/app"));
}

TEST_F(DeltaUpdate, ALinkAsDestinationRootIsRefusedWithoutAManifestAndFollowedWithOne) {
    fs::create_symlink(dst(), base_ + "/alias");
    // Refused before anything is linked, so the destination is still empty for the second copy,
    // which would otherwise find files in its way.
    EXPECT_FALSE(hardlink_copy_hierarchy(src().c_str(), (base_ + "/alias").c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
    EXPECT_TRUE(log_.contains("Found symlink at destination path \"" + base_ + "/alias\"; this is not allowed."));
    const std::string m = manifest("bndD\n1\n1.0 100\nxEOF\n");
    EXPECT_TRUE(hardlink_copy_hierarchy(src().c_str(), (base_ + "/alias").c_str(), m.c_str(), "1.0", "100", nullptr,
                                        nullptr, nullptr));
    // The files arrive in the directory behind the link.
    EXPECT_EQ(inode(dst() + "/app"), inode(src() + "/app"));
    ::chmod((dst() + "/Frameworks").c_str(), 0755);
}

TEST_F(DeltaUpdate, SomethingInTheWayOfALinkFailsTheCopy) {
    write(dst() + "/app", "in the way");
    EXPECT_FALSE(copy(nullptr));
    // The mode is the full st_mode in octal: 0100000 for a regular file plus 0644. A new file gets
    // 0666 less the umask, so this expects a umask of 022.
    EXPECT_TRUE(log_.contains("Entity with mode 0100644 exists at file location in dest path " + dst() + "/app"));
    ::chmod((dst() + "/Frameworks").c_str(), 0755);
}

TEST_F(DeltaUpdate, APatchedFileIsMadeFromTheSourceAndThePatchInItsPlace) {
    // 4008 bytes against 5000 in the old file: the first 4000 are the same, so the result is both
    // shortened and changed at its end.
    const std::string updated = std::string(4000, 'e') + "new tail";
    const std::string old = read(src() + "/app");
    // The patch is put at the destination path of app. The copy reads it from there and replaces
    // it with the finished file.
    writeBytes(dst() + "/app", corvel::testing::bsdiffPatchFor(Bytes(old.begin(), old.end()),
                                                               Bytes(updated.begin(), updated.end())));
    ::chmod((dst() + "/app").c_str(), 0751);
    const std::string m = manifest("bndD\n1\n1.0 100\n^app\nxEOF\n");
    EXPECT_TRUE(copy(&m));
    EXPECT_EQ(read(dst() + "/app"), updated);
    // The mode comes from the patch file, set to 0751 above, and not from the source.
    EXPECT_EQ(fs::status(dst() + "/app").permissions() & fs::perms::all, fs::perms(0751));
    // A link would share the source's inode, and writing through it would change the installed
    // app. The patched result has to be a file of its own.
    EXPECT_EQ(read(src() + "/app"), old);
    ::chmod((dst() + "/Frameworks").c_str(), 0755);
}

TEST_F(DeltaUpdate, AFailedPatchLeavesNoTemporaryFile) {
    // 11 bytes, less than the 32 of a BSDIFF40 header, so patching stops at the header.
    write(dst() + "/app", "not a patch");
    const std::string m = manifest("bndD\n1\n1.0 100\n^app\nxEOF\n");
    EXPECT_FALSE(copy(&m));
    EXPECT_TRUE(log_.contains("failed to read header"));
    // The temporary file's name starts with that of the target and a dot, so no entry may begin
    // with "app.".
    for (const auto &e : fs::directory_iterator(dst()))
        EXPECT_EQ(e.path().filename().string().rfind("app.", 0), std::string::npos) << e.path();
    // After a failure the patch is still in its place; it is replaced on success alone.
    EXPECT_EQ(read(dst() + "/app"), "not a patch");
    ::chmod((dst() + "/Frameworks").c_str(), 0755);
}

// The patch lies where the update put it: a pipe there fails the copy at
// once, and no temporary file stays.
TEST_F(DeltaUpdate, APipeWhereAPatchLiesIsRefusedNotWaitedFor) {
    const std::string patch = dst() + "/app";
    ASSERT_EQ(::mkfifo(patch.c_str(), 0600), 0);
    const std::string m = manifest("bndD\n1\n1.0 100\n^app\nxEOF\n");
    EXPECT_FALSE(withoutWaitingOn({patch}, [&] { return copy(&m); }));
    EXPECT_TRUE(log_.contains("open(" + patch + "): "));
    for (const auto &e : fs::directory_iterator(dst()))
        EXPECT_EQ(e.path().filename().string().rfind("app.", 0), std::string::npos) << e.path();
    ::chmod((dst() + "/Frameworks").c_str(), 0755);
}

// Patches through patch_file, with the old file "0123456789ABCDEFGHIJ".
class Patch : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = root_.path() + "/old";
        // 20 bytes, with offsets 0 to 9 holding the digits and 10 to 19 the letters A to J. The
        // offsets in the patches below refer to this text.
        write(old_, "0123456789ABCDEFGHIJ");
    }
    // Applies the patch; the new file's bytes, or none on failure.
    std::optional<std::string> apply(const Bytes &patch) {
        const std::string p = root_.path() + "/patch", n = root_.path() + "/new";
        writeBytes(p, patch);
        // patch_file writes to a descriptor that its caller has opened. Truncating drops the
        // result of the case before.
        const int fd = ::open(n.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int r = patch_file(old_.c_str(), p.c_str(), fd);
        ::close(fd);
        // Whatever was written before the failure is not looked at.
        if (r != 0) return std::nullopt;
        return read(n);
    }
    Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

    corvel::testing::TempRoot root_;
    std::string old_;
    platform::log::MemorySink log_;
};

TEST_F(Patch, Cases) {
    // Diff bytes are added to the old ones, so zeros take the old bytes over unchanged.
    const Bytes zeros4(4, 0);
    struct Case {
        const char *name;
        // A triple holds the bytes to add, the bytes to copy and the seek in the old file. In "add
        // and copy", 0123 plus 0, 1, 0, 1 gives 0224, and the extra bytes xy follow. In "seek back
        // 16" the position goes from 4 to 16, reaches 20 after GHIJ, and returns to 4, where 45 is
        // read.
        Bytes patch;
        // An empty string is a success of size 0, no value a failure. In "counts that overflow", 2
        // plus the largest 64-bit number wraps to 1, which would look smaller than the new size 6,
        // so a check on the plain sum would let it through.
        std::optional<std::string> result;
        const char *message;
    } cases[] = {
        {"new size 0 writes nothing", bsdiffPatch({{4, 0, 0}}, zeros4, {}, 0), "", nullptr},
        {"add and copy", bsdiffPatch({{4, 2, 0}}, Bytes{0, 1, 0, 1}, bytes("xy"), 6), "0224xy", nullptr},
        // Add 4 (old 0..3), seek +12 to 16, then back 16 to 0 after adding 4 more from 16.
        {"seek back 16",
         bsdiffPatch({{4, 0, 12}, {4, 0, bsdiffSeek(-16)}, {2, 0, 0}}, Bytes(10, 0), {}, 10), "0123GHIJ45", nullptr},
        {"add past the old file", bsdiffPatch({{21, 0, 0}}, Bytes(21, 0), {}, 21), std::nullopt,
         "read 20 from orig file, expected 21"},
        {"short diff region", bsdiffPatch({{4, 0, 0}}, Bytes(2, 0), {}, 4), std::nullopt,
         "read 2 from diff sect, expected 4"},
        {"short extra region", bsdiffPatch({{0, 4, 0}}, {}, bytes("ab"), 4), std::nullopt,
         "read 2 from extra sect, expected 4"},
        {"triple past the new size", bsdiffPatch({{4, 4, 0}}, zeros4, bytes("abcd"), 6), std::nullopt,
         "passes the new file size"},
        {"counts that overflow", bsdiffPatch({{2, ~uint64_t{0}, 0}}, Bytes(2, 0), {}, 6), std::nullopt,
         "passes the new file size"},
        {"control region ends", bsdiffPatch({{2, 0, 0}}, Bytes(2, 0), {}, 6), std::nullopt,
         "failed to read control block"},
        {"bad magic", bytes("BSDIFF41" + std::string(24, '\0')), std::nullopt, "bad magic"},
        {"short header", bytes("BSDIFF40"), std::nullopt, "failed to read header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_EQ(apply(c.patch), c.result);
        if (c.message) {
            EXPECT_TRUE(log_.contains(c.message));
        }
    }
}

// Neither file is waited on: what is no plain file is refused at once. The
// patch's place was checked to be no link, so a link there is not followed;
// the old file is followed as the walk found it.
TEST_F(Patch, WhatIsNoPlainFileIsRefusedAndAPipeNotWaitedFor) {
    const std::string pipe = root_.path() + "/pipe", folder = root_.path() + "/folder",
                      patch = root_.path() + "/patch", linkToPatch = root_.path() + "/link-to-patch",
                      linkToOld = root_.path() + "/link-to-old", made = root_.path() + "/new";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(folder);
    // The patch from "add and copy" above, so a run that gets through must give 0224xy.
    writeBytes(patch, bsdiffPatch({{4, 2, 0}}, Bytes{0, 1, 0, 1}, bytes("xy"), 6));
    fs::create_symlink(patch, linkToPatch);
    fs::create_symlink(old_, linkToOld);
    struct Case {
        // refused is the path that the failed open must name, or empty where the patch is to
        // succeed. Each refused row has one bad side, and the other is a plain file.
        std::string old, patch, refused;
    } cases[] = {
        {pipe, patch, pipe},
        {old_, pipe, pipe},
        {folder, patch, folder},
        {old_, folder, folder},
        {old_, linkToPatch, linkToPatch},
        {linkToOld, patch, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.old + " " + c.patch);
        log_.clear();
        const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The pipe is passed on in each row, also where neither argument is the pipe; it matters
        // only if the call hangs.
        const int r = withoutWaitingOn({pipe}, [&] { return patch_file(c.old.c_str(), c.patch.c_str(), fd); });
        ::close(fd);
        if (c.refused.empty()) {
            EXPECT_EQ(r, 0);
            // The old file may be reached through a link and gives the same bytes as the file
            // itself.
            EXPECT_EQ(read(made), "0224xy");
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(log_.contains("open(" + c.refused + "): ")) << c.refused;
        }
    }
}

TEST(DeltaManifestStream, FieldsHoldOneByteLessThanTheirBuffer) {
    // With the closing zero byte, abcde fills the six bytes exactly, while abcdef would need
    // seven.
    const std::string text = "abcde\nabcdef\n";
    manifest_stream s{reinterpret_cast<const uint8_t *>(text.data()), static_cast<int64_t>(text.size()), 0};
    char field[6];
    EXPECT_TRUE(read_string_to_terminator(&s, false, field, sizeof field));
    EXPECT_STREQ(field, "abcde");
    // Reads on from where the first call stopped, so this is the second line.
    EXPECT_FALSE(read_string_to_terminator(&s, false, field, sizeof field));
    // A buffer of size 0 has no room even for the closing zero byte, so nothing may be written to
    // it.
    EXPECT_FALSE(read_string_to_terminator(&s, false, field, 0));
    // The text is there but the stream's size is 0: the size marks the end, not the content.
    manifest_stream empty{reinterpret_cast<const uint8_t *>(text.data()), 0, 0};
    EXPECT_FALSE(read_string_to_terminator(&empty, false, field, sizeof field));
}

}  // namespace
