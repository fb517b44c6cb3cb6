// The platform's data queue over plain memory (wraps, full, too large, a
// producer thread against the consumer, words the other side got wrong),
// and, in a user client's memory from its owner, its wait on the
// notification port.

#include "platform/devreg/data_queue.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::devreg;

// A region of capacity entry-area bytes.
struct Region {
    // Rounds the region up to whole 32-bit words. The memory is built before the body runs, so the
    // queue is initialised over words that already exist.
    explicit Region(size_t capacity) : words((kIODataQueueHeaderSize + capacity + 3) / 4) {
        EXPECT_EQ(IODataQueueInitialize(base(), size()), kIOReturnSuccess);
    }
    void *base() { return words.data(); }
    size_t size() const { return kIODataQueueHeaderSize + (words.size() * 4 - kIODataQueueHeaderSize); }
    // Finds a word by its byte offset, a multiple of 4, and returns a reference so that a test can
    // also overwrite it.
    uint32_t &at(size_t offset) { return words[offset / 4]; }
    IOReturn put(const std::string &s) { return IODataQueueEnqueue(base(), size(), s.data(), static_cast<uint32_t>(s.size())); }
    // Takes one entry of up to 256 bytes. A failure comes back as its code in angle brackets, so a
    // comparison with the expected text fails and prints the reason.
    std::string take(IOReturn *status = nullptr) {
        char buffer[256];
        uint32_t n = sizeof buffer;
        const IOReturn r = IODataQueueDequeue(base(), size(), buffer, &n);
        if (status) *status = r;
        return r == kIOReturnSuccess ? std::string(buffer, n) : "<" + std::to_string(r) + ">";
    }
    std::vector<uint32_t> words;
};

TEST(DataQueueTest, EntriesComeBackInOrderThroughWrapsWithAndWithoutASizeWordLeft) {
    // 40 bytes; the first entry ends at 28 (12 left, the wrap's size word
    // fits) or at the end (nothing left).
    for (size_t first : {size_t{24}, size_t{36}}) {
        SCOPED_TRACE(first);
        Region q(40);
        IOReturn status;
        EXPECT_FALSE(IODataQueueDataAvailable(q.base(), q.size()));
        q.take(&status);
        EXPECT_EQ(status, kIOReturnUnderrun);
        EXPECT_EQ(q.put(std::string(first, 'a')), kIOReturnSuccess);
        // This entry needs 20 bytes with its 4-byte size word. Only 12 or 0 are left at the end,
        // and the unread first entry still holds the start.
        EXPECT_EQ(q.put(std::string(16, 'b')), kIOReturnNoSpace) << "would reach the unread entry";
        EXPECT_EQ(q.take(), std::string(first, 'a'));
        // Reading moved the head to 28 or 40 and freed the start: the entry takes bytes 0 to 19,
        // and the tail lands on 20, below the head.
        EXPECT_EQ(q.put(std::string(16, 'b')), kIOReturnSuccess) << "wrapped to the start";
        EXPECT_EQ(q.at(kIODataQueueHeaderSize), 16u);
        if (first == 24) {
            // The size repeated at 28 tells the consumer that the next entry did not fit there and
            // lies at the start. After a 36-byte first entry the tail was at 40, with no room for
            // such a word, so the consumer must wrap without it.
            EXPECT_EQ(q.at(kIODataQueueHeaderSize + 28), 16u) << "the wrap's size word";
        }
        EXPECT_TRUE(IODataQueueDataAvailable(q.base(), q.size()));
        EXPECT_EQ(q.take(), std::string(16, 'b'));
        EXPECT_EQ(q.put("c"), kIOReturnSuccess);
        EXPECT_EQ(q.take(), "c");
        EXPECT_FALSE(IODataQueueDataAvailable(q.base(), q.size()));
    }
}

