// Firmware debug packets of any content, in any order, to the joiner.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "heartrate/plugin/logs/ambrel_algs_logger.h"
#include "platform/log/log.h"

// Cuts the input into packets for one logger, so joining state carries over from packet to packet.
// The low bit of a leading byte picks long or short, and a tail that is too short is filled with
// zeros.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Debug level is on so that the hex formatting runs too.
    static bool quiet = (platform::log::setStderrEnabled(false), platform::log::setDebugEnabled(true), true);
    (void)quiet;
    heartrate::AmbrelAlgsLogger logger;
    size_t at = 0;
    while (at < size) {
        const bool isLong = data[at++] & 1;
        uint8_t packet[534] = {};
        const size_t n = isLong ? 534 : 34;
        const size_t take = size - at < n ? size - at : n;
        std::memcpy(packet, data + at, take);
        at += take;
        if (isLong) logger.processAlgsLongDebugPacket(packet);
        else logger.processAlgsShortDebugPacket(packet);
    }
    return 0;
}
