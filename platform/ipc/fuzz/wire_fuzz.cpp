// Decoding a message body must reject, never crash on, any bytes, and never
// take more than its budget; whatever it accepts must encode back to a body
// that decodes to the same value (encoding alike) at the same cost. The first byte picks the
// budget, so the limit itself is reached often.
#include <cstdio>
#include <cstdlib>

#include "platform/ipc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    namespace wire = platform::ipc::wire;
    if (size == 0) return 0;
    const size_t budget = size_t{64} << (data[0] % 16);  // 64 bytes to 2 MiB
    std::span<const uint8_t> body(data + 1, size - 1);
    size_t cost = 0;
    auto value = wire::decodeValue(body, {}, nullptr, budget, &cost);
    if (!value) return 0;
    if (cost > budget) {
        std::fprintf(stderr, "decoded %zu bytes past a budget of %zu\n", cost, budget);
        std::abort();
    }
    Bytes again;
    wire::Descriptors fds;
    if (!wire::encodeValue(*value, again, fds)) std::abort();
    size_t againCost = 0;
    auto back = wire::decodeValue(again, fds, nullptr, budget, &againCost);
    Bytes twice;
    wire::Descriptors fds2;
    if (!back || !wire::encodeValue(*back, twice, fds2) || twice != again || againCost != cost) {
        std::fprintf(stderr, "own encoding decoded differently\n");
        std::abort();
    }
    return 0;
}
