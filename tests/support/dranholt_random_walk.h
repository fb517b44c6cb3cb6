#pragma once
// A stream of the older sensor's raw packets (DranholtPacket) that moves
// like a sensor's, for the packet-log tests: values wander, the
// potentiometer settings and the subsample operations change now and
// then, and the accelerometer is sometimes not valid (when it keeps its
// values, as a log cannot carry changes of an invalid accelerometer).

#include <array>
#include <cstdint>
#include <random>

#include "platform/sensor/ferrox_records.h"

namespace corvel::testing {

class DranholtRandomWalk {
  public:
    explicit DranholtRandomWalk(uint32_t seed);
    std::array<uint8_t, platform::sensor::kDranholtPacketSize> next();

  private:
    std::mt19937 rng_;
    platform::sensor::DranholtPacket p_{};
    uint8_t owd_ = 0;
    int32_t sub20_ = 0;
};

}  // namespace corvel::testing
