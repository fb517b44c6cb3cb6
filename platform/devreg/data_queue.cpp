/*
 * Implements a single-producer, single-consumer ring of variable-sized entries in shared memory.
 * The producer copies an entry in and then moves the tail; the consumer checks and copies it out
 * and then moves the head. Since the other side can write the same memory, offsets and sizes read
 * from it are checked against the region before they are used.
 */
#include "platform/devreg/data_queue.h"

#include <cstring>

#include "platform/devreg/handles.h"

namespace platform::devreg {

namespace {

constexpr size_t kSizeOffset = 0, kHeadOffset = 4, kTailOffset = 8;

uint32_t *word(void *memory, size_t offset) { return reinterpret_cast<uint32_t *>(static_cast<char *>(memory) + offset); }
const uint32_t *word(const void *memory, size_t offset) {
    return reinterpret_cast<const uint32_t *>(static_cast<const char *>(memory) + offset);
}
uint32_t load(const void *memory, size_t offset) { return __atomic_load_n(word(memory, offset), __ATOMIC_ACQUIRE); }
// The release store pairs with the acquire in load(): whoever sees the new head or tail also sees
// the bytes written before it.
void store(void *memory, size_t offset, uint32_t v) { __atomic_store_n(word(memory, offset), v, __ATOMIC_RELEASE); }

bool usable(const void *memory, size_t regionSize) {
    return memory && regionSize > kIODataQueueHeaderSize && reinterpret_cast<uintptr_t>(memory) % 4 == 0;
}

// The entry area's size, bounded by the region.
uint64_t capacity(const void *memory, size_t regionSize) {
    // The shared size word can only make the area smaller than the region, never larger. For a
    // region of 64 bytes a claimed 1000 gives 52.
    const uint64_t claimed = load(memory, kSizeOffset);
    const uint64_t real = regionSize - kIODataQueueHeaderSize;
    return (claimed < real ? claimed : real) & ~uint64_t{3};
}

// Header plus data, rounded up to 4: 5 bytes of data take 12. The sum is 64-bit, so a size near
// UINT32_MAX does not wrap to a small entry.
uint64_t entrySize(uint64_t dataSize) { return (kIODataQueueEntryHeaderSize + dataSize + 3) & ~uint64_t{3}; }

char *area(void *memory) { return static_cast<char *>(memory) + kIODataQueueHeaderSize; }
uint32_t sizeAt(const void *memory, uint64_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const char *>(memory) + kIODataQueueHeaderSize + offset, sizeof v);
    return v;
}

}  // namespace

IOReturn IODataQueueInitialize(void *memory, size_t regionSize) {
    if (!usable(memory, regionSize) || regionSize - kIODataQueueHeaderSize > UINT32_MAX) return kIOReturnBadArgument;
    std::memset(memory, 0, regionSize);
    store(memory, kSizeOffset, static_cast<uint32_t>((regionSize - kIODataQueueHeaderSize) & ~size_t{3}));
    return kIOReturnSuccess;
}

IOReturn IODataQueueEnqueue(void *memory, size_t regionSize, const void *data, uint32_t dataSize) {
    if (!usable(memory, regionSize) || (dataSize && !data)) return kIOReturnBadArgument;
    const uint64_t cap = capacity(memory, regionSize);
    const uint64_t head = load(memory, kHeadOffset), tail = load(memory, kTailOffset);
    if (head > cap || tail > cap) return kIOReturnError;
    const uint64_t entry = entrySize(dataSize);
    uint64_t at;
    if (tail >= head) {
        if (tail + entry <= cap) {
            at = tail;
        } else if (entry < head) {
            // Wrapped: where a size word fits, it tells the consumer so.
            if (cap - tail >= kIODataQueueEntryHeaderSize) std::memcpy(area(memory) + tail, &dataSize, sizeof dataSize);
            at = 0;
        } else {
            return kIOReturnNoSpace;
        }
    } else if (tail + entry < head) {
        at = tail;
    } else {
        return kIOReturnNoSpace;
    }
    std::memcpy(area(memory) + at, &dataSize, sizeof dataSize);
    if (dataSize) std::memcpy(area(memory) + at + kIODataQueueEntryHeaderSize, data, dataSize);
    // Last, so the consumer never sees a tail that covers bytes not yet copied.
    store(memory, kTailOffset, static_cast<uint32_t>(at + entry));
    return kIOReturnSuccess;
}

bool IODataQueueDataAvailable(const void *memory, size_t regionSize) {
    return usable(memory, regionSize) && load(memory, kHeadOffset) != load(memory, kTailOffset);
}

IOReturn IODataQueueDequeue(void *memory, size_t regionSize, void *data, uint32_t *dataSize) {
    if (!usable(memory, regionSize) || (data && !dataSize)) return kIOReturnBadArgument;
    const uint64_t cap = capacity(memory, regionSize);
    const uint64_t head = load(memory, kHeadOffset), tail = load(memory, kTailOffset);
    if (head == tail) return kIOReturnUnderrun;
    if (head > cap || tail > cap) return kIOReturnError;
    // An entry that cannot start at the head (no room for its size word, or
    // a size word that does not fit before the end) went to the start: the
    // producer wrapped, so the tail is behind the head.
    const bool wrapped = cap - head < kIODataQueueEntryHeaderSize || head + entrySize(sizeAt(memory, head)) > cap;
    if (wrapped && tail >= head) return kIOReturnError;
    const uint64_t at = wrapped ? 0 : head;
    // What the producer wrote: up to the tail, or up to the end before a wrap.
    const uint64_t limit = wrapped || tail >= head ? tail : cap;
    if (limit - at < kIODataQueueEntryHeaderSize) return kIOReturnError;
    // Read once into a local: the checks and the copy below must use the same number even if
    // shared memory changes between them.
    const uint64_t size = sizeAt(memory, at);
    const uint64_t entry = entrySize(size);
    if (entry > limit - at) return kIOReturnError;
    if (data) {
        if (*dataSize < size) {
            *dataSize = static_cast<uint32_t>(size);
            return kIOReturnNoSpace;
        }
        std::memcpy(data, area(memory) + at + kIODataQueueEntryHeaderSize, size);
        *dataSize = static_cast<uint32_t>(size);
    } else if (dataSize) {
        *dataSize = static_cast<uint32_t>(size);
    }
    // Moving the head gives the space back to the producer, so it follows the copy.
    store(memory, kHeadOffset, static_cast<uint32_t>(at + entry));
    return kIOReturnSuccess;
}

IOReturn IODataQueueWaitForAvailableData(void *memory, size_t regionSize, const IONotificationPortRef &port) {
    if (!usable(memory, regionSize) || !port) return kIOReturnBadArgument;
    return port->takeMessage([memory, regionSize] { return IODataQueueDataAvailable(memory, regionSize); })
               ? kIOReturnSuccess
               : kIOReturnAborted;
}

}  // namespace platform::devreg
