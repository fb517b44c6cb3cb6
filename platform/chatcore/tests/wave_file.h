#pragma once
// A sound attachment whose length the chat core measures, for the tests of
// what reads it.

#include <cstdint>
#include <string>

namespace platform::chatcore::testing {

// A WAVE file of 16-bit mono PCM at 8 kHz lasting the given seconds.
inline std::string wave(double seconds) {
    const uint32_t data = static_cast<uint32_t>(seconds * 8000) * 2;
    std::string w = "RIFF";
    auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char *>(&v), 2); };
    u32(36 + data);
    w += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    w += "data";
    u32(data);
    w.append(data, '\0');
    return w;
}

}  // namespace platform::chatcore::testing
