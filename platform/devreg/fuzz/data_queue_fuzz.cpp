// The platform's data queue over a region whose words and entries come
// from the input, as a misbehaving owner could leave them: the consumer
// takes until it stops, then the producer and consumer go on; nothing may
// read or write outside the region.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/devreg/data_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform::devreg;
    if (size < 2) return 0;
    // The first byte picks the region's size; the rest fills it.
    const size_t region = kIODataQueueHeaderSize + 4 * (1 + data[0] % 64);
    std::vector<uint32_t> words(region / 4);
    std::memcpy(words.data(), data + 1, std::min(size - 1, region));
    void *memory = words.data();
    uint8_t buffer[300];
    for (int i = 0; i < 64; ++i) {
        uint32_t n = sizeof buffer;
        const IOReturn r = IODataQueueDequeue(memory, region, i % 3 ? buffer : nullptr, &n);
        if (r != kIOReturnSuccess && r != kIOReturnNoSpace) break;
        if (r == kIOReturnNoSpace) IODataQueueDequeue(memory, region, nullptr, nullptr);
    }
    for (size_t i = 1 + region; i < size && i < 1 + region + 64; ++i) {
        IODataQueueEnqueue(memory, region, data + i, static_cast<uint32_t>(std::min<size_t>(data[i] % 40, size - i)));
        uint32_t n = sizeof buffer;
        if (data[i] & 1) IODataQueueDequeue(memory, region, buffer, &n);
    }
    IODataQueueDataAvailable(memory, region);
    return 0;
}
