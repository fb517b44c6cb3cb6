/*
 * Turns sensor packets into a compact byte stream by comparing each with the one before it. An
 * encoder first decides whether a delta frame can express the packet, by building a prediction
 * from the previous packet and comparing all its bytes; if not, it writes a key frame. The packet
 * then replaces previousPacket_, and the frame goes to the output handler. Packets must therefore
 * arrive in stream order, and a delta frame can be read only after the frames before it, back to
 * the last key frame.
 */
#include "heartrate/plugin/logs/packet_encoders.h"

#include <cstring>

#include "heartrate/plugin/logs/packet_bytes.h"
#include "heartrate/plugin/logs/sleb128.h"

namespace heartrate {

using namespace packetbytes;

namespace {

// Room for the largest frame of either stream: a key frame.
constexpr size_t kFrameRoom = kVessikKeyFrameSize;

// n deltas as raw bytes when every one fits a signed byte (and sets bit),
// else as SLEB128.
size_t writeDeltas(const int64_t *deltas, int n, uint8_t bit, uint8_t *flags, uint8_t *out) {
    // One delta outside -128 to 127 moves the whole group to SLEB128. With n at 0 the bit is set
    // and nothing is written.
    bool small = true;
    for (int i = 0; i < n; ++i) small = small && deltas[i] >= -128 && deltas[i] <= 127;
    size_t at = 0;
    if (small) {
        *flags |= bit;
        for (int i = 0; i < n; ++i) out[at++] = static_cast<uint8_t>(deltas[i]);
    } else {
        for (int i = 0; i < n; ++i) at += writeSleb128(deltas[i], out + at);
    }
    return at;
}

size_t writeMask(uint16_t mask, int n, uint8_t *out) {
    // Up to eight subsamples fit one plain byte; a wider mask takes up to three bytes as SLEB128.
    if (n <= 8) {
        out[0] = static_cast<uint8_t>(mask);
        return 1;
    }
    return writeSleb128(mask, out);
}

}  // namespace

// ---- the newer stream ----

std::shared_ptr<VessikEncoder> VessikEncoder::encoderWithOutputHandler(PacketOutputHandler handler) {
    // An empty std::function would throw on the first frame, so no encoder is made for one.
    if (!handler) return nullptr;
    return std::make_shared<VessikEncoder>(std::move(handler));
}

void VessikEncoder::encodePacketOfLength(const uint8_t *p, size_t length) {
    using namespace vessik;
    if (!p || length != kPacketSize || p[0] != kFrameType) return;
    uint8_t frame[kFrameRoom];
    size_t size = 0;
    bool key = false;
    // Accepted packets start with kFrameType, which is not zero, so a zero here means that none
    // has been encoded yet.
    if (previousPacket_[0] == 0) {
        outputHandler_(kVessikSignature, sizeof kVessikSignature);
        // Forces a key frame whenever the low 14 bits of the index are zero (0, 16384, 32768,
        // 49152), so that the chain of deltas stays bounded.
        key = true;
    } else if ((get<uint16_t>(p, kSampleIndex) & 0x3FFF) == 0) {
        key = true;
    } else {
        key = !writeDelta(p, frame, &size);
    }
    if (key) {
        // 4 marker bytes, the 378 of the packet and 2 at the end make 384. The packet's type byte
        // is replaced by 4, and both end bytes are the XOR of the two lowest timestamp bytes.
        std::memcpy(frame, "ESSK", 4);
        std::memcpy(frame + 4, p, kPacketSize);
        frame[4] = 4;
        frame[382] = frame[383] = static_cast<uint8_t>(p[3] ^ p[4]);
        size = kVessikKeyFrameSize;
    }
    std::memcpy(previousPacket_.data(), p, kPacketSize);
    outputHandler_(frame, size);
}

// Returns false, with nothing written, when the packet differs from the prediction. The prediction
// is the previous packet with its index raised by one and with the fields that may change freely
// copied from the new packet, so a skipped index or a new sampling period leads to a key frame.
bool VessikEncoder::writeDelta(const uint8_t *p, uint8_t *frame, size_t *size) const {
    using namespace vessik;
    const uint8_t *prev = previousPacket_.data();
    uint8_t prediction[kPacketSize];
    std::memcpy(prediction, prev, kPacketSize);
    put<uint16_t>(prediction, kSampleIndex, static_cast<uint16_t>(get<uint16_t>(prev, kSampleIndex) + 1));
    std::memcpy(prediction + kTimestamp, p + kTimestamp, 13);  // timestamp, flags, cookie
    std::memcpy(prediction + kAccel, p + kAccel, 12);
    prediction[kAlgResponseFlags] = p[kAlgResponseFlags];
    for (int i = 0; i < 16; ++i) {
        const size_t s = subsample(i);
        prediction[s + kInvalidity] = p[s + kInvalidity];
        std::memcpy(prediction + s + kAmbient, p + s + kAmbient, 2);
        std::memcpy(prediction + s + kAdc0, p + s + kAdc0, 4);
        std::memcpy(prediction + s + kAdc1, p + s + kAdc1, 4);
    }
    if (std::memcmp(prediction, p, kPacketSize) != 0) return false;

    uint8_t flags = 0;
    // Byte 0 is kept for the flags, which are complete only at the end. The longest delta, with 16
    // subsamples, takes 262 bytes, well within kFrameRoom.
    size_t at = 1;
    // Measures the error against a steady rate: after 1000 with a period of 20, a timestamp of
    // 1020 writes nothing and 1023 writes 3. A timestamp that falls short gives a negative value.
    const int64_t timestampDelta = static_cast<int64_t>(get<uint64_t>(p, kTimestamp) - get<uint64_t>(prev, kTimestamp) -
                                                        get<uint16_t>(p, kSamplingPeriod));
    if (timestampDelta != 0) {
        flags |= 0x02;
        at += writeSleb128(timestampDelta, frame + at);
    }
    const uint32_t flagsChange = get<uint32_t>(p, kFlags) ^ get<uint32_t>(prev, kFlags);
    if (flagsChange != 0) {
        flags |= 0x10;
        at += writeSleb128(flagsChange, frame + at);
    }
    if (p[kAlgResponseFlags] != prev[kAlgResponseFlags]) {
        flags |= 0x04;
        frame[at++] = p[kAlgResponseFlags] ^ prev[kAlgResponseFlags];
    }
    // These three are written even when zero, so they have no flag. The difference wraps at 32
    // bits, and adding it back with the same wrap restores the value.
    for (int k = 0; k < 3; ++k) {
        const int32_t d = static_cast<int32_t>(get<uint32_t>(p, kAccel + 4 * k) - get<uint32_t>(prev, kAccel + 4 * k));
        at += writeSleb128(d, frame + at);
    }
    // The counts were compared through the prediction, so n holds for the previous packet as well.
    const int n = subsampleCount(p);
    int64_t deltas[16] = {};
    for (int i = 0; i < n; ++i)
        deltas[i] = int64_t{get<int32_t>(p, subsample(i) + kAdc0)} - get<int32_t>(prev, subsample(i) + kAdc0);
    // Each of the two groups picks its own width, so large steps in one do not widen the other.
    // The subtraction is done in 64 bits and cannot overflow.
    at += writeDeltas(deltas, n, 0x40, &flags, frame + at);
    for (int i = 0; i < n; ++i)
        deltas[i] = int64_t{get<int32_t>(p, subsample(i) + kAdc1)} - get<int32_t>(prev, subsample(i) + kAdc1);
    at += writeDeltas(deltas, n, 0x80, &flags, frame + at);
    if (n > 0) {
        uint16_t mask = 0;
        for (int i = 0; i < n; ++i) {
            deltas[i] = int32_t{get<int16_t>(p, subsample(i) + kAmbient)} - get<int16_t>(prev, subsample(i) + kAmbient);
            if (deltas[i] != 0) mask |= static_cast<uint16_t>(1u << i);
        }
        // If only slots 0 and 3 changed, the mask is 0x09 and two deltas follow, lowest slot
        // first.
        if (mask) {
            flags |= 0x08;
            at += writeMask(mask, n, frame + at);
            for (int i = 0; i < n; ++i)
                if (deltas[i] != 0) at += writeSleb128(deltas[i], frame + at);
        }
        // Unlike the ambient values, these go out as they are, not as differences; the mask marks
        // the slots that are not zero.
        mask = 0;
        for (int i = 0; i < n; ++i)
            if (p[subsample(i) + kInvalidity] != 0) mask |= static_cast<uint16_t>(1u << i);
        if (mask) {
            flags |= 0x20;
            at += writeMask(mask, n, frame + at);
            for (int i = 0; i < n; ++i)
                if (p[subsample(i) + kInvalidity] != 0) frame[at++] = p[subsample(i) + kInvalidity];
        }
    }
    frame[0] = flags;
    *size = at;
    return true;
}

// ---- the older stream ----

std::shared_ptr<DranholtEncoder> DranholtEncoder::encoderWithOutputHandler(PacketOutputHandler handler) {
    if (!handler) return nullptr;
    return std::make_shared<DranholtEncoder>(std::move(handler));
}

// Lists what a delta frame has no way to say; writeDelta relies on every one of these tests having
// passed. The last step compares the whole packet with a prediction, as the newer stream does.
bool DranholtEncoder::needsKeyFrame(const uint8_t *p) const {
    using namespace dranholt;
    if ((get<uint16_t>(p, kSampleIndex) & 0x1FFF) == 0) return true;
    // A delta carries only one bit for this setting, so a non-zero value must equal the last
    // non-zero one.
    if (p[kOwdDigipot] != 0 && p[kOwdDigipot] != lastNonZeroOwdDigipotSetting_) return true;
    if (value(p, 21) || value(p, 22) || value(p, 23)) return true;
    const uint8_t op20 = op(p, 20);
    // One flag bit stands for the op of both slots, which leaves only 0 and 5, equal in both. With
    // op 0 no value is written for slot 20, so it must be zero.
    if (op20 != op(p, 21) || (op20 != 0 && op20 != 5) || (op20 == 0 && value(p, 20) != 0)) return true;
    const uint8_t *prev = previousPacket_.data();
    uint8_t prediction[kPacketSize];
    std::memcpy(prediction, prev, kPacketSize);
    put<uint16_t>(prediction, kSampleIndex, static_cast<uint16_t>(get<uint16_t>(prev, kSampleIndex) + 1));
    // The expected step comes from the previous packet's config: bits of 1 give 16. The sum wraps
    // at 16 bits.
    put<uint16_t>(prediction, kTimestamp, static_cast<uint16_t>(get<uint16_t>(prev, kTimestamp) + interval(prev)));
    for (int i = 0; i < 24; ++i) {
        const uint32_t word = get<uint32_t>(prediction, subsample(i));
        // The op bytes must match the previous packet, except in slots 20 and 21, which were
        // tested above.
        const uint32_t opBits = (i == 20 || i == 21) ? get<uint32_t>(p, subsample(i)) & 0xFF000000 : word & 0xFF000000;
        put<uint32_t>(prediction, subsample(i), opBits | value(p, i));
    }
    std::memcpy(prediction + kDigipot, p + kDigipot, 5);  // digipot settings, owd setting
    // Stops just before the valid byte at 168, so a change of that byte forces a key frame.
    std::memcpy(prediction + kAccel, p + kAccel, 20);     // three values and the timestamp
    return std::memcmp(prediction, p, kPacketSize) != 0;
}

// A zero leaves the remembered value alone, so later deltas can still refer to the last real one.
void DranholtEncoder::rememberNonZero(const uint8_t *p) {
    using namespace dranholt;
    if (p[kOwdDigipot] != 0) lastNonZeroOwdDigipotSetting_ = p[kOwdDigipot];
    if (value(p, 20) != 0) lastNonZeroSubsample20_ = signExtend24(value(p, 20));
}

size_t DranholtEncoder::writeDelta(const uint8_t *p, uint8_t *frame) const {
    using namespace dranholt;
    const uint8_t *prev = previousPacket_.data();
    uint8_t flags = 0;
    size_t at = 1;
    if (p[kAccelValid] != 0) {
        flags |= 0x08;
        for (int k = 0; k < 3; ++k)
            at += writeSleb128(int64_t{get<int32_t>(p, kAccel + 4 * k)} - get<int32_t>(prev, kAccel + 4 * k), frame + at);
        // Only the departure from the nominal interval is written: with config bits 0, a step of
        // 3910 leaves 4.
        const int64_t d = static_cast<int64_t>(get<uint64_t>(p, kAccelTimestamp) - get<uint64_t>(prev, kAccelTimestamp) -
                                               static_cast<uint64_t>(accelInterval(p)));
        if (d != 0) {
            flags |= 0x10;
            at += writeSleb128(d, frame + at);
        }
    }
    const uint32_t digipotChange = get<uint32_t>(p, kDigipot) ^ get<uint32_t>(prev, kDigipot);
    if (digipotChange != 0) {
        flags |= 0x04;
        // The four settings go out as raw XOR bytes, not as SLEB128.
        put<uint32_t>(frame, at, digipotChange);
        at += 4;
    }
    if (p[kOwdDigipot] != 0) flags |= 0x02;
    const bool op5 = op(p, 20) == 5;
    if (op5) flags |= 0x80;
    // Only subsample 0 has a flag to leave out a zero change; the next 19 are written even when
    // zero.
    const int32_t first = signExtend24(value(p, 0)) - signExtend24(value(prev, 0));
    if (first != 0) {
        flags |= 0x20;
        at += writeSleb128(first, frame + at);
    }
    for (int i = 1; i < 20; ++i) at += writeSleb128(signExtend24(value(p, i)) - signExtend24(value(prev, i)), frame + at);
    if (op5) {
        // Counts from the last non-zero value, which may be several packets old: after 500, then
        // zeros, a value of 520 writes 20.
        const int64_t d = int64_t{signExtend24(value(p, 20))} - lastNonZeroSubsample20_;
        if (d != 0) {
            flags |= 0x40;
            at += writeSleb128(d, frame + at);
        }
    }
    frame[0] = flags;
    return at;
}

void DranholtEncoder::encodePacketOfLength(const uint8_t *p, size_t length) {
    using namespace dranholt;
    if (!p || length != kPacketSize || p[0] != kFrameType) return;
    uint8_t frame[kFrameRoom];
    size_t size = 0;
    bool key = false;
    if (previousPacket_[0] == 0) {
        outputHandler_(kDranholtSignature, sizeof kDranholtSignature);
        key = true;
    } else {
        key = needsKeyFrame(p);
    }
    if (key) {
        // Must come before the frame is filled, because bytes 141 to 145 carry the remembered
        // values with this packet already counted.
        rememberNonZero(p);
        std::memcpy(frame, "ANHT", 4);
        frame[4] = 1;
        // Packet bytes 1 to 115 and 148 to 168 are kept, and the index is repeated in the last two
        // bytes: 5 + 115 + 21 + 1 + 4 + 2 = 148.
        std::memcpy(frame + 5, p + 1, 115);
        std::memcpy(frame + 120, p + kAccel, 21);
        frame[141] = lastNonZeroOwdDigipotSetting_;
        put<int32_t>(frame, 142, lastNonZeroSubsample20_);
        std::memcpy(frame + 146, p + kSampleIndex, 2);
        size = kDranholtKeyFrameSize;
    } else {
        size = writeDelta(p, frame);
        // Must come after writeDelta, which subtracts the value remembered from earlier packets;
        // updated first, it would make the slot 20 delta zero.
        rememberNonZero(p);
    }
    std::memcpy(previousPacket_.data(), p, kPacketSize);
    outputHandler_(frame, size);
}

}  // namespace heartrate