TEST(DataQueueTest, AFullQueueRefusesAndATooLargeEntryStaysOrIsDroppedIntoNoBuffer) {
    Region q(40);
    EXPECT_EQ(q.put(std::string(40, 'x')), kIOReturnNoSpace) << "larger than the queue with its size word";
    EXPECT_EQ(q.put(std::string(20, 'b')), kIOReturnSuccess);
    EXPECT_EQ(q.put(std::string(12, 'c')), kIOReturnSuccess);
    EXPECT_EQ(q.put("d"), kIOReturnNoSpace) << "full";
    char small[4];
    // n goes in as the buffer's room and comes out as the entry's size, so a caller can retry with
    // enough.
    uint32_t n = sizeof small;
    EXPECT_EQ(IODataQueueDequeue(q.base(), q.size(), small, &n), kIOReturnNoSpace);
    EXPECT_EQ(n, 20u) << "the entry's size, and it stays";
    EXPECT_EQ(IODataQueueDequeue(q.base(), q.size(), nullptr, nullptr), kIOReturnSuccess) << "dropped";
    EXPECT_EQ(q.take(), std::string(12, 'c'));
    // The tail never reaches the head from below.
    EXPECT_EQ(q.put(std::string(28, 'e')), kIOReturnSuccess);
    // The 28-byte entry wrapped and ends at 32, leaving 8 bytes below the head at 40. Filling them
    // would make tail and head equal, which means empty, and the unread entry would be lost.
    EXPECT_EQ(q.put("f"), kIOReturnNoSpace);
    EXPECT_EQ(q.take(), std::string(28, 'e'));
}

TEST(DataQueueTest, WordsTheOtherSideGotWrongAreBoundedByTheRegion) {
    struct Case {
        const char *what;
        size_t offset;
        uint32_t value;
    };
    // Offset 4 is the head, 8 the tail, and the header's end the first entry's size word. The
    // 8-byte entry puts the tail at 12: a size of 30 would end at 34, inside the 40 bytes but past
    // that tail. 0xFFFFFFF0 is 16 below 2^32, where a 32-bit sum could wrap to a small number.
    for (const Case &c : {Case{"head past the queue", 4, 4000}, Case{"tail past the queue", 8, 4000},
                          Case{"an entry past the tail", kIODataQueueHeaderSize, 30},
                          Case{"an entry past the end", kIODataQueueHeaderSize, 0xFFFFFFF0u}}) {
        SCOPED_TRACE(c.what);
        Region q(40);
        ASSERT_EQ(q.put("12345678"), kIOReturnSuccess);
        q.at(c.offset) = c.value;
        IOReturn status;
        q.take(&status);
        EXPECT_EQ(status, kIOReturnError);
        // A refused entry is not consumed: the head stays at 0, or at the bad value where the head
        // itself was overwritten.
        EXPECT_EQ(q.at(4), c.offset == 4 ? c.value : 0u) << "the head did not move";
    }
    // A queue size claimed past the region counts as the region.
    Region q(40);
    // Word 0 is the queue's own size. The next entry needs 44 bytes, which fit the claimed size
    // but not the 40 there are, so the size passed to the call has to win.
    q.at(0) = 1u << 30;
    EXPECT_EQ(q.put(std::string(40, 'x')), kIOReturnNoSpace);
    EXPECT_EQ(q.put(std::string(28, 'x')), kIOReturnSuccess);
    EXPECT_EQ(q.take(), std::string(28, 'x'));
}

TEST(DataQueueTest, AProducerThreadAgainstTheConsumerLosesNothing) {
    Region q(1000);
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kCount;) {
            // Each word follows from the index, so a torn, repeated or skipped entry shows.
            // Entries take 8, 12 and 16 bytes in turn with their size words, 36 a round, so they
            // meet the queue's end at changing places.
            uint32_t payload[3] = {i, ~i, i * 2654435761u};
            const uint32_t n = 4 + 4 * (i % 3);
            if (IODataQueueEnqueue(q.base(), q.size(), payload, n) == kIOReturnSuccess)
                ++i;
            else
                std::this_thread::yield();
        }
    });
    uint32_t next = 0;
    bool intact = true;
    while (next < kCount && intact) {
        uint32_t payload[3];
        uint32_t n = sizeof payload;
        const IOReturn r = IODataQueueDequeue(q.base(), q.size(), payload, &n);
        if (r == kIOReturnUnderrun) {
            std::this_thread::yield();
            continue;
        }
        // Words beyond n were not filled by this entry, so they are compared only when the size
        // covers them. The product wraps modulo 2^32 alike on both sides.
        intact = r == kIOReturnSuccess && n == 4 + 4 * (next % 3) && payload[0] == next &&
                 (n < 8 || payload[1] == ~next) && (n < 12 || payload[2] == next * 2654435761u);
        ++next;
    }
    producer.join();
    EXPECT_TRUE(intact) << "at " << next;
    EXPECT_FALSE(IODataQueueDataAvailable(q.base(), q.size()));
}

