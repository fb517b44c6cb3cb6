/*
 * Rebuilds packets from a byte stream that may arrive cut at any point. feed() gathers bytes,
 * checks the signature once, then calls decodeOne() until a frame is incomplete or wrong. A key
 * frame sets previous_ outright, and a delta frame changes a copy of it. State is stored only
 * after a whole frame has been read, so an incomplete one can be decoded again from its first byte
 * when more bytes come.
 */
#include "tests/support/packet_log_decoder.h"

#include <cstring>

#include "heartrate/plugin/logs/packet_bytes.h"
#include "heartrate/plugin/logs/packet_encoders.h"
#include "heartrate/plugin/logs/sleb128.h"

namespace corvel::testing {

using namespace heartrate::packetbytes;
using heartrate::readSleb128;

namespace {
// A logged value is a delta on the previous one and keeps the previous
// value's width: it wraps, whatever the size of the delta.
int32_t wrapped(int64_t base, int64_t delta) {
    // Added as unsigned, since signed overflow would be undefined: 2147483647 plus 1 gives
    // -2147483648.
    return static_cast<int32_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(delta));
}
}  // namespace

namespace {
constexpr size_t kVessikSize = 378, kDranholtSize = 169;
}

PacketLogDecoder::PacketLogDecoder(Kind kind) : kind_(kind) {}

// Keeps the first reason only. The number is the count of packets rebuilt so far, so it is the
// zero-based index of the one that failed.
void PacketLogDecoder::fail(const std::string &why) {
    if (!failed_) failure_ = why + " at packet " + std::to_string(packets_.size());
    failed_ = true;
}

void PacketLogDecoder::feed(const uint8_t *bytes, size_t length) {
    if (failed_) return;
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    if (!signatureSeen_) {
        const uint8_t *sig = kind_ == Kind::Vessik ? heartrate::kVessikSignature : heartrate::kDranholtSignature;
        const size_t n = kind_ == Kind::Vessik ? sizeof heartrate::kVessikSignature : sizeof heartrate::kDranholtSignature;
        // Part of a signature is no failure yet; the bytes wait for the next call.
        if (buffer_.size() < n) return;
        if (std::memcmp(buffer_.data(), sig, n) != 0) return fail("no signature");
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
        signatureSeen_ = true;
    }
    // The frames decoded go from the buffer at once, not one by one.
    size_t consumed = 0;
    while (!failed_ && consumed < buffer_.size()) {
        const size_t used = decodeOne(buffer_.data() + consumed, buffer_.size() - consumed);
        // 0 means either an incomplete frame or a failure; failed_ tells them apart.
        if (used == 0) break;
        consumed += used;
    }
    // What is left is the start of an incomplete frame, which pending() counts.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed));
}

size_t PacketLogDecoder::decodeOne(const uint8_t *at, size_t size) {
    const uint8_t *end = at + size;
    // The low bit marks a key frame. The first letters of both markers, E (0x45) and A (0x41),
    // have it set.
    if (at[0] & 1) {
        if (kind_ == Kind::Vessik) {
            if (size < heartrate::kVessikKeyFrameSize) return 0;
            if (std::memcmp(at, "ESSK", 4) != 0 || at[4] != 4) return fail("bad key frame"), 0;
            // Byte 382 must be the XOR of bytes 7 and 8, and byte 383 must repeat it: 0x12 and
            // 0x34 call for 0x26 twice.
            if (at[382] != (at[7] ^ at[8]) || at[383] != at[382]) return fail("bad key frame check"), 0;
            previous_.assign(at + 4, at + 4 + kVessikSize);
            // The frame has its own value in this place, checked above; the packet gets its first
            // byte back here.
            previous_[0] = 0x40;
            packets_.push_back(previous_);
            ++keyFrames_;
            return heartrate::kVessikKeyFrameSize;
        }
        if (size < heartrate::kDranholtKeyFrameSize) return 0;
        if (std::memcmp(at, "ANHT", 4) != 0 || at[4] != 1) return fail("bad key frame"), 0;
        if (std::memcmp(at + 146, at + 5, 2) != 0) return fail("bad key frame sample index"), 0;
        // The frame does not carry packet bytes 116 to 147, so they stay zero: the two copies
        // below fill 1 to 115 and 148 to 168.
        previous_.assign(kDranholtSize, 0);
        previous_[0] = 0x10;
        std::memcpy(previous_.data() + 1, at + 5, 115);
        std::memcpy(previous_.data() + 148, at + 120, 21);
        // These two come after the packet's bytes in the frame and are kept apart, as bases for
        // later delta frames whose previous packet may hold 0 there.
        lastOwd_ = at[141];
        lastSubsample20_ = get<int32_t>(at, 142);
        packets_.push_back(previous_);
        ++keyFrames_;
        return heartrate::kDranholtKeyFrameSize;
    }
    if (previous_.empty()) return fail("delta frame before any key frame"), 0;
    const size_t used = kind_ == Kind::Vessik ? decodeVessikDelta(at, end) : decodeDranholtDelta(at, end);
    if (used) ++deltaFrames_;
    return used;
}

