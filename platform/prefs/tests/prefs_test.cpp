/*
 * Checks the preference calls against real domain files, each case in a fresh root directory.
 * Values go in through the set calls and are compared with what the copy calls return and, where
 * it matters, with the file itself, read directly. Other cases put something unexpected where the
 * file or its lock belongs, such as garbage, a link or a pipe, and expect a definite error code
 * rather than a hang or a partial result. The last case repeats the basics for domains inside an
 * app's container.
 */
#include "platform/prefs/duration.h"
#include "platform/prefs/prefs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <tuple>
#include <thread>

#include "platform/log/log.h"
#include "platform/notify/tests/test_support.h"
#include "platform/value/plist.h"

namespace prefs = platform::prefs;
using platform::Error;
using platform::Value;

namespace {

constexpr const char *kDomain = "com.ovrin.platform.test";

// Many cases provoke errors on purpose, so logging to stderr is off while one runs and is turned
// on again afterwards for the other tests in the program.
class PrefsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No broker in these tests: the change notification is best effort.
        root_ = platform::notify::testing::useFreshRoot("prefs-test", "/nonexistent/corvel-notifyd");
        ASSERT_FALSE(root_.empty());
        platform::log::setStderrEnabled(false);
    }
    void TearDown() override {
        platform::log::setStderrEnabled(true);
        std::filesystem::remove_all(root_);
    }
    platform::notify::testing::SavedEnvironment savedEnvironment_;
    std::string root_;
};

TEST_F(PrefsTest, SetGetRemoveAndCopyAllRoundTripThroughTheDomainFile) {
    std::string path = prefs::pathForDomain(kDomain);
    EXPECT_EQ(path, root_ + "/var/mobile/Library/Preferences/com.ovrin.platform.test.plist");
    EXPECT_TRUE(prefs::copyValue(kDomain, "missing").isNull());
    EXPECT_TRUE(prefs::copyAll(kDomain).empty());

    Value nested = Value::dictionary();
    nested.set("list", Value(Value::Array{1, "two", 3.5}));
    // One value of each kind a domain can hold. "big" is 2 to the 63rd, one more than the largest
    // signed 64-bit integer, so it comes back equal only if unsigned integers are kept as such.
    const std::pair<const char *, Value> values[] = {
        {"flag", true},
        {"count", -7},
        {"big", uint64_t(1) << 63},
        {"ratio", 0.25},
        {"name", "wrist"},
        {"bytes", platform::Bytes{0, 1, 2, 255}},
        {"when", Value::Date{12345.5}},
        {"nested", nested},
    };
    for (const auto &[key, value] : values) {
        Error error;
        ASSERT_TRUE(prefs::setValue(kDomain, key, value, &error)) << key << ": " << error.description();
    }
    for (const auto &[key, value] : values) EXPECT_EQ(prefs::copyValue(kDomain, key), value) << key;

    // What is on disk is the whole domain, readable by anyone.
    std::optional<Value> onDisk = platform::plist::readFile(path);
    ASSERT_TRUE(onDisk && onDisk->isDictionary());
    // The file is read without the preference calls here, so a value held only in memory would
    // show up as a difference.
    EXPECT_EQ(*onDisk->asDictionary(), prefs::copyAll(kDomain));
    EXPECT_EQ(onDisk->size(), std::size(values));

    EXPECT_TRUE(prefs::removeValue(kDomain, "count"));
    EXPECT_TRUE(prefs::setValue(kDomain, "name", Value()));  // null removes too
    // Removing a key that was never set counts as success.
    EXPECT_TRUE(prefs::removeValue(kDomain, "never-there"));
    Value::Dictionary all = prefs::copyAll(kDomain);
    // Eight values were stored, and "count" and "name" are gone, which leaves six.
    EXPECT_EQ(all.size(), std::size(values) - 2);
    EXPECT_FALSE(all.contains("count"));
    EXPECT_FALSE(all.contains("name"));
    EXPECT_TRUE(prefs::synchronize(kDomain));
    EXPECT_EQ(prefs::copyValue(kDomain, "flag"), Value(true));
}

