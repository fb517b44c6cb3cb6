/*
 * Runs a real daemon, created without its relay, against archives written on the spot, and judges
 * it by its log lines and by what is left on disk. Unpacking ends after the call that starts it
 * has returned, so the tests count a verdict in the log, hand over an archive and wait for the
 * count to grow. The cases cover storing the salt, swapping and removing the model, refused
 * archives, leftover unpacking folders and orders that overtake each other. After most of them the
 * temporary folder must be empty again.
 */
#include "messaging/mirror/xk_tiko_messages_daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "messaging/mirror/tests/mirror_fixture.h"
#include "platform/paths/paths.h"
#include "platform/value/value.h"
#include "tests/support/archive_fixtures.h"

namespace messaging {
namespace {

namespace fs = std::filesystem;
using corvel::testing::ArchiveEntry;
using corvel::testing::ArchiveKind;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Bytes;

ArchiveEntry file(std::string name, std::string content) { return {std::move(name), std::move(content)}; }
ArchiveEntry folder(std::string name) { return {std::move(name), "", ArchiveEntry::Kind::kDirectory, 0755, -1}; }
// For a link, the entry's content field carries the target path.
ArchiveEntry symlink(std::string name, std::string target) {
    return {std::move(name), std::move(target), ArchiveEntry::Kind::kSymlink, 0777, -1};
}

class XKTikoMessagesDaemonTest : public testing::MirrorTest {
  protected:
    void SetUp() override {
        MirrorTest::SetUp();
        // The daemon gets this serial queue for its completions; holding it here lets TearDown
        // wait on it.
        queue_ = platform::dispatch::Queue::createSerial("test completion");
        daemon_ = XKTikoMessagesDaemon::create({.completionQueue = queue_, .withoutRelay = true});
        ASSERT_TRUE(daemon_);
        incoming_ = corvel::testing::processTempRoot().path() + "/incoming";
        fs::create_directories(incoming_);
    }
    void TearDown() override {
        daemon_.reset();
        // An empty block run synchronously on a serial queue returns after everything queued
        // before it, so completions already waiting finish while the fixture still exists.
        queue_->sync([] {});
    }

    // Hands the daemon an archive as the relay would, and waits for its verdict.
    void deliver(const std::vector<ArchiveEntry> &entries, const std::string &verdict) {
        const std::string archive = incoming_ + "/model.zip";
        ASSERT_TRUE(corvel::testing::writeArchive(archive, ArchiveKind::kZip, entries));
        // The same verdict may already be in the log from an earlier delivery in the same test, so
        // success is a higher count, not mere presence.
        const size_t before = sink_.count(verdict);
        daemon_->didReceiveQuilloryDataAtURL(archive);
        ASSERT_TRUE(waitUntil([&] { return sink_.count(verdict) > before; }));
        // The daemon has given its verdict by now, so the archive's name can be used again by the
        // next delivery.
        fs::remove(archive);
    }

