// Outside bytes as a packet log of either kind: the reader never crashes.
#include <cstddef>
#include <cstdint>

#include "heartrate/plugin/logs/packet_encoders.h"
#include "tests/support/packet_log_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using corvel::testing::PacketLogDecoder;
    for (auto kind : {PacketLogDecoder::Kind::Vessik, PacketLogDecoder::Kind::Dranholt}) {
        PacketLogDecoder d(kind);
        const uint8_t *sig = kind == PacketLogDecoder::Kind::Vessik ? heartrate::kVessikSignature : heartrate::kDranholtSignature;
        d.feed(sig, kind == PacketLogDecoder::Kind::Vessik ? 22 : 24);
        d.feed(data, size);
    }
    return 0;
}
