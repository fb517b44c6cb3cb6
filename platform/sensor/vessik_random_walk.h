#pragma once
// A stream of the newer sensor's HAL packets (ambrel_records.h) that moves
// like a sensor's: the optical and motion values wander, mostly by a
// little and now and then by a lot, and the set-up (timeslots, channels,
// gains) changes once in a while, as does the sample numbering. The same
// seed gives the same stream, so the simulated sensor and a test agree on
// what was sent.

#include <array>
#include <cstdint>
#include <random>

#include "platform/sensor/ambrel_records.h"

namespace platform::sensor {

class VessikRandomWalk {
  public:
    explicit VessikRandomWalk(uint32_t seed, uint64_t startTicks = 0);
    // The next packet, as its 378 bytes.
    std::array<uint8_t, kVessikPacketSize> next();

  private:
    void reconfigure();

    std::mt19937 rng_;
    VessikPacket p_{};
};

}  // namespace platform::sensor