TEST(DataQueueTest, TheOwnersMemoryCarriesTheQueueAndItsNotificationEndsTheWait) {
    corvel::testing::TempRoot root;
    // The policy grants the entitlement to this test's own executable, by the path the link
    // resolves to, because the test itself publishes the entry.
    Value::Dictionary all{{kPublishEntitlement, Value(true)}};
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(), all}}));
    Error error;
    auto daemon = server::Daemon::create({}, &error);
    ASSERT_TRUE(daemon) << error.description();
    // The owner's side: memory type 0 is a data queue in a memory file.
    constexpr size_t kRegion = 4096;
    const int memfd = ::memfd_create("queue", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    // A new memory file is empty, and touching a mapping past its file's end raises SIGBUS, so the
    // size is set before the queue is written.
    ASSERT_EQ(::ftruncate(memfd, kRegion), 0);
    void *owned = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    ASSERT_NE(owned, MAP_FAILED);
    ASSERT_EQ(IODataQueueInitialize(owned, kRegion), kIOReturnSuccess);
    std::atomic<uint64_t> opened{0};
    PublishSpec spec;
    spec.className = "TestQueueDevice";
    spec.superclasses = {"IOService"};
    spec.name = "queue0";
    spec.userClients[0] = {1};
    PublishedEntry::Handlers h;
    h.open = [&](uint64_t connect, uint32_t, const EntryCaller &) {
        opened = connect;
        return kIOReturnSuccess;
    };
    h.memory = [memfd](uint64_t, uint32_t type, const EntryCaller &, int *fd) {
        if (type != 0) return kIOReturnBadArgument;
        *fd = memfd;
        return kIOReturnSuccess;
    };
    IOReturn status = kIOReturnError;
    auto entry = PublishedEntry::publish(spec, h, nullptr, &status);
    ASSERT_EQ(status, kIOReturnSuccess);

    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceNameMatching("queue0"));
    io_connect_t connect = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceOpen(service, 0, &connect), kIOReturnSuccess);
    void *address = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(IOConnectMapMemory(connect, 1, 0, &address, &size, 0), kIOReturnBadArgument) << "the owner's answer";
    ASSERT_EQ(IOConnectMapMemory(connect, 0, 0, &address, &size, 0), kIOReturnSuccess);
    ASSERT_EQ(size, kRegion);
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, port, 1), kIOReturnSuccess);

    // The owner writes through its own mapping and the client reads at address. No notification
    // has been sent yet, so the wait has to return on the data alone.
    ASSERT_EQ(IODataQueueEnqueue(owned, kRegion, "ready", 5), kIOReturnSuccess);
    EXPECT_EQ(IODataQueueWaitForAvailableData(address, size, port), kIOReturnSuccess) << "data is there";
    char buffer[16];
    uint32_t n = sizeof buffer;
    ASSERT_EQ(IODataQueueDequeue(address, size, buffer, &n), kIOReturnSuccess);
    EXPECT_EQ(std::string(buffer, n), "ready");
    // Empty: the owner's notification ends the wait.
    std::thread owner([&] {
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return opened != 0; }));
        // Data first, then the notification, so that a waiter it wakes finds the entry. If both
        // happen before the wait begins, the wait still ends, because the data is already there.
        EXPECT_EQ(IODataQueueEnqueue(owned, kRegion, "next", 4), kIOReturnSuccess);
        EXPECT_EQ(entry->sendAsync(opened, 0, {}, {}), kIOReturnSuccess);
    });
    EXPECT_EQ(IODataQueueWaitForAvailableData(address, size, port), kIOReturnSuccess);
    owner.join();
    // The last dequeue left 5 in n, the length of "ready"; it must hold the buffer's room again.
    n = sizeof buffer;
    ASSERT_EQ(IODataQueueDequeue(address, size, buffer, &n), kIOReturnSuccess);
    EXPECT_EQ(std::string(buffer, n), "next");
    IONotificationPortDestroy(port);
    EXPECT_EQ(IODataQueueWaitForAvailableData(address, size, port), kIOReturnAborted);

    EXPECT_EQ(IOConnectUnmapMemory(connect, 1, 0, address), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectUnmapMemory(connect, 0, 0, address), kIOReturnSuccess);
    EXPECT_EQ(IOConnectUnmapMemory(connect, 0, 0, address), kIOReturnBadArgument);
    IOServiceClose(connect);
    IOObjectRelease(service);
    entry.reset();
    daemon->cancel();
    ::munmap(owned, kRegion);
    ::close(memfd);
}

}  // namespace

