/*
 * Keeps one packet as its state and changes it a little on each call, then hands out a copy of its
 * bytes. The choices come from one seeded generator, so a seed always gives the same stream;
 * adding, removing or reordering a draw changes everything after it.
 */
#include "tests/support/dranholt_random_walk.h"

#include <cstring>

namespace corvel::testing {

using platform::sensor::DranholtPacket;

namespace {
uint32_t word(uint8_t op, int32_t value) { return uint32_t{op} << 24 | (static_cast<uint32_t>(value) & 0xFFFFFF); }
// Reads the low 24 bits as signed: 0xFFFFFF becomes 0x7FFFFF after the flip, and less 0x800000
// that is -1.
int32_t signExtend(uint32_t w) { return static_cast<int32_t>((w & 0xFFFFFF) ^ 0x800000) - 0x800000; }
}  // namespace

DranholtRandomWalk::DranholtRandomWalk(uint32_t seed) : rng_(seed) {
    p_.frameType = DranholtPacket::kFrameType;
    p_.ppg.sampleIndex = static_cast<uint16_t>(rng_());
    p_.ppg.scanConfig = static_cast<uint8_t>(rng_() % 4);
    p_.ppg.payloadLength = 160;
    p_.ppg.cookie = 3;
    for (int i = 0; i < 20; ++i) p_.ppg.subsamples[i].word = word(static_cast<uint8_t>(i % 3), int32_t(rng_() % 100000));
    p_.accel.accelIsValid = 1;
    sub20_ = 1234;
}

std::array<uint8_t, platform::sensor::kDranholtPacketSize> DranholtRandomWalk::next() {
    DranholtPacket &p = p_;
    const uint32_t r = rng_() % 1000;
    // Steps are 8, 16, 32 or 64 by scan configuration. It is taken before the configuration may
    // change below, so this timestamp still moves by the old step.
    const uint16_t step = static_cast<uint16_t>(8u << (p.ppg.scanConfig & 3));
    // One draw of 1000 picks at most one oddity: 0 to 2 skips two sample indexes, 3 to 5 puts the
    // timestamp one off, 6 and 7 redraw the configuration.
    p.ppg.sampleIndex = static_cast<uint16_t>(p.ppg.sampleIndex + (r < 3 ? 3 : 1));
    p.ppg.timestamp = static_cast<uint16_t>(p.ppg.timestamp + step + (r >= 3 && r < 6 ? 1 : 0));
    if (r >= 6 && r < 8) p.ppg.scanConfig = static_cast<uint8_t>(rng_() % 4);
    if (rng_() % 60 == 0) p.ppg.digipotSettings ^= rng_();
    const uint32_t o = rng_() % 100;
    // 5 in 100 clear the setting, 3 return to the last nonzero one (9 if there was none), 1 draws
    // a new one, and the rest keep it.
    if (o < 5) p.ppg.owdDigipotSetting = 0;
    else if (o < 8) p.ppg.owdDigipotSetting = owd_ ? owd_ : 9;
    else if (o < 9) p.ppg.owdDigipotSetting = static_cast<uint8_t>(1 + rng_() % 200);
    if (p.ppg.owdDigipotSetting) owd_ = p.ppg.owdDigipotSetting;
    for (int i = 0; i < 20; ++i) {
        auto &s = p.ppg.subsamples[i];
        int32_t v = signExtend(s.word);
        const uint32_t m = rng_() % 100;
        // 60 in 100 move by at most 20, 2 jump by up to 2000000, and 38 stay. The result wraps
        // into 24 bits while the operation byte is kept.
        if (m < 60) v += int32_t(rng_() % 41) - 20;
        else if (m < 62) v += int32_t(rng_() % 4000001) - 2000000;
        s.word = (s.word & 0xFF000000) | (static_cast<uint32_t>(v) & 0xFFFFFF);
    }
    // Subsamples 20 and 21: mostly both operation 5 with subsample 20 near
    // its last value, sometimes idle, now and then something a delta
    // frame cannot say.
    const uint32_t k = rng_() % 100;
    p.ppg.subsamples[22].word = p.ppg.subsamples[23].word = 0;
    if (k < 70) {
        const int32_t v = rng_() % 3 == 0 ? sub20_ + int32_t(rng_() % 101) - 50 : sub20_;
        p.ppg.subsamples[20].word = word(5, v);
        p.ppg.subsamples[21].word = word(5, 0);
    } else if (k < 95) {
        p.ppg.subsamples[20].word = p.ppg.subsamples[21].word = 0;
    } else if (k < 97) {
        // Only one of the pair is written here and in the last case; the other keeps its word from
        // the previous packet.
        p.ppg.subsamples[21].word = word(5, 7);
    } else {
        p.ppg.subsamples[20].word = word(3, 1);
    }
    // Zero is not remembered, so after an idle packet the value resumes near where it was.
    if (signExtend(p.ppg.subsamples[20].word) != 0) sub20_ = signExtend(p.ppg.subsamples[20].word);
    if (rng_() % 200 == 0) p.accel.accelIsValid = !p.accel.accelIsValid;
    if (p.accel.accelIsValid) {
        for (auto &a : p.accel.subsamples) a += int32_t(rng_() % 201) - 100;
        // Shift, product, then division by 2048: configuration 0 gives 8000000 / 2048, cut to
        // 3906.
        p.accel.timestamp += (uint64_t{8} << (p.ppg.scanConfig & 3)) * 1000000 >> 11;
        if (rng_() % 10 == 0) p.accel.timestamp += rng_() % 5;
    }
    std::array<uint8_t, platform::sensor::kDranholtPacketSize> out;
    std::memcpy(out.data(), &p, out.size());
    return out;
}

}  // namespace corvel::testing