// Each returns 0 when the frame runs past what has come so far.
size_t PacketLogDecoder::decodeVessikDelta(const uint8_t *begin, const uint8_t *end) {
    using namespace vessik;
    const uint8_t *at = begin;
    const uint8_t flags = *at++;
    // Work goes on in a copy, so that returning 0 half way leaves previous_ untouched.
    std::vector<uint8_t> p = previous_;
    int64_t v = 0;
    put<uint16_t>(p.data(), kSampleIndex, static_cast<uint16_t>(get<uint16_t>(p.data(), kSampleIndex) + 1));
    int64_t tsDelta = 0;
    // Without the flag the delta is 0 and the time moves on by exactly one sampling period. At
    // 1000 with a period of 50, a delta of -3 gives 1047.
    if (flags & 0x02 && !readSleb128(at, end, &tsDelta)) return 0;
    put<uint64_t>(p.data(), kTimestamp,
                  get<uint64_t>(p.data(), kTimestamp) + get<uint16_t>(p.data(), kSamplingPeriod) +
                      static_cast<uint64_t>(tsDelta));
    if (flags & 0x10) {
        if (!readSleb128(at, end, &v)) return 0;
        put<uint32_t>(p.data(), kFlags, get<uint32_t>(p.data(), kFlags) ^ static_cast<uint32_t>(v));
    }
    if (flags & 0x04) {
        if (at == end) return 0;
        p[kAlgResponseFlags] ^= *at++;
    }
    for (int k = 0; k < 3; ++k) {
        if (!readSleb128(at, end, &v)) return 0;
        put<uint32_t>(p.data(), kAccel + 4 * k, get<uint32_t>(p.data(), kAccel + 4 * k) + static_cast<uint32_t>(v));
    }
    const int n = subsampleCount(p.data());
    for (int sub = 0; sub < 2; ++sub) {
        const size_t off = sub == 0 ? kAdc0 : kAdc1;
        // Raw deltas take one signed byte each, -128 to 127; otherwise each is a SLEB128 number.
        // The two ADC values have separate flags.
        const bool raw = flags & (sub == 0 ? 0x40 : 0x80);
        for (int i = 0; i < n; ++i) {
            if (raw) {
                if (at == end) return 0;
                v = static_cast<int8_t>(*at++);
            } else if (!readSleb128(at, end, &v)) {
                return 0;
            }
            put<int32_t>(p.data(), subsample(i) + off,
                         wrapped(get<int32_t>(p.data(), subsample(i) + off), v));
        }
    }
    // The mask has one bit per subsample: a plain byte for up to 8 of them, a SLEB128 number for
    // more.
    auto readMask = [&](uint16_t *mask) {
        if (n <= 8) {
            if (at == end) return false;
            *mask = *at++;
            return true;
        }
        int64_t m = 0;
        if (!readSleb128(at, end, &m)) return false;
        *mask = static_cast<uint16_t>(m);
        return true;
    };
    if (n > 0) {
        uint16_t mask = 0;
        if (flags & 0x08 && !readMask(&mask)) return 0;
        // Mask 0x05 means deltas follow for subsamples 0 and 2 only; the others keep their ambient
        // value.
        for (int i = 0; i < n; ++i) {
            int64_t d = 0;
            if (mask & (1u << i) && !readSleb128(at, end, &d)) return 0;
            put<int16_t>(p.data(), subsample(i) + kAmbient,
                         static_cast<int16_t>(wrapped(get<int16_t>(p.data(), subsample(i) + kAmbient), d)));
        }
        mask = 0;
        if (flags & 0x20 && !readMask(&mask)) return 0;
        for (int i = 0; i < n; ++i) {
            // Unlike the ambient value, a reason not sent is reset to 0 rather than carried over.
            uint8_t reason = 0;
            if (mask & (1u << i)) {
                if (at == end) return 0;
                reason = *at++;
            }
            p[subsample(i) + kInvalidity] = reason;
        }
    }
    // Copied before p is moved from on the next line.
    previous_ = p;
    packets_.push_back(std::move(p));
    return static_cast<size_t>(at - begin);
}