    static std::string model(const std::string &file) { return XKTikoMessagesDaemon::quilloryFolder() + "/" + file; }
    // A folder that was never created counts as empty. If it vanishes between the two checks,
    // is_empty reports through ec and returns false instead of throwing, so a caller that polls
    // simply tries again.
    static bool temporaryFolderEmpty() {
        const std::string folder = platform::paths::resolve("/var/mobile/tmp");
        std::error_code ec;
        return !fs::exists(folder) || fs::is_empty(folder, ec);
    }

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<XKTikoMessagesDaemon> daemon_;
    std::string incoming_;
};

TEST_F(XKTikoMessagesDaemonTest, FirstSaltIsAddedAndLaterOnesUpdated) {
    daemon_->didReceiveDeviceSalt(Bytes{1, 2});
    EXPECT_TRUE(sink_.contains("Successfully saved deviceSalt"));
    EXPECT_EQ(storedSalt(), platform::Value(Bytes{1, 2}));

    daemon_->didReceiveDeviceSalt(Bytes{3, 4, 5});
    EXPECT_TRUE(sink_.contains("Successfully updated deviceSalt"));
    EXPECT_EQ(storedSalt(), platform::Value(Bytes{3, 4, 5}));

    // A fresh cryptographer has no salt loaded yet, so its digest shows that the updated salt, not
    // the first, is what readers of the keychain get.
    XKTikoCryptographer crypto;
    EXPECT_EQ(crypto.stringDigestForName("name"), TikoSaltedDigest("name", Bytes{3, 4, 5}));
}

TEST_F(XKTikoMessagesDaemonTest, ModelIsSwappedInWholeAndRemovedOnOrder) {
    // Nothing has been delivered yet: a removal order without a model must be harmless and say so
    // in the log.
    daemon_->removeDynamicDictionaries();
    EXPECT_TRUE(sink_.contains("No Quillory data; nothing to remove."));

    deliver({folder("Quillory/"),
             file("Quillory/lexicon.dat", "first")},
            "Quillory model updated");
    EXPECT_EQ(readFile(model("lexicon.dat")), "first");

    // This archive lacks lexicon.dat, so the file's absence afterwards proves that the folder was
    // replaced and not merged. The backup beside it must be gone too.
    deliver({folder("Quillory/"),
             file("Quillory/weights.dat", "second")},
            "Quillory model updated");
    EXPECT_EQ(readFile(model("weights.dat")), "second");
    EXPECT_FALSE(fs::exists(model("lexicon.dat")));
    EXPECT_FALSE(fs::exists(fs::path(XKTikoMessagesDaemon::quilloryFolder()).parent_path() / kQuilloryBackupName));
    EXPECT_TRUE(temporaryFolderEmpty());
    
    daemon_->removeDynamicDictionaries();
    EXPECT_TRUE(sink_.contains("Removed Quillory data"));
    EXPECT_FALSE(fs::exists(XKTikoMessagesDaemon::quilloryFolder()));
}

TEST_F(XKTikoMessagesDaemonTest, BadArchivesLeaveTheModelAndNoLeftovers) {
    // Puts a good model in place first; each bad archive below is measured by whether this file
    // still reads "kept".
    deliver({file("Quillory/lexicon.dat", "kept")}, "Quillory model updated");

    // No Quillory folder: the swap fails and the linked archive goes too.
    deliver({file("Other/lexicon.dat", "x")}, "Quillory model swap failed");
    // Entries the copier refuses: a link out of the folder, a climbing name.
    deliver({symlink("Quillory/link", "/etc/passwd")},
            "Error while attempting to unzip up Quillory data");
    deliver({file("../Quillory/lexicon.dat", "out")},
            "Error while attempting to unzip up Quillory data");

    EXPECT_EQ(readFile(model("lexicon.dat")), "kept");
    // The unpacking folder goes after the failure is logged.
    EXPECT_TRUE(waitUntil([] { return temporaryFolderEmpty(); }));

    // Not an archive at all.
    const std::string junk = incoming_ + "/junk.zip";
    // Written directly because deliver() builds a well-formed zip, and this case needs a file that
    // cannot be opened as one.
    ASSERT_TRUE(platform::paths::writeFileWhole(junk, "not a zip"));
    // The refused link and the climbing name have already logged this line, so the wait must start
    // from the present count.
    const size_t before = sink_.count("Error while attempting to unzip up Quillory data");
    daemon_->didReceiveQuilloryDataAtURL(junk);
    ASSERT_TRUE(waitUntil([&] { return sink_.count("Error while attempting to unzip up Quillory data") > before; }));
    EXPECT_EQ(readFile(model("lexicon.dat")), "kept");
    EXPECT_TRUE(waitUntil([] { return temporaryFolderEmpty(); }));
}


// A daemon killed while it unpacked leaves its unpacking folder: the next
// archive's unpacking removes it, but not one another unpacking still locks.
TEST_F(XKTikoMessagesDaemonTest, AnUnpackingFolderAKilledDaemonLeftGoesAtTheNextArchive) {
    // The three folders differ in what should protect them: the first has neither lock nor odd
    // name, the second is locked, and the third is unlocked but has a suffix of seven characters
    // where the others have six.
    const std::string temporaries = platform::paths::resolve("/var/mobile/tmp");
    const std::string abandoned = temporaries + "/Quillory.Ab3dE9";
    const std::string busy = temporaries + "/Quillory.Zx81Qw";
    const std::string other = temporaries + "/Quillory.notours";
    for (const auto &f : {abandoned, busy, other}) {
        fs::create_directories(f + "/Quillory");
        ASSERT_TRUE(platform::paths::writeFileWhole(f + "/Quillory/part.dat", "partial"));
    }
    platform::FileDescriptor lock(::open(busy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(lock);
    // flock ties the lock to this open descriptor, not to the process, so a separate open of the
    // folder by the daemon conflicts with it even though both run in one process.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

    deliver({file("Quillory/lexicon.dat", "new")}, "Quillory model updated");
    EXPECT_EQ(readFile(model("lexicon.dat")), "new");
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_EQ(readFile(busy + "/Quillory/part.dat"), "partial");
    // This folder survives although nobody locks it: being unlocked is not enough for the sweep to
    // take a folder.
    EXPECT_EQ(readFile(other + "/Quillory/part.dat"), "partial");

    lock.reset();
    // The sweep rightly left these two, so the test clears them itself before checking that
    // nothing else remains.
    for (const auto &f : {busy, other}) fs::remove_all(f);
    EXPECT_TRUE(temporaryFolderEmpty());
}

// The model is what the phone sent last: a large archive still unpacking
// when a small later one is swapped in, or when the phone removes the
// model, is dropped when it is done, not swapped in over them.
TEST_F(XKTikoMessagesDaemonTest, AnArchiveThatFinishesUnpackingLateIsNotSwappedInOverLaterOrders) {
    auto receive = [&](const std::string &name, const std::vector<ArchiveEntry> &entries) {
        const std::string archive = incoming_ + "/" + name;
        ASSERT_TRUE(corvel::testing::writeArchive(archive, ArchiveKind::kZip, entries));
        daemon_->didReceiveQuilloryDataAtURL(archive);  // linked before it returns
        fs::remove(archive);
    };
    // Four parts of 8 << 20 bytes make 32 MiB to unpack, against a few bytes in the small archive,
    // which gives the later order time to overtake. The marker file which.txt tells the two models
    // apart.
    std::vector<ArchiveEntry> large{file("Quillory/which.txt", "earlier")};
    for (int i = 0; i < 4; ++i)
        large.push_back(file("Quillory/part" + std::to_string(i) + ".dat", std::string(8 << 20, '\0')));
    // Either order of finishing is allowed: the large archive may be swapped in first and then
    // replaced, or finish late and be dropped. Counting both verdicts together gives two in either
    // case, so the wait does not depend on timing.
    auto verdicts = [&] { return sink_.count("Quillory model updated") + sink_.count("Quillory model dropped"); };

    size_t before = verdicts();
    receive("large.zip", large);
    receive("small.zip", {file("Quillory/which.txt", "later")});
    ASSERT_TRUE(waitUntil([&] { return verdicts() >= before + 2; }));
    EXPECT_EQ(readFile(model("which.txt")), "later");
    // part0.dat exists in the large archive alone, so finding it would mean that the earlier model
    // won or was mixed in.
    EXPECT_FALSE(fs::exists(model("part0.dat")));
    EXPECT_TRUE(temporaryFolderEmpty());

    before = verdicts();
    receive("large.zip", large);
    // Ordered while the large archive may still be unpacking; whether it was swapped in before or
    // finishes after, no model may remain.
    daemon_->removeDynamicDictionaries();
    ASSERT_TRUE(waitUntil([&] { return verdicts() >= before + 1; }));
    EXPECT_FALSE(fs::exists(XKTikoMessagesDaemon::quilloryFolder()));
    EXPECT_TRUE(temporaryFolderEmpty());
}

}  // namespace
}  // namespace messaging
