/*
 * Checks the header fields of each debug packet and turns its bytes into a hex log entry. Long
 * type-40 packets gather in output_, and the expected fields, set after a subpacket is added,
 * describe the next one. An empty output_ means that no record is in progress, so clearing it
 * drops the record.
 */
#include "heartrate/plugin/logs/ambrel_algs_logger.h"

#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/logs/packet_bytes.h"

namespace heartrate {

using packetbytes::get;

namespace {

void logData(const platform::log::Handle &log, const uint8_t *bytes, size_t n) {
    // Tested first, so that no hex text is built when it would not be logged.
    if (!log.enabled(platform::log::Level::Debug)) return;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    log.debug("%s", hex);
}

}  // namespace

void AmbrelAlgsLogger::processAlgsShortDebugPacket(const uint8_t *p) {
    if (!output_.empty()) {
        ae_get_log().error("received short debug packet before completing long packet list");
        output_.clear();
    }
    const uint32_t type = get<uint32_t>(p, 1);
    const uint16_t total = get<uint16_t>(p, 16);
    // The header takes 18 of the 34 bytes, which leaves 16 for the payload.
    if (total >= 17) {
        ae_get_log().error("received a short algs debug packet of type %u with an invalid size (%u bytes)", type,
                           unsigned{total});
        return;
    }
    if (type == kLarkspinDebugType) logData(ae_get_larkspin_log(), p + 18, total);
    else logData(ae_get_zeze_log(), p, total + 18u);
}

void AmbrelAlgsLogger::processAlgsLongDebugPacket(const uint8_t *p) {
    const uint32_t type = get<uint32_t>(p, 1);
    const uint16_t frameIndex = get<uint16_t>(p, 5);
    const uint16_t total = get<uint16_t>(p, 16);
    const uint16_t offset = get<uint16_t>(p, 18);
    const uint16_t size = get<uint16_t>(p, 20);
    // 22 header bytes and 512 of payload fill the 534-byte packet; a larger size would read past
    // its end.
    if (size > 512) {
        ae_get_log().error("received a long algs debug packet of type %u with an invalid subpacket size (%u bytes)",
                           type, unsigned{size});
        output_.clear();
        return;
    }
    if (type != kLarkspinDebugType) {
        logData(ae_get_zeze_log(), p, size + 22u);
        output_.clear();
        return;
    }
    if (!output_.empty() && (type != expectedType_ || total != expectedTotalSize_ ||
                             frameIndex != expectedFrameIndex_ || offset != expectedSubpacketOffset_)) {
        ae_get_log().error("did not receive the long packet we were expecting");
        output_.clear();
    }
    // After a mismatch above, a packet at offset 0 goes on to start a new record, while one from
    // the middle of a record ends here.
    if (offset != 0 && output_.empty()) {
        ae_get_log().error("looks like we missed the first long packet in a series of long packets");
        return;
    }
    if (total == size) {
        logData(ae_get_larkspin_log(), p + 22, size);
        return;
    }
    output_.insert(output_.end(), p + 22, p + 22 + size);
    // A record of 1200 bytes can come as 512, 512 and 176, at offsets 0, 512 and 1024. Bytes
    // beyond total are not logged.
    if (output_.size() >= total) {
        logData(ae_get_larkspin_log(), output_.data(), total);
        output_.clear();
        return;
    }
    expectedType_ = type;
    expectedTotalSize_ = total;
    expectedFrameIndex_ = static_cast<uint16_t>(frameIndex + 1);
    expectedSubpacketOffset_ = static_cast<uint16_t>(output_.size());
}

}  // namespace heartrate