TEST_F(PrefsTest, ASecondsSettingFallsBackWhenAbsentNotAboveZeroOverItsCeilingOrNoNumber) {
    using std::chrono::milliseconds;
    // With no value stored, the fallback of 30 seconds is returned, as 30000 milliseconds.
    EXPECT_EQ(prefs::copySecondsValue(kDomain, "Timeout", 30, 3600), milliseconds(30000));
    // The ceiling itself is allowed, so 3600 is taken, but 3600.5 gives the 30-second fallback and
    // is not cut down to 3600. Zero and negative numbers fall back too, and the text "5" is not
    // parsed as a number.
    const std::vector<std::pair<Value, milliseconds>> cases = {
        {Value(2.5), milliseconds(2500)},   {Value(int64_t(3)), milliseconds(3000)},
        {Value(3600.0), milliseconds(3600000)}, {Value(0.0), milliseconds(30000)},
        {Value(-1.0), milliseconds(30000)}, {Value(3600.5), milliseconds(30000)},
        {Value("5"), milliseconds(30000)}};
    for (const auto &[value, expected] : cases) {
        ASSERT_TRUE(prefs::setValue(kDomain, "Timeout", value));
        EXPECT_EQ(prefs::copySecondsValue(kDomain, "Timeout", 30, 3600), expected) << value.description();
    }
}

TEST_F(PrefsTest, AMillisecondsSettingIsHeldToItsRangeAndFallsBackWhenAbsentOrNoInteger) {
    using std::chrono::milliseconds;
    EXPECT_EQ(prefs::copyMillisecondsValue(kDomain, "Pause", milliseconds(100), milliseconds(1000)), milliseconds(100));
    // Unlike the seconds setting, an integer out of range is moved to the nearest bound: -5
    // becomes 0 and 5000 becomes 1000. Zero is a valid setting here. The fallback of 100 is for
    // values that are not integers, so 2.5 gives 100 and is not rounded.
    const std::vector<std::pair<Value, milliseconds>> cases = {
        {Value(int64_t(20)), milliseconds(20)}, {Value(int64_t(0)), milliseconds(0)},
        {Value(int64_t(-5)), milliseconds(0)},  {Value(int64_t(5000)), milliseconds(1000)},
        {Value(2.5), milliseconds(100)},        {Value("20"), milliseconds(100)},
        // Above every signed integer: still past the ceiling, not 0.
        {Value(uint64_t(1) << 63), milliseconds(1000)}};
    for (const auto &[value, expected] : cases) {
        ASSERT_TRUE(prefs::setValue(kDomain, "Pause", value));
        EXPECT_EQ(prefs::copyMillisecondsValue(kDomain, "Pause", milliseconds(100), milliseconds(1000)), expected)
            << value.description();
    }
}

TEST_F(PrefsTest, BadDomainsKeysAndValuesAreRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the zero byte inside the last name; as a plain C string it would end at
    // "x", which is a valid domain. Two dots in a row are refused even within a name, as in
    // "a..b", while the single leading dot checked further down is accepted.
    for (const std::string &domain : {""s, "a/b"s, "/abs"s, ".."s, "../escape"s, "a..b"s, "x\0y"s}) {
        SCOPED_TRACE(domain);
        Error error;
        EXPECT_FALSE(prefs::isValidDomain(domain));
        EXPECT_EQ(prefs::pathForDomain(domain), "");
        EXPECT_FALSE(prefs::setValue(domain, "k", 1, &error));
        EXPECT_EQ(error.code(), prefs::kErrorInvalidDomain);
        // Cleared so that the code left by the failed write cannot satisfy the check on the read.
        error = {};
        EXPECT_TRUE(prefs::copyValue(domain, "k", &error).isNull());
        EXPECT_EQ(error.code(), prefs::kErrorInvalidDomain);
        EXPECT_FALSE(prefs::synchronize(domain));
    }
    EXPECT_TRUE(prefs::isValidDomain(".hidden.domain"));
    // Nothing was created anywhere under the root.
    EXPECT_TRUE(std::filesystem::is_empty(root_));

    Error error;
    EXPECT_FALSE(prefs::setValue(kDomain, "", 1, &error));
    EXPECT_EQ(error.code(), prefs::kErrorInvalidKey);

    ASSERT_TRUE(prefs::setValue(kDomain, "kept", 1));
    // A null passed as the value itself means removal, but a null inside a dictionary has no form
    // in a property list, so the whole value is refused.
    Value withNull = Value::dictionary();
    withNull.set("inner", Value());
    // The read end of a pipe serves as a real open descriptor, another kind of value that a
    // property list cannot hold.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    for (const Value &bad : {withNull, Value(std::make_shared<platform::FileDescriptor>(fds[0]))}) {
        error = {};
        EXPECT_FALSE(prefs::setValue(kDomain, "bad", bad, &error));
        EXPECT_EQ(error.code(), prefs::kErrorInvalidValue);
    }
    EXPECT_TRUE(prefs::synchronize(kDomain));
    // The refused values left no trace, and the key stored before them is untouched.
    EXPECT_EQ(prefs::copyAll(kDomain), (Value::Dictionary{{"kept", 1}}));
}

