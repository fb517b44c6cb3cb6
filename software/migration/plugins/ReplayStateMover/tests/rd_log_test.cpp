// The roll-back client's rotating log on a fresh root: levels by install
// kind and preference, rotation past 5 MiB with the old file compressed,
// the folder re-made, the link's target and "LogFile" honoured only as far
// as they are safe.

#include <bzlib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/log/log_store.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/ReplayStateMover/rd_log.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace fs = std::filesystem;
using software::_RDLog;

// Serves both as the program given to the logging set-up and as the preferences domain; the
// fixture expects the link and the files to carry its last part, "rdclient".
constexpr const char *kProgram = "com.ovrin.test.rdclient";

// Each test gets its own fixture and so its own root, log folder and preferences. Tests plant
// files or change settings through the helpers, log with _RDLog, then look at what the link points
// to.
class RDLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        software::initialize_logging(kProgram);
        dir_ = root_.resolve(software::kRDLogDirectory);
        // Tests start as a customer install, which writes neither level 7 nor level 3 without a
        // level preference; that is why nearly all of them set one first.
        setInternal(false);
    }
    // Compressions run in the background on files under root_, so they have to end before the
    // fixture removes it.
    void TearDown() override { EXPECT_TRUE(software::RDWaitForCompressions(10000)); }

    // Replaces the whole facts file, so it can be called again within a test to switch the kind of
    // install.
    void setInternal(bool internal) {
        Value facts(Value::Dictionary{{"ReleaseType", Value(internal ? "Internal" : "User")}});
        const std::string path = root_.resolve(platform::devicefacts::kFactsFile);
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, facts, platform::plist::Format::Xml));
    }
    // An empty Value stands for "no preference" in the level cases, where the install's own level
    // is then expected.
    void setPref(const char *key, Value v) { ASSERT_TRUE(platform::prefs::setValue(kProgram, key, std::move(v))); }
    std::string link() const { return dir_ + "/rdclient.osl"; }
    // The link holds a bare file name, taken relative to the folder. read_symlink throws when
    // there is no link, so a caller must know that one exists.
    std::string current() const { return dir_ + "/" + fs::read_symlink(link()).string(); }
    // A store that cannot be read gives an empty list, just like one without records.
    std::vector<std::string> texts(const std::string &path) const {
        std::vector<std::string> out;
        if (auto records = platform::log::readLogStore(path))
            for (const auto &r : *records) out.push_back(r.text);
        return out;
    }
    // A current file of exactly this size, named as the facility would.
    std::string plantCurrent(size_t size, const std::string &name = "rdclient_2000-01-01-000000.osl") {
        fs::create_directories(dir_);
        std::string bytes(platform::log::kLogStoreMagic);
        // The size counts the magic: a size equal to the magic's length gives a store with no
        // records, a larger one adds filler that is no record either.
        bytes.resize(size, 'x');
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
        // create_symlink fails on an existing name, so an earlier link goes first; remove takes
        // the link, not its target, and accepts that there is none.
        fs::remove(link());
        fs::create_symlink(name, link());
        return dir_ + "/" + name;
    }

    corvel::testing::TempRoot root_;
    std::string dir_;
};

