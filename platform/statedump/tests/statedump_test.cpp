/*
 * Checks the record layout and its refusals, then gathering within one process, then a dump
 * requested by notification. The handler table is shared by the whole process, so the tests that
 * add handlers remove them before they end. Temporary roots are set up before anything touches the
 * dump folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/dispatch/group.h"
#include "platform/notify/named.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

Bytes recordOf(const std::string &title, const std::string &text) {
    return statedump::makeRecord({statedump::kKindPropertyList, "", "", title, Bytes(text.begin(), text.end())});
}

TEST(StateDump, RecordsKeepTheirLayoutAndRefuseWhatDoesNotFit) {
    Bytes r = statedump::makeRecord({1, "decoder", "tag", "controller state", Bytes{1, 2, 3}});
    ASSERT_EQ(r.size(), statedump::kHeaderSize + 3);
    EXPECT_EQ(r[4], 3);                                // the data's length
    // The title field begins at 8 + 2 * 64 = 136, and building the string stops at the first
    // padding NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data()) + 8 + 128), "controller state");
    auto back = statedump::parseRecord(r.data(), r.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->decoderName, "decoder");
    EXPECT_EQ(back->decoderTag, "tag");
    EXPECT_EQ(back->data, (Bytes{1, 2, 3}));

    EXPECT_TRUE(statedump::makeRecord({1, "", "", std::string(64, 'x'), {}}).empty());
    EXPECT_EQ(statedump::makeRecord({1, "", "", std::string(63, 'x'), {}}).size(), statedump::kHeaderSize);
    struct Case {
        const char *what;
        std::function<void(Bytes &)> spoil;
    };
    // Each case breaks one check: 199 bytes is under the 200-byte header; one extra byte makes 4
    // of data against a stored 3; filling 136 to 199 leaves the title no NUL; setting the length's
    // second byte makes it 256 + 3 = 259.
    const Case cases[] = {
        {"shorter than its header", [](Bytes &b) { b.resize(statedump::kHeaderSize - 1); }},
        {"longer than it says", [](Bytes &b) { b.push_back(0); }},
        {"a title without its end", [](Bytes &b) { std::fill(b.begin() + 136, b.begin() + 200, 'x'); }},
        {"a length beyond its bytes", [](Bytes &b) { b[5] = 1; }},
    };
    for (const Case &c : cases) {
        Bytes b = r;
        c.spoil(b);
        EXPECT_FALSE(statedump::parseRecord(b.data(), b.size())) << c.what;
    }
}

TEST(StateDump, HandlersRunOnTheirQueuesInOrderAndABusyOneIsLeftOut) {
    corvel::testing::TempRoot root;
    auto q1 = dispatch::Queue::createSerial("test.statedump.one");
    auto q2 = dispatch::Queue::createSerial("test.statedump.two");
    auto busy = dispatch::Queue::createSerial("test.statedump.busy");
    std::atomic<bool> onQueue{false};
    uint64_t a = statedump::addHandler(q1, [&] {
        onQueue = q1->isCurrent();
        return std::optional<Bytes>(recordOf("first", "1"));
    });
    uint64_t silent = statedump::addHandler(q2, [] { return std::optional<Bytes>(); });
    uint64_t b = statedump::addHandler(q2, [] { return std::optional<Bytes>(recordOf("second", "2")); });
    uint64_t gone = statedump::addHandler(q2, [] { return std::optional<Bytes>(recordOf("removed", "")); });
    uint64_t malformed = statedump::addHandler(q1, [] { return std::optional<Bytes>(Bytes{1, 2}); });
    statedump::removeHandler(gone);
    // Holds the busy queue until the signal, so the handler added to it next cannot start within
    // the 300 ms.
    dispatch::Semaphore release(0);
    busy->async([&] { release.wait(); });
    uint64_t stuck = statedump::addHandler(busy, [] { return std::optional<Bytes>(recordOf("stuck", "")); });
    EXPECT_NE(a, 0u);

    auto records = statedump::collect(300ms);
    release.signal();
    // Five handlers remain after the removal. One answers nothing, one gives 2 bytes where a
    // header needs 200, and one is stuck, which leaves two records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, "first");
    EXPECT_EQ(records[1].title, "second");
    EXPECT_TRUE(onQueue);
    for (uint64_t h : {a, silent, b, malformed, stuck}) statedump::removeHandler(h);
    // Waits until the busy queue has run the blocker and the late handler, since the blocker
    // refers to the local semaphore.
    busy->sync([] {});
    // With no handlers the wait is over at once, as 0 answers are due, so the default time-out is
    // not spent.
    EXPECT_TRUE(statedump::collect().empty());
}

TEST(StateDump, ThePostedRequestWritesTheProcessesRecords) {
    corvel::testing::TempRoot root;
    auto q = dispatch::Queue::createSerial("test.statedump.posted");
    uint64_t h = statedump::addHandler(q, [] { return std::optional<Bytes>(recordOf("posted state", "abc")); });
    const std::string path = statedump::dumpPath();
    ASSERT_EQ(notify::post(statedump::kDumpNotification), notify::kStatusOK);
    // The dump is made on another queue, so the test polls for the file. It is written whole, so
    // once it exists it can be read.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return std::filesystem::exists(path); }));
    auto dump = plist::readFile(path);
    ASSERT_TRUE(dump && dump->asArray());
    // Searches by title rather than expecting a single record, as the dump covers every handler in
    // the process.
    bool found = false;
    for (const Value &r : *dump->asArray())
        if (r.get("title") && r.get("title")->stringValue() == "posted state") {
            found = true;
            EXPECT_EQ(*r.get("data")->asData(), (Bytes{'a', 'b', 'c'}));
        }
    EXPECT_TRUE(found);
    statedump::removeHandler(h);
}

}  // namespace
