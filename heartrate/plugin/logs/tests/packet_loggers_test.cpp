// The packet logs on a real folder: chunks, rollover, pruning, files that
// vanish or fail to be written, owner-only files, and logging switched by
// the preference.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "heartrate/plugin/logs/packet_loggers.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/dranholt_random_walk.h"
#include "tests/support/packet_log_decoder.h"
#include "tests/support/test_support.h"

namespace heartrate {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The path is resolved again at each call, so it follows whichever temporary root the running test
// has set up.
std::string folder() { return platform::paths::resolve(kPacketLogFolder); }

// The kind's files, oldest first by when they were last written.
std::vector<fs::path> files(const std::string &extension) {
    // A missing folder gives an empty list, because directory_iterator would throw on it. Files
    // with equal write times come out in no fixed order.
    std::vector<fs::path> out;
    if (!fs::exists(folder())) return out;
    for (const auto &e : fs::directory_iterator(folder()))
        if (e.path().extension() == "." + extension) out.push_back(e.path());
    std::sort(out.begin(), out.end(), [](const fs::path &a, const fs::path &b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    return out;
}

Bytes readAll(const fs::path &p) {
    // The empty braces stand for the end-of-stream iterator. A file that can't be opened reads as
    // no bytes, so comparing with expected content still fails.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Fixture for driving PacketLogFiles directly, without a logger or queues in front of it.
class PacketLogFilesTest : public ::testing::Test {
  protected:
    // Declared first, so the temporary root is in place before files_ is built and goes away only
    // after files_ is destroyed.
    corvel::testing::TempRoot root;
    PacketLogFiles files_{{"Dranholt", "anht", "test.dranholt"}};
    // The round parentheses matter: they make a buffer of that many 0xAB bytes, where braces would
    // be read as a list of elements.
    Bytes chunk = Bytes(kPacketLogChunkSize, 0xAB);
};

TEST_F(PacketLogFilesTest, AFullFileRollsOverAndOnlyTwentyOfTheKindStay) {
    fs::create_directories(folder());
    // 24 older files of the kind, and others that are not counted.
    for (int i = 0; i < 24; ++i) {
        char name[64];
        // For i = 6 this gives OLD06-2020-01-01-000006.anht. Name order and the date in the name
        // agree, so which six count as oldest is not in doubt.
        std::snprintf(name, sizeof name, "OLD%02d-2020-01-01-0000%02d.anht", i, i);
        std::ofstream(folder() + "/" + name) << "x";
    }
    // One has another extension, one has no date, and one has a time of five digits instead of
    // six. Two of them carry dates before the OLD files, so they would be the first to go if they
    // were counted.
    for (const char *other : {"OTHER-2019-01-01-000000.essk", "notes.anht", "X-2019-01-01-00000.anht"})
        std::ofstream(folder() + "/" + other) << "x";
    // Forty chunks fill one file and start a second, so the log opens a file twice. At the end 18
    // old files, the full one and the open one make 20.
    for (int i = 0; i < 40; ++i) files_.writeChunk(chunk);
    EXPECT_TRUE(fs::exists(folder() + "/OTHER-2019-01-01-000000.essk"));
    EXPECT_TRUE(fs::exists(folder() + "/notes.anht"));
    EXPECT_TRUE(fs::exists(folder() + "/X-2019-01-01-00000.anht"));
    // 24 old + the full one: the 6 oldest went, and the 20th is open.
    EXPECT_EQ(files_.matchingNames().size(), 20u);
    for (int i = 0; i < 6; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "OLD%02d-2020-01-01-0000%02d.anht", i, i);
        EXPECT_FALSE(fs::exists(folder() + "/" + name)) << name;
    }
    EXPECT_TRUE(fs::exists(folder() + "/OLD06-2020-01-01-000006.anht"));
    // Exactly one file of full size shows that the first was filled to the limit before the
    // rollover, and that the second is still partly filled.
    size_t full = 0;
    for (const auto &p : files("anht"))
        if (fs::file_size(p) == size_t(kPacketLogFileSize)) ++full;
    EXPECT_EQ(full, 1u);
}

// The second write finds its file gone. The chunk has to land whole in a new file under a new
// identifier, neither lost nor written to the deleted file.
TEST_F(PacketLogFilesTest, FilesAreOwnerOnlyAndAFileDeletedFromOutsideIsReplaced) {
    files_.writeChunk(chunk);
    auto first = files("anht");
    ASSERT_EQ(first.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(first[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A UUID in text form is 36 characters long, and the file name begins with it.
    EXPECT_EQ(first[0].filename().string().substr(0, 36), files_.uuid());
    fs::remove(first[0]);
    files_.writeChunk(chunk);
    auto second = files("anht");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].filename().string().substr(0, 36), first[0].filename().string().substr(0, 36));
    EXPECT_EQ(fs::file_size(second[0]), kPacketLogChunkSize);
}

TEST_F(PacketLogFilesTest, AShortWriteIsContinuedAndOnlyAFailureDropsTheChunk) {
    // At most 1000 bytes are taken per call, so a chunk of 131,072 bytes needs 132 calls: 131 full
    // ones and a last one of 72 bytes.
    files_.setWriteCall([](int fd, const void *b, size_t n) { return ::write(fd, b, std::min<size_t>(n, 1000)); });
    files_.writeChunk(chunk);
    ASSERT_EQ(files("anht").size(), 1u);
    EXPECT_EQ(fs::file_size(files("anht")[0]), kPacketLogChunkSize);
    // The identifier is kept to show that a failed write makes the log give up the current file,
    // not just the chunk.
    const std::string before = files_.uuid();
    files_.setWriteCall([](int, const void *, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    });
    files_.writeChunk(chunk);
    EXPECT_EQ(files_.droppedChunks(), 1u);
    EXPECT_NE(files_.uuid(), before);
    files_.setWriteCall(nullptr);
    // A different fill byte tells this chunk from the dropped one, which held the same bytes as
    // the first.
    Bytes marked(kPacketLogChunkSize, 0x5A);
    files_.writeChunk(marked);
    auto all = files("anht");
    ASSERT_EQ(all.size(), 2u);
    // The older file still ends after the first chunk and the newer holds only the marked one, so
    // nothing of the dropped chunk reached either.
    EXPECT_EQ(readAll(all[0]), chunk);
    EXPECT_EQ(readAll(all[1]), marked);
    EXPECT_EQ(all[1].filename().string().substr(0, 36), files_.uuid());
}

TEST_F(PacketLogFilesTest, ANameThatIsTakenIsNeverWrittenThrough) {
    // Whatever holds the next name (a link to elsewhere), the log takes another.
    fs::create_directories(folder());
    const std::string target = root.path() + "/elsewhere";
    std::ofstream(target) << "keep";
    // The hook runs when the log is about to open a file, when the identifier for its name is
    // already known.
    files_.onOpen = [&] {
        // The name carries the time to the second, and the clock may tick between the hook and the
        // open. Links one second either side make sure the name is taken.
        for (int s = -1; s <= 1; ++s) {
            time_t now = static_cast<time_t>(wallclockNow() + 978307200.0) + s;
            struct tm utc;
            gmtime_r(&now, &utc);
            char date[64];
            std::strftime(date, sizeof date, "-%Y-%m-%d-%H%M%S.anht", &utc);
            fs::create_symlink(target, folder() + "/" + files_.uuid() + date);
        }
        // Cleared after its first run, so the next name the log tries is left free.
        files_.onOpen = nullptr;
    };
    files_.writeChunk(chunk);
    // The four bytes are unchanged, so the link's target was neither appended to nor truncated.
    EXPECT_EQ(readAll(target), (Bytes{'k', 'e', 'e', 'p'}));
    size_t regular = 0;
    // is_regular_file follows links, so the links to the target would pass it; is_symlink looks at
    // the entry itself and leaves them out.
    for (const auto &e : fs::directory_iterator(folder()))
        if (e.is_regular_file() && !e.is_symlink()) regular += fs::file_size(e.path()) == kPacketLogChunkSize;
    EXPECT_EQ(regular, 1u);
}

// The older sensor's logger end to end in one process: nothing while the
// preference is off, then the stream in files that read back.
TEST(DranholtLoggerTest, OffWritesNothingAndOnWritesAStreamThatReadsBack) {
    corvel::testing::TempRoot root;
    auto queue = platform::dispatch::Queue::createSerial("test.primary");
    auto logger = DranholtLogger::initWithDispatchQueue(queue);
    ASSERT_TRUE(logger);
    corvel::testing::DranholtRandomWalk walk(7);
    std::vector<Bytes> sent;
    // Packets are logged and flushed on the logger's own queue. With keep false they are not
    // remembered, so the later comparison also shows that none of them turned up in the stream.
    auto sendPackets = [&](int n, bool keep) {
        queue->sync([&] {
            for (int i = 0; i < n; ++i) {
                auto p = walk.next();
                if (keep) sent.emplace_back(p.begin(), p.end());
                logger->logPacket(p.data());
            }
            logger->flush();
        });
        // The empty block waits its turn behind the writes already queued, so the files are
        // complete when sendPackets returns.
        logger->writeQueue()->sync([] {});
    };
    sendPackets(500, false);
    EXPECT_EQ(logger->vessikLogging(), 0u);
    // Not even the folder is made while logging is off.
    EXPECT_FALSE(fs::exists(folder()));

    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.OvrinElements", kVessikLoggingPreference, platform::Value(2)));
    // The change of preference reaches the logger at some later moment, so the test polls, reading
    // the bits on the queue the logger works on.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        uint32_t bits = 0;
        queue->sync([&] { bits = logger->vessikLogging(); });
        return bits == 2;
    }));
    // 131,072 bytes and more make chunks; the rest waits for flush.
    sendPackets(20000, true);
    auto all = files("anht");
    ASSERT_GE(all.size(), 1u);
    // One decoder takes the files from oldest to newest, so the whole run is checked as a single
    // stream and not file by file.
    corvel::testing::PacketLogDecoder d(corvel::testing::PacketLogDecoder::Kind::Dranholt);
    for (const auto &p : all) d.feed(readAll(p));
    ASSERT_FALSE(d.failed()) << d.failure();
    ASSERT_EQ(d.packets().size(), sent.size());
    EXPECT_TRUE(d.packets() == sent);
}

// One byte under the limit, 131,071, stays in the buffer and makes no file. One more byte
// completes the chunk, which leaves the buffer empty and the file exactly one chunk long.
TEST(DranholtLoggerTest, ChunksAreCutAt128KiBAndTheRestWaitsForFlush) {
    corvel::testing::TempRoot root;
    auto queue = platform::dispatch::Queue::createSerial("test.primary");
    auto logger = DranholtLogger::initWithDispatchQueue(queue);
    const Bytes bytes(kPacketLogChunkSize - 1, 7);
    queue->sync([&] { logger->logDranholtBytesLength(bytes.data(), bytes.size()); });
    logger->writeQueue()->sync([] {});
    EXPECT_EQ(logger->bufferedBytes(), kPacketLogChunkSize - 1);
    EXPECT_TRUE(files("anht").empty());
    queue->sync([&] { logger->logDranholtBytesLength(bytes.data(), 1); });
    logger->writeQueue()->sync([] {});
    EXPECT_EQ(logger->bufferedBytes(), 0u);
    ASSERT_EQ(files("anht").size(), 1u);
    EXPECT_EQ(fs::file_size(files("anht")[0]), kPacketLogChunkSize);
}

// A block the logger queued on its write queue may be its last owner.
TEST(DranholtLoggerTest, TheLastOwnerMayLetGoOnTheWriteQueue) {
    corvel::testing::TempRoot root;
    auto logger = DranholtLogger::initWithDispatchQueue(platform::dispatch::Queue::createSerial("test.primary"));
    ASSERT_TRUE(logger);
    // Fetched before the logger is moved away, since the test's pointer is empty after that.
    auto writeQueue = logger->writeQueue();
    // The closure takes over the test's reference and drops it while running on the write queue. A
    // destructor that waited for that queue would be waiting for itself here.
    writeQueue->sync([held = std::move(logger)]() mutable { held.reset(); });
}

}  // namespace
}  // namespace heartrate
