/*
 * Produces the stream by keeping one packet as state and altering it for each call. The
 * constructor seeds the generator and fills the set-up through reconfigure(); next() moves the
 * kept packet on, now and then reconfiguring it first, and returns a copy of its bytes. Everything
 * draws from the one generator, so adding, dropping or moving a draw changes all that a given seed
 * yields after it.
 */
#include "platform/sensor/vessik_random_walk.h"

#include <algorithm>
#include <cstring>

namespace platform::sensor {

namespace {

int32_t wander(std::mt19937 &rng, int32_t v) {
    // Of 100 draws, 60 give a step of -10 to 10, 35 leave the value alone and 5 give a jump of up
    // to 100000 either way.
    const uint32_t r = rng() % 100;
    if (r < 60) return v + static_cast<int32_t>(rng() % 21) - 10;
    if (r < 95) return v;
    return v + static_cast<int32_t>(rng() % 200001) - 100000;
}

}  // namespace

VessikRandomWalk::VessikRandomWalk(uint32_t seed, uint64_t startTicks) : rng_(seed) {
    p_.frame_type = VessikPacket::kFrameType;
    p_.sample_index = static_cast<uint16_t>(rng_());
    p_.timestamp = startTicks;
    reconfigure();
}

void VessikRandomWalk::reconfigure() {
    // Pairs of timeslots and receive channels. Their products, the subsamples in use, run from 0
    // for {0, 3} to 16 for {4, 4}, so the empty and the full packet both occur.
    static constexpr uint8_t kShapes[][2] = {{4, 3}, {2, 2}, {1, 1}, {0, 3}, {4, 4}, {3, 3}};
    const auto &shape = kShapes[rng_() % std::size(kShapes)];
    p_.ppg.sampling_period = static_cast<uint16_t>(128 << (rng_() % 3));
    p_.ppg.modulation_type = static_cast<uint8_t>(rng_() % 3);
    p_.ppg.num_timeslots = shape[0];
    p_.ppg.num_rxchans = shape[1];
    // All 16 subsamples are filled whatever the shape, four channels to a timeslot: entry 6 is
    // timeslot 1, channel 2.
    for (int i = 0; i < 16; ++i) {
        VessikSubsample &s = p_.ppg.subsamples[i];
        s.timeslot = static_cast<uint8_t>(i / 4);
        s.rx_chan = static_cast<uint8_t>(i % 4);
        s.led = static_cast<uint8_t>(rng_() % 4);
        s.led_wavelength = static_cast<uint8_t>(rng_());
        s.iled_counts = static_cast<uint16_t>(rng_());
        s.pga_gain = static_cast<uint8_t>(rng_() % 8);
        s.tia_gain = static_cast<uint8_t>(rng_() % 8);
        s.subframes[0].type = 1;
        s.subframes[1].type = 2;
        s.subframes[0].adc = static_cast<int32_t>(rng_() % 2000000) - 1000000;
        s.subframes[1].adc = static_cast<int32_t>(rng_() % 2000000) - 1000000;
    }
    p_.accel.invalidity_reason = static_cast<uint8_t>(rng_() % 2);
    p_.cookie = static_cast<uint8_t>(rng_());
}

std::array<uint8_t, kVessikPacketSize> VessikRandomWalk::next() {
    const uint32_t r = rng_() % 1000;
    if (r < 3) reconfigure();
    // The same draw decides both events, so they never coincide: 0 to 2 reconfigures, 3 to 5 skips
    // one sample number. The cast wraps 65535 to 0.
    p_.sample_index = static_cast<uint16_t>(p_.sample_index + (r >= 3 && r < 6 ? 2 : 1));
    // The shortest period is 128 and at most 3 is taken off, so time advances by at least 125
    // ticks.
    p_.timestamp += p_.ppg.sampling_period + (rng_() % 10 == 0 ? rng_() % 7 : 0) - (rng_() % 40 == 0 ? 3 : 0);
    if (rng_() % 50 == 0) p_.flags ^= 1u << (rng_() % 32);
    if (rng_() % 30 == 0) p_.alg_response_flags ^= static_cast<uint8_t>(1u << (rng_() % 8));
    for (int k = 0; k < 3; ++k) p_.accel.subsamples[k] = wander(rng_, p_.accel.subsamples[k]);
    // Only the subsamples in use move; the rest keep what they held, as a
    // sensor leaves them.
    const int used = std::min(16, static_cast<int>(static_cast<uint8_t>(p_.ppg.num_timeslots * p_.ppg.num_rxchans)));
    for (int i = 0; i < used; ++i) {
        VessikSubsample &s = p_.ppg.subsamples[i];
        s.subframes[0].adc = wander(rng_, s.subframes[0].adc);
        s.subframes[1].adc = wander(rng_, s.subframes[1].adc);
        if (rng_() % 4 == 0) s.adc_ambient_data = static_cast<int16_t>(s.adc_ambient_data + int(rng_() % 401) - 200);
        // Set anew for each packet, so a reason from 1 to 5 does not linger into the next one
        // unless drawn again.
        s.invalidity_reason = rng_() % 40 == 0 ? static_cast<uint8_t>(1 + rng_() % 5) : 0;
    }
    std::array<uint8_t, kVessikPacketSize> out;
    std::memcpy(out.data(), &p_, out.size());
    return out;
}

}  // namespace platform::sensor