// A message is written when its number is not above the level: at 3 the error (3) passes and the
// debug message (7) does not. A numeric preference overrides the install's kind, and numbers far
// outside the integer range act as very high or very low levels.
TEST_F(RDLogTest, DebugMessagesPassOnInternalInstallsOrByTheLevelPreference) {
    struct Case {
        const char *name;
        bool internal;
        Value level;
        bool debugWritten, errorWritten;
    } cases[] = {
        {"internal", true, Value(), true, true},
        {"customer", false, Value(), false, false},
        {"customer at 7", false, Value(int64_t(7)), true, true},
        {"customer at 3", false, Value(int64_t(3)), false, true},
        {"internal at 5", true, Value(int64_t(5)), false, true},
        {"customer at 7.5", false, Value(7.5), true, true},
        {"customer at 1e300", false, Value(1e300), true, true},
        {"customer at -1e300", false, Value(-1e300), false, false},
        // A level that is no number is none: the install's own.
        {"internal at NaN", true, Value(std::nan("")), true, true},
        {"customer at NaN", false, Value(std::nan("")), false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setInternal(c.internal);
        setPref(software::kRDLogLevelKey, c.level);
        EXPECT_EQ(software::RDDebugLoggingEnabled(), c.debugWritten);
        // All cases write to the same root, so the running number keeps a count from finding the
        // messages of an earlier case.
        const std::string debug = "debug " + std::to_string(++n), error = "error " + std::to_string(n);
        _RDLog(7, "%s", debug);
        _RDLog(3, "%s", error);
        // Before anything has been written there is no link, and current() would throw.
        const auto written = fs::exists(link()) ? texts(current()) : std::vector<std::string>{};
        EXPECT_EQ(std::count(written.begin(), written.end(), debug), c.debugWritten ? 1 : 0);
        EXPECT_EQ(std::count(written.begin(), written.end(), error), c.errorWritten ? 1 : 0);
    }
}

// The size is checked before a message is written, and only a file above the limit is rotated. At
// exactly 5,242,880 bytes the first message still goes into the old file; that makes it larger, so
// the second one starts a new file.
TEST_F(RDLogTest, AFileOfExactly5MiBIsWrittenAndTheNextMessageRotatesAndCompressesIt) {
    setPref(software::kRDLogLevelKey, Value(int64_t(7)));
    const std::string old = plantCurrent(software::kRDLogRotateBytes);
    _RDLog(5, "still here %d", 1);
    EXPECT_EQ(current(), old);
    EXPECT_EQ(texts(old).size(), 0u);  // the planted bytes are no records, but the file grew
    EXPECT_GT(fs::file_size(old), software::kRDLogRotateBytes);
    // Read after the first message, so the archive must also hold what that message appended.
    const std::string before = corvel::testing::readFile(old);
    _RDLog(5, "in the new file");
    ASSERT_NE(current(), old);
    EXPECT_EQ(fs::path(current()).filename().string().rfind("rdclient_", 0), 0u);
    // The compression's own line may follow it at any time.
    const auto first = texts(current());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "in the new file");
    // Until the background compression has ended, the old file may still be there and the archive
    // missing or incomplete.
    ASSERT_TRUE(software::RDWaitForCompressions(10000));
    EXPECT_FALSE(fs::exists(old));
    ASSERT_TRUE(fs::exists(old + ".bz2"));
    std::string packed = corvel::testing::readFile(old + ".bz2");
    // The 16 spare bytes let a slightly longer result show up as a difference instead of failing
    // for lack of room. The call takes the capacity in size and puts the real length there.
    std::string unpacked(before.size() + 16, '\0');
    unsigned int size = static_cast<unsigned int>(unpacked.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(unpacked.data(), &size, packed.data(), static_cast<unsigned int>(packed.size()), 0, 0),
              BZ_OK);
    unpacked.resize(size);
    EXPECT_EQ(unpacked, before);
    // The compression's own line went into the new file.
    const auto now = texts(current());
    EXPECT_NE(std::find(now.begin(), now.end(), "compressing old log file " + fs::path(old).filename().string() + "\n"),
              now.end());
}