TEST_F(PrefsTest, WritesReplaceTheFileWholeAndReadersNeverSeeAPart) {
    // The blob has to exist before the reader starts, because a read that finds no file or no blob
    // counts as broken.
    ASSERT_TRUE(prefs::setValue(kDomain, "blob", platform::Bytes(64 * 1024, 'a')));
    std::string path = prefs::pathForDomain(kDomain);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, broken{0};
    std::thread reader([&] {
        while (!stop) {
            // Reading the file directly keeps any cache in the preference calls from hiding a
            // half-written state.
            std::optional<Value> v = platform::plist::readFile(path);
            const Value *blob = v ? v->get("blob") : nullptr;
            if (!blob || blob->size() != 64 * 1024) ++broken;
            ++reads;
        }
    });
    // The fill byte runs from 'b' to 'u' and then round again, so each write differs from the one
    // before, while the size stays at the 64 KiB the reader checks for.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(prefs::setValue(kDomain, "blob", platform::Bytes(64 * 1024, 'b' + i % 20)));
    while (reads < 10) std::this_thread::yield();
    // At least ten reads have finished by now, so a count of zero broken reads means something
    // even if the writes were over quickly.
    stop = true;
    reader.join();
    EXPECT_EQ(broken, 0);

    // Replaced, not rewritten in place: a reader holding the old file keeps it whole.
    std::ifstream held(path, std::ios::binary);
    struct stat before {}, after {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(prefs::setValue(kDomain, "blob", platform::Bytes(10, 'z')));
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The stream still open on the old file keeps its inode in use, so the new file cannot be
    // given the same number by chance.
    EXPECT_NE(before.st_ino, after.st_ino);
    std::string oldBytes((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    // The stream was opened before the ten-byte blob was written and still delivers the full
    // length of the earlier file.
    EXPECT_EQ(oldBytes.size(), size_t(before.st_size));
    // Only the domain's file and its lock may remain in the directory; a temporary file left over
    // from any of the writes fails here.
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "com.ovrin.platform.test.plist" || name == "com.ovrin.platform.test.plist.lock")
            << "left behind: " << name;
    }
}

TEST_F(PrefsTest, ReadsSeeTheFileChangingUnderneath) {
    ASSERT_TRUE(prefs::setValue(kDomain, "mode", "first"));
    EXPECT_EQ(prefs::copyValue(kDomain, "mode"), Value("first"));
    // Another writer (here: straight to the file) replaces it with one of the same size.
    Value other = Value::dictionary();
    // "first" and "other" both have five letters, so a cache that went by file size alone would go
    // on returning "first".
    other.set("mode", "other");
    ASSERT_TRUE(platform::plist::writeFileAtomically(prefs::pathForDomain(kDomain), other,
                                                     platform::plist::Format::Xml));
    EXPECT_EQ(prefs::copyValue(kDomain, "mode"), Value("other"));
    // Once the file is gone the key must read as null, even though its value was read a moment
    // ago.
    std::filesystem::remove(prefs::pathForDomain(kDomain));
    EXPECT_TRUE(prefs::copyValue(kDomain, "mode").isNull());
}

TEST_F(PrefsTest, CorruptFileReadsAsEmptyWithAnErrorAndIsReplacedByTheNextWrite) {
    std::string path = prefs::pathForDomain(kDomain);
    ASSERT_TRUE(prefs::setValue(kDomain, "old", 1));
    // The first text cannot be parsed at all. The second is a well-formed property list, but its
    // root is a string where a domain needs a dictionary. Both count as corrupt.
    for (const char *garbage : {"\x01\x02 not a plist", "<?xml version=\"1.0\"?><plist><string>x</string></plist>"}) {
        SCOPED_TRACE(garbage);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << garbage;
        platform::log::MemorySink sink;
        Error error;
        EXPECT_TRUE(prefs::copyValue(kDomain, "old", &error).isNull());
        EXPECT_EQ(error.code(), prefs::kErrorCorrupt);
        EXPECT_TRUE(prefs::copyAll(kDomain).empty());
        // The log must name the damaged file, since copyAll is called here without an error
        // argument and just returns nothing.
        EXPECT_TRUE(sink.contains(path));
        EXPECT_FALSE(prefs::synchronize(kDomain));
    }
    ASSERT_TRUE(prefs::setValue(kDomain, "new", 2));
    // The write starts from an empty domain: "old" was lost with the damaged file and does not
    // come back.
    EXPECT_EQ(prefs::copyAll(kDomain), (Value::Dictionary{{"new", 2}}));
}

// A link put where a domain's lock goes is not followed: no file is made
// where it leads, and the write is refused.
TEST_F(PrefsTest, ALinkInPlaceOfTheLockIsNotFollowed) {
    const std::string path = prefs::pathForDomain(kDomain);
    // Nothing has been written in this fresh root yet, so the directory must be made before a link
    // can be placed in it.
    ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(path).parent_path()));
    const std::string planted = root_ + "/elsewhere-made";
    // The target does not exist, so opening the lock through the link with leave to create would
    // make a file there, which is what the check below looks for.
    std::filesystem::create_symlink(planted, path + ".lock");
    platform::log::MemorySink sink;
    Error error;
    EXPECT_FALSE(prefs::setValue(kDomain, "key", 1, &error));
    EXPECT_EQ(error.code(), prefs::kErrorIO);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
    EXPECT_TRUE(prefs::copyValue(kDomain, "key").isNull());
}

