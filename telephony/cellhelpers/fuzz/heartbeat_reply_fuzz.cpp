// The heartbeat's answer check over any datagram, with or without an IPv4
// header: it reads inside the datagram only, and an answer is always an
// echo reply with our identifier.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "telephony/cellhelpers/heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so reading past it is caught.
    std::vector<uint8_t> datagram(data, data + size);
    if (!telephony::IsHeartbeatAnswer(datagram.data(), datagram.size(), 0x4242)) return 0;
    if (datagram.size() < telephony::kHeartbeatProbeSize) abort();
    return 0;
}
