// A co-processor queue region of any words: the first byte picks the
// alignment (64 or 1) and the layout version, the rest is the region as the
// other side left it. The reader must stay inside the region and end; then
// the writer must too.

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/log/log.h"
#include "system/services/coproclink/gvu_data_queue.h"

namespace {

void touch(void *context, uint32_t, const void *payload, uint32_t length, uint32_t) {
    // Read every payload byte so a read past the region shows.
    const auto *p = static_cast<const uint8_t *>(payload);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum ^= p[i];
    *static_cast<uint8_t *>(context) ^= sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t alignment = data[0] & 1 ? 1 : 64;
    const bool version7 = data[0] & 2;
    std::vector<uint32_t> words((size - 1 + 3) / 4 + 1);
    std::memcpy(words.data(), data + 1, size - 1);
    const uint32_t regionSize = static_cast<uint32_t>(size - 1);

    sys::GVUDataQueueAccessor queue;
    if (!queue.init(words.data(), regionSize, false, alignment)) return 0;
    if (version7 && regionSize >= 8) {
        const uint32_t layout = sys::kGVULayoutWord;
        std::memcpy(reinterpret_cast<uint8_t *>(words.data()) + 4, &layout, 4);
    }
    uint8_t sum = 0;
    queue.dequeue_all(touch, &sum);
    const char payload[100] = {};
    sys::GVU_iovec v{payload, static_cast<uint32_t>(data[0] % sizeof payload)};
    queue.enqueue_msg(1, 2, &v, 1);
    queue.dequeue_all(touch, &sum);
    volatile uint8_t keep = sum;
    (void)keep;
    return 0;
}