// A pipe where the domain's file should be is no file: reads and writes
// fail at once rather than waiting for something to write into it.
TEST_F(PrefsTest, APipeInPlaceOfTheFileIsNotWaitedFor) {
    const std::string path = prefs::pathForDomain(kDomain);
    ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(path).parent_path()));
    // Opening a pipe for reading normally blocks until some process opens it for writing, and here
    // none does.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    platform::log::MemorySink sink;
    // The calls run on a thread of their own, so one that blocks shows up as a timeout and does
    // not hang the whole test program.
    auto calls = std::async(std::launch::async, [] {
        Error readError, writeError;
        const bool read = prefs::copyValue(kDomain, "key", &readError).isNull();
        const bool written = prefs::setValue(kDomain, "key", 1, &writeError);
        return std::tuple(read, readError.code(), written, writeError.code());
    });
    if (calls.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Let the blocked opens go, so the case can end.
        ADD_FAILURE() << "the pipe was waited for";
        // Opening the write end releases a reader blocked in its open, and without a reader it
        // fails at once because of O_NONBLOCK. It is repeated because the read and the write may
        // each block in turn. The task has to finish before the return, as the destructor of a
        // future from std::async waits for it.
        do {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        } while (calls.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
        return;
    }
    const auto [read, readCode, written, writeCode] = calls.get();
    EXPECT_TRUE(read);
    EXPECT_EQ(readCode, prefs::kErrorIO);
    EXPECT_FALSE(written);
    EXPECT_EQ(writeCode, prefs::kErrorIO);
}

}  // namespace

namespace {

// The same domain name stands for two separate files here, one in the container and one in the
// ordinary place, and a write to one must not appear in the other.
TEST_F(PrefsTest, ContainerDomainsLiveInTheContainerAndApartFromTheOrdinaryOne) {
    const std::string container = "/var/mobile/Containers/Data/Application/app";
    // The container path is absolute but still placed below the test root, with the usual
    // Library/Preferences directory inside it.
    EXPECT_EQ(prefs::pathForDomainInContainer(kDomain, container),
              root_ + container + "/Library/Preferences/" + kDomain + ".plist");
    EXPECT_TRUE(prefs::pathForDomainInContainer("a/b", container).empty());
    // A container that is not an absolute path yields an empty path, just as a bad domain does.
    EXPECT_TRUE(prefs::pathForDomainInContainer(kDomain, "relative").empty());

    ASSERT_TRUE(prefs::setValueInContainer(kDomain, container, "k", Value(1)));
    EXPECT_EQ(prefs::copyValueInContainer(kDomain, container, "k"), Value(1));
    EXPECT_TRUE(prefs::copyValue(kDomain, "k").isNull());
    EXPECT_EQ(prefs::copyAllInContainer(kDomain, container).size(), 1u);
    EXPECT_TRUE(prefs::synchronizeInContainer(kDomain, container));
    // As with ordinary domains, setting null removes the key, which leaves the container's domain
    // empty.
    ASSERT_TRUE(prefs::setValueInContainer(kDomain, container, "k", Value()));
    EXPECT_TRUE(prefs::copyAllInContainer(kDomain, container).empty());
    Error error;
    EXPECT_FALSE(prefs::setValueInContainer("..", container, "k", Value(1), &error));
    EXPECT_EQ(error.code(), prefs::kErrorInvalidDomain);
}

}  // namespace