namespace {

// An owner's memory file that can take seals: once a client maps it, the
// owner can no longer shrink it under the client's mapping.
TEST(DataQueueTest, AMappedMemoryFileIsKeptFromShrinkingUnderTheMapping) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(), {{kPublishEntitlement, Value(true)}}}}));
    Error error;
    auto daemon = server::Daemon::create({}, &error);
    ASSERT_TRUE(daemon) << error.description();
    constexpr size_t kRegion = 8192;
    // Without MFD_ALLOW_SEALING a memory file takes no further seals. The queue test above maps
    // such a file and succeeds, so being sealable is no condition for mapping.
    const int memfd = ::memfd_create("sealable", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(::ftruncate(memfd, kRegion), 0);
    PublishSpec spec;
    spec.className = "TestSealedDevice";
    spec.superclasses = {"IOService"};
    spec.name = "sealed0";
    spec.userClients[0] = {};
    PublishedEntry::Handlers h;
    h.open = [](uint64_t, uint32_t, const EntryCaller &) { return kIOReturnSuccess; };
    h.memory = [memfd](uint64_t, uint32_t, const EntryCaller &, int *fd) {
        *fd = memfd;
        return kIOReturnSuccess;
    };
    IOReturn status = kIOReturnError;
    auto entry = PublishedEntry::publish(spec, h, nullptr, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceNameMatching("sealed0"));
    ASSERT_NE(service, IO_OBJECT_NULL);
    io_connect_t connect = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceOpen(service, 0, &connect), kIOReturnSuccess);
    void *address = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(IOConnectMapMemory(connect, 0, 0, &address, &size, 0), kIOReturnSuccess);
    ASSERT_EQ(size, kRegion);

    // If this worked, the client's next access to the pages cut off would raise SIGBUS. EPERM is
    // the kernel's answer for a file sealed against shrinking.
    ASSERT_NE(::ftruncate(memfd, 0), 0) << "the owner shrank the file under the mapping";
    EXPECT_EQ(errno, EPERM);
    // Only shrinking is barred: the file grows to 16384 bytes while the client's mapping keeps its
    // 8192.
    EXPECT_EQ(::ftruncate(memfd, kRegion * 2), 0) << "growing leaves the mapping whole";
    // Touches the last mapped byte, 8191. volatile keeps the compiler from dropping a store that
    // nobody reads.
    static_cast<volatile uint8_t *>(address)[kRegion - 1] = 1;

    EXPECT_EQ(IOConnectUnmapMemory(connect, 0, 0, address), kIOReturnSuccess);
    IOServiceClose(connect);
    IOObjectRelease(service);
    entry.reset();
    daemon->cancel();
    ::close(memfd);
}

}  // namespace