size_t PacketLogDecoder::decodeDranholtDelta(const uint8_t *begin, const uint8_t *end) {
    using namespace dranholt;
    const uint8_t *at = begin;
    const uint8_t flags = *at++;
    std::vector<uint8_t> p = previous_;
    int64_t v = 0;
    put<uint16_t>(p.data(), kSampleIndex, static_cast<uint16_t>(get<uint16_t>(p.data(), kSampleIndex) + 1));
    put<uint16_t>(p.data(), kTimestamp, static_cast<uint16_t>(get<uint16_t>(p.data(), kTimestamp) + interval(p.data())));
    // Without this flag the acceleration and its timestamp both stay as they were.
    if (flags & 0x08) {
        for (int k = 0; k < 3; ++k) {
            if (!readSleb128(at, end, &v)) return 0;
            put<int32_t>(p.data(), kAccel + 4 * k, wrapped(get<int32_t>(p.data(), kAccel + 4 * k), v));
        }
        int64_t d = 0;
        if (flags & 0x10 && !readSleb128(at, end, &d)) return 0;
        put<uint64_t>(p.data(), kAccelTimestamp,
                      get<uint64_t>(p.data(), kAccelTimestamp) + static_cast<uint64_t>(accelInterval(p.data())) +
                          static_cast<uint64_t>(d));
    }
    if (flags & 0x04) {
        if (end - at < 4) return 0;
        put<uint32_t>(p.data(), kDigipot, get<uint32_t>(p.data(), kDigipot) ^ get<uint32_t>(at, 0));
        at += 4;
    }
    // The frame carries only whether the value is there; the value itself is the last nonzero one.
    p[kOwdDigipot] = (flags & 0x02) ? lastOwd_ : 0;
    // The value fills the low 24 bits and op the top byte: op 5 with -1 gives 0x05FFFFFF. An op of
    // 0xFF keeps the top byte already there.
    auto setValue = [&](int i, int32_t value, uint8_t op) {
        const uint32_t word = get<uint32_t>(p.data(), subsample(i));
        const uint32_t opBits = op == 0xFF ? (word & 0xFF000000) : uint32_t{op} << 24;
        put<uint32_t>(p.data(), subsample(i), opBits | (static_cast<uint32_t>(value) & 0xFFFFFF));
    };
    int64_t first = 0;
    // Only subsample 0 may leave out its delta, which then counts as 0; subsamples 1 to 19 always
    // carry one.
    if (flags & 0x20 && !readSleb128(at, end, &first)) return 0;
    setValue(0, wrapped(signExtend24(value(p.data(), 0)), first), 0xFF);
    for (int i = 1; i < 20; ++i) {
        if (!readSleb128(at, end, &v)) return 0;
        setValue(i, wrapped(signExtend24(value(p.data(), i)), v), 0xFF);
    }
    const bool op5 = flags & 0x80;
    int64_t d20 = 0;
    if (op5 && flags & 0x40 && !readSleb128(at, end, &d20)) return 0;
    // The base is the last nonzero value, not the previous packet's, which is 0 when that packet
    // came without op 5.
    setValue(20, op5 ? wrapped(lastSubsample20_, d20) : 0, op5 ? 5 : 0);
    setValue(21, 0, op5 ? 5 : 0);
    setValue(22, 0, 0xFF);
    setValue(23, 0, 0xFF);
    // Updated only after the last read, so an incomplete frame cannot change them, and only from
    // nonzero values, so packets holding 0 do not lose the base.
    if (p[kOwdDigipot] != 0) lastOwd_ = p[kOwdDigipot];
    if (value(p.data(), 20) != 0) lastSubsample20_ = signExtend24(value(p.data(), 20));
    previous_ = p;
    packets_.push_back(std::move(p));
    return static_cast<size_t>(at - begin);
}

}  // namespace corvel::testing