// Here the file passes the limit through messages of the logger, not by being planted full, so a
// compression that follows the growing file must still end with the bytes the file has at
// rotation.
TEST_F(RDLogTest, AFileFilledByMessagesIsCompressedToTheBytesItHoldsWhenFollowed) {
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    const struct Case {
        const char *name;
        bool overwritten;  // a byte of its first block, in place, while it fills
    } cases[] = {{"as written", false}, {"a byte overwritten meanwhile", true}};
    int n = 0, day = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Not named for this second: the first message past 5 MiB rotates it.
        const std::string old = plantCurrent(platform::log::kLogStoreMagic.size(),
                                             "rdclient_2000-01-0" + std::to_string(++day) + "-000000.osl");
        const std::string filler(3000, 'm');
        bool overwritten = false;
        // Ends with the file just above the limit and still current: the message that crosses the
        // limit stays in it, and only the next one rotates.
        while (fs::file_size(old) <= software::kRDLogRotateBytes) {
            _RDLog(5, "%d %@", ++n, filler);
            // Done once, when offset 1000 lies far behind the end being written. The overwrite
            // leaves the size as it was, so the size gives no hint that an earlier byte has
            // changed.
            if (c.overwritten && !overwritten && fs::file_size(old) > 3000000) {
                const int fd = ::open(old.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::pwrite(fd, "#", 1, 1000), 1);
                ::close(fd);
                overwritten = true;
            }
        }
        ASSERT_EQ(current(), old);
        // Taken after the overwrite, so the '#' is among the bytes the archive has to give back.
        const std::string before = corvel::testing::readFile(old);
        _RDLog(5, "in the next file");
        ASSERT_NE(current(), old);
        ASSERT_TRUE(software::RDWaitForCompressions(10000));
        EXPECT_FALSE(fs::exists(old));
        const std::string packed = corvel::testing::readFile(old + ".bz2");
        std::string unpacked(before.size() + 16, '\0');
        unsigned int size = static_cast<unsigned int>(unpacked.size());
        ASSERT_EQ(BZ2_bzBuffToBuffDecompress(unpacked.data(), &size, const_cast<char *>(packed.data()),
                                             static_cast<unsigned int>(packed.size()), 0, 0),
                  BZ_OK);
        unpacked.resize(size);
        EXPECT_TRUE(unpacked == before);
    }
}

// Asks the platform's clock, not the system's, so that an installed TestClock decides the second.
// The pattern must agree with the names the logger gives, in local time; a name has 30 characters
// and fits the buffer.
std::string nameForThisSecond() {
    const std::time_t t = std::chrono::system_clock::to_time_t(platform::dispatch::currentDate());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "rdclient_%Y-%m-%d-%H%M%S.osl", &tm);
    return buffer;
}

TEST_F(RDLogTest, AFullFileStartedThisSecondStaysCurrentUntilTheSecondTurns) {
    // The second turns when the test clock's date is moved on.
    auto clock = platform::dispatch::TestClock::install();
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    // Its follower would have its very name: rotating would compress and
    // remove the file still being written.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string name = nameForThisSecond();
        const std::string full = plantCurrent(software::kRDLogRotateBytes + 1, name);
        _RDLog(5, "kept");
        const auto once = fs::file_size(full);
        _RDLog(5, "kept too");  // the folder unchanged since the last message
        // The checks hold only if both messages fell in the second of the file's name; otherwise
        // the next attempt plants a file with a fresh name.
        if (nameForThisSecond() != name) continue;  // the second turned meanwhile
        EXPECT_EQ(current(), full);
        ASSERT_TRUE(software::RDWaitForCompressions(10000));
        EXPECT_TRUE(fs::exists(full));
        EXPECT_FALSE(fs::exists(full + ".bz2"));
        // The planted size was already one byte above the limit, so growth here and after the
        // second message shows that both went into the full file.
        EXPECT_GT(once, software::kRDLogRotateBytes + 1);
        EXPECT_GT(fs::file_size(full), once);
        // Once the second has turned, the next message rotates it.
        clock->setCurrentDate(clock->date() + std::chrono::seconds(1));
        // Makes sure the moved clock really gives another name, without which the rotation
        // expected next would have no free name to go to.
        ASSERT_NE(nameForThisSecond(), name);
        _RDLog(5, "in the next second");
        EXPECT_NE(current(), full);
        ASSERT_TRUE(software::RDWaitForCompressions(10000));
        EXPECT_TRUE(fs::exists(full + ".bz2"));
        EXPECT_FALSE(fs::exists(full));
        // Leaves at the first attempt that kept within its second; the failure at the end is
        // reached only when all five did not.
        return;
    }
    FAIL() << "no message was written within the second its file began";
}

// A taken archive name does not hold up the rotation: the link moves on and the message goes to
// the new file. Only the compression is given up, and the old file keeps its size of limit plus
// one.
TEST_F(RDLogTest, AnArchiveAlreadyInTheWayIsKeptAndSoIsTheOldFile) {
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    const std::string old = plantCurrent(software::kRDLogRotateBytes + 1);
    std::ofstream(old + ".bz2") << "an earlier archive";
    _RDLog(5, "rotates");
    ASSERT_NE(current(), old);
    ASSERT_TRUE(software::RDWaitForCompressions(10000));
    EXPECT_EQ(corvel::testing::readFile(old + ".bz2"), "an earlier archive");
    EXPECT_EQ(fs::file_size(old), software::kRDLogRotateBytes + 1);
}

