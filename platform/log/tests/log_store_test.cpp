// Log store files: records read back in order with their levels, the file's
// size as every appender left it, a store cut short keeps its whole records,
// and the writer never follows a link or appends to anything but a regular
// file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/log_store.h"

namespace fs = std::filesystem;
using platform::log::LogStoreWriter;

namespace {

// Gives each test a fresh directory and removes it with everything in it when the test's scope
// ends, also after a failed ASSERT returns early.
struct Folder {
    std::string path;
    Folder() {
        // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer; the result is
        // copied into path before t goes away.
        std::string t = (fs::temp_directory_path() / "logstore-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~Folder() {
        // With an error code a failed removal is ignored instead of throwing out of the
        // destructor, which would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(LogStore, RecordsComeBackInOrderWithTheirLevels) {
    Folder f;
    const std::string path = f.path + "/a.osl";
    // The second round opens a store that already holds records and must add behind them. The two
    // rounds leave "error 0", "", "error 1", "", so the sized texts start at index 4.
    for (int round = 0; round < 2; ++round) {
        auto w = LogStoreWriter::open(path);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->append(3, "error " + std::to_string(round)));
        EXPECT_TRUE(w->append(7, ""));
    }
    // Texts about the size up to which a record is put together before it
    // is written, and well past it.
    std::vector<std::string> sized;
    // The fill letter follows the count so far, 'a' for 498 up to 'd' for 5000, so swapped or
    // mixed texts would not compare equal.
    for (size_t size : {498, 499, 500, 5000}) sized.push_back(std::string(size, static_cast<char>('a' + sized.size())));
    {
        auto w = LogStoreWriter::open(path);
        ASSERT_TRUE(w);
        for (const auto &text : sized) EXPECT_TRUE(w->append(6, text));
    }
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    auto records = platform::log::readLogStore(path);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 4u + sized.size());
    EXPECT_EQ((*records)[0].level, 3);
    EXPECT_EQ((*records)[0].text, "error 0");
    EXPECT_EQ((*records)[1].level, 7);
    EXPECT_EQ((*records)[2].text, "error 1");
    EXPECT_GT((*records)[0].timeMicros, 0);
    for (size_t i = 0; i < sized.size(); ++i) {
        EXPECT_EQ((*records)[4 + i].level, 6);
        EXPECT_EQ((*records)[4 + i].text, sized[i]);
    }
}

// Appenders meeting a store no one has written yet (the first boot, or
// right after a rotation): it gets its header once, and every record reads.
TEST(LogStore, WritersOpeningANewStoreAtOnceWriteItsHeaderOnce) {
    Folder f;
    constexpr int kWriters = 6;
    for (int round = 0; round < 60; ++round) {
        const std::string path = f.path + "/new-" + std::to_string(round) + ".osl";
        // Holds the threads back until all six are running, so that their opens collide on a file
        // that does not exist yet. The threads use this and path by reference, so they are joined
        // before the round ends.
        std::atomic<int> waiting{kWriters};
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                auto w = LogStoreWriter::open(path);
                // A failure here leaves only this thread's lambda; the test itself goes on to the
                // record count below.
                ASSERT_TRUE(w);
                EXPECT_TRUE(w->append(5, "writer " + std::to_string(i)));
            });
        for (auto &t : writers) t.join();
        auto records = platform::log::readLogStore(path);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), size_t{kWriters}) << "round " << round;
    }
}

TEST(LogStore, TheWriterTellsItsFilesSizeWithOtherAppendersAndItsRemoval) {
    Folder f;
    const std::string path = f.path + "/a.osl";
    auto mine = LogStoreWriter::open(path), theirs = LogStoreWriter::open(path);
    ASSERT_TRUE(mine && theirs);
    ASSERT_TRUE(theirs->append(5, "theirs"));
    const auto size = mine->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->bytes, fs::file_size(path));
    EXPECT_EQ(size->links, 1u);
    EXPECT_EQ(mine->bytes(), fs::file_size(path));
    ASSERT_TRUE(mine->append(5, "mine"));
    // The other writer has now appended before and after mine did, so a tally of mine's own bytes
    // would fall short of the file's size.
    ASSERT_TRUE(theirs->append(5, "theirs again"));
    EXPECT_EQ(mine->bytes(), fs::file_size(path));
    EXPECT_EQ(theirs->bytes(), fs::file_size(path));
    // Removing the name leaves the open descriptor valid, so the size can still be asked for and
    // the link count of 0 shows that the file is gone from its folder.
    fs::remove(path);
    EXPECT_EQ(mine->size()->links, 0u);
    // A writer opened with an empty path has no file to measure, so both calls give no value
    // rather than zero.
    EXPECT_FALSE(LogStoreWriter::open("")->size());
    EXPECT_FALSE(LogStoreWriter::open("")->bytes());
}

TEST(LogStore, AStoreCutShortKeepsItsWholeRecordsAndOtherBytesAreNoStore) {
    Folder f;
    const std::string path = f.path + "/a.osl";
    {
        auto w = LogStoreWriter::open(path);
        ASSERT_TRUE(w);
        w->append(5, "first");
        w->append(5, "second");
    }
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The last record ends in the six bytes of "second", so cuts of 1 to 6 take part or all of its
    // text and leave "first" untouched.
    for (size_t cut = 1; cut < 7; ++cut) {
        auto records = platform::log::parseLogStore(bytes.substr(0, bytes.size() - cut));
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ((*records)[0].text, "first");
    }
    EXPECT_FALSE(platform::log::parseLogStore("not a store"));
    EXPECT_FALSE(platform::log::readLogStore(f.path + "/missing"));
}

// A pipe where a store should be is no store: its reader does not wait for
// something to write into it (the system log's query reads both stores).
TEST(LogStore, APipeInPlaceOfAStoreIsNoStoreAndNotWaitedFor) {
    Folder f;
    const std::string path = f.path + "/pipe.osl";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Read on another thread, so that a reader stuck on the pipe shows up as a timeout here.
    auto read = std::async(std::launch::async, [&] { return platform::log::readLogStore(path).has_value(); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the pipe was waited for";
        // The future's destructor waits for its thread, so returning at once would hang the test.
        // Opening and closing the write end releases a blocked reader; without a reader the
        // non-blocking open fails, hence the retries.
        do {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        } while (read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
        return;
    }
    EXPECT_FALSE(read.get());
}

TEST(LogStore, TheWriterOpensNoLinkNoFolderAndNoPathGoesToTheSystemLog) {
    Folder f;
    const std::string target = f.path + "/target";
    { std::ofstream(target) << "keep"; }
    // The target is a regular file that could be opened by its own name, so the refusal comes from
    // the link.
    fs::create_symlink(target, f.path + "/link");
    EXPECT_FALSE(LogStoreWriter::open(f.path + "/link"));
    EXPECT_FALSE(LogStoreWriter::open(f.path));
    ASSERT_EQ(::mkfifo((f.path + "/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(LogStoreWriter::open(f.path + "/fifo"));
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");

    // Must exist before the append, as a sink sees only what is logged during its life.
    platform::log::MemorySink sink;
    auto system = LogStoreWriter::open("");
    ASSERT_TRUE(system);
    EXPECT_TRUE(system->append(5, "to the system log"));
    EXPECT_TRUE(sink.contains("to the system log"));
}

}  // namespace