TEST_F(RDLogTest, ARemovedFolderIsMadeAgainWithItsModeAndANewFile) {
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    _RDLog(5, "first");
    ASSERT_TRUE(fs::exists(link()));
    // Takes away the link and the current file together, so a writer still holding the old file
    // open would lose the next message unseen.
    fs::remove_all(dir_);
    _RDLog(5, "second");
    EXPECT_EQ(texts(current()), std::vector<std::string>{"second"});
    struct stat st;
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A new file may get the very name of the removed one when both fall in the same second, so the
// test compares contents and not names.
TEST_F(RDLogTest, ACurrentFileRemovedOrMovedAwayIsNotWrittenAgain) {
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    _RDLog(5, "first");
    const std::string removed = current();
    // Kept open, so that what the writer would append to stays readable.
    std::ifstream held(removed, std::ios::binary);
    ASSERT_TRUE(held);
    fs::remove(removed);
    _RDLog(5, "second");
    EXPECT_EQ(texts(current()), std::vector<std::string>{"second"});
    // Nothing was read from the stream before, so this returns the removed file's bytes including
    // anything appended after its removal.
    std::string kept((std::istreambuf_iterator<char>(held)), {});
    EXPECT_EQ(kept.find("second"), std::string::npos);
    const std::string moved = dir_ + "/moved.osl";
    // The link still names the old place, where there is no file now; writing on through an open
    // descriptor would put "third" into the moved file.
    fs::rename(current(), moved);
    _RDLog(5, "third");
    EXPECT_EQ(texts(moved), std::vector<std::string>{"second"});
    EXPECT_EQ(texts(current()), std::vector<std::string>{"third"});
}

TEST_F(RDLogTest, TheLinksTargetIsUsedOnlyAsAPlainFileOfTheFolder) {
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    fs::create_directories(dir_);
    // A folder as the target: handed to the store writer (which takes no
    // folder) and never rotated.
    fs::create_directories(dir_ + "/folder");
    fs::create_symlink("folder", link());
    _RDLog(5, "dropped");
    EXPECT_EQ(fs::read_symlink(link()), "folder");
    // A link as the target is not followed out of the folder.
    const std::string outside = root_.path() + "/outside";
    std::ofstream(outside) << "keep";
    // The link's target is a bare name without a "/", yet itself a link, so looking at the name
    // alone would not keep the message from reaching the outside file.
    fs::create_symlink(outside, dir_ + "/leads-out");
    fs::remove(link());
    fs::create_symlink("leads-out", link());
    _RDLog(5, "not through the link");
    EXPECT_EQ(corvel::testing::readFile(outside), "keep");
    EXPECT_EQ(fs::read_symlink(link()), "leads-out");
    // A target with a "/" goes to the system log.
    platform::log::MemorySink sink;
    fs::remove(link());
    // Taken relative to the log folder, this would name a file beside it; the last check makes
    // sure none was created there.
    fs::create_symlink("../elsewhere.osl", link());
    _RDLog(5, "to the system log");
    EXPECT_TRUE(sink.contains("to the system log"));
    EXPECT_FALSE(fs::exists(dir_ + "/../elsewhere.osl"));
}

// A value of another type is reported to the system log and otherwise ignored. A string is the
// path of the file to write instead, and the rotating file then gets nothing more.
TEST_F(RDLogTest, LogFileReplacesTheRotatingFilesOnlyWhenItIsAString) {
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    platform::log::MemorySink sink;
    setPref(software::kRDLogFileKey, Value(int64_t(42)));
    _RDLog(5, "rotating");
    EXPECT_TRUE(sink.contains("'LogFile' preference key has unexpected type"));
    EXPECT_EQ(texts(current()), std::vector<std::string>{"rotating"});
    const std::string own = root_.path() + "/own.osl";
    setPref(software::kRDLogFileKey, Value(own));
    // 5,000 characters are over the limit for one message: the notice is stored in its place, and
    // the next message is written as usual.
    _RDLog(5, "%@", std::string(5000, 'y'));
    _RDLog(5, "own file");
    EXPECT_EQ(texts(own), (std::vector<std::string>{"<Log message too large>", "own file"}));
    EXPECT_EQ(texts(current()), std::vector<std::string>{"rotating"});
}

// Runs the change in a child process, which makes only system calls.
void inAnotherProcess(const std::function<bool()> &change) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream flushing that belong to the parent's test run; the
    // exit status carries the result back.
    if (child == 0) _exit(change() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Each change is made by a child, so nothing in this process is told of it; the logger has to
// notice from the file system.
TEST_F(RDLogTest, AnotherProcesssRotationPreferencesAndRedirectionCountAtTheNextMessage) {
    setPref(software::kRDLogLevelKey, Value(int64_t(5)));
    _RDLog(5, "first");
    const std::string first = current();
    // Another writer rotates: a new file, the link moved to it.
    const std::string next = "rdclient_2001-01-01-000000.osl";
    const std::string nextPath = dir_ + "/" + next, linkPath = link(), linkTemp = link() + ".new";
    inAnotherProcess([&] {
        // The new file begins empty, without the store's magic, yet the next message must leave a
        // readable store with one record in it.
        const int fd = ::open(nextPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        // The new link is made under another name and renamed over the old one, so there is no
        // moment without a link.
        return fd >= 0 && ::close(fd) == 0 && ::symlink(next.c_str(), linkTemp.c_str()) == 0 &&
               ::rename(linkTemp.c_str(), linkPath.c_str()) == 0;
    });
    _RDLog(5, "after its rotation");
    EXPECT_EQ(texts(nextPath), std::vector<std::string>{"after its rotation"});
    EXPECT_EQ(texts(first), std::vector<std::string>{"first"});
    // Another writer fills the current file: the next message rotates it.
    inAnotherProcess([&] {
        const int fd = ::open(nextPath.c_str(), O_WRONLY);
        // Extending by ftruncate brings the file to one byte above the limit without writing that
        // much.
        return fd >= 0 && ::ftruncate(fd, software::kRDLogRotateBytes + 1) == 0 && ::close(fd) == 0;
    });
    _RDLog(5, "after it filled");
    EXPECT_NE(current(), nextPath);
    // (A file of this second may have begun already, and the compression's
    // own line may follow at any time.)
    const auto filled = texts(current());
    EXPECT_NE(std::find(filled.begin(), filled.end(), "after it filled"), filled.end());
    // Another process raises the level.
    const std::string prefs = platform::prefs::pathForDomain(kProgram), prefsTemp = root_.path() + "/level7.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        prefsTemp, Value(Value::Dictionary{{software::kRDLogLevelKey, Value(int64_t(7))}}), platform::plist::Format::Binary));
    // The prepared file lies outside the preferences folder and must not count yet; only the
    // child's rename puts it in place.
    EXPECT_FALSE(software::RDDebugLoggingEnabled());
    inAnotherProcess([&] { return ::rename(prefsTemp.c_str(), prefs.c_str()) == 0; });
    EXPECT_TRUE(software::RDDebugLoggingEnabled());
    // Another process redirects the user directory to a home whose
    // preferences lower it again.
    const std::string home = "/var/users/other";
    const std::string homePrefs = root_.resolve(home + "/Library/Preferences/" + kProgram + ".plist");
    fs::create_directories(fs::path(homePrefs).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        homePrefs, Value(Value::Dictionary{{software::kRDLogLevelKey, Value(int64_t(5))}}), platform::plist::Format::Binary));
    const std::string redirect = root_.resolve(platform::paths::kUserDirectoryRedirectFile);
    const std::string redirectTemp = root_.path() + "/redirect";
    fs::create_directories(fs::path(redirect).parent_path());
    // The redirect holds the home's path as seen inside the root, while the preferences were
    // written to the resolved place.
    std::ofstream(redirectTemp) << home << "\n";
    EXPECT_TRUE(software::RDDebugLoggingEnabled());
    inAnotherProcess([&] { return ::rename(redirectTemp.c_str(), redirect.c_str()) == 0; });
    // The level 7 file is still in its old place; the answer changes because the level 5 under the
    // other home is read now.
    EXPECT_FALSE(software::RDDebugLoggingEnabled());
}

}  // namespace
