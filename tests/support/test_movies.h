#pragma once
// Movies for tests, in the platform's "mov" format: flat-coloured PNG
// frames (each frame its own grey, or one colour), written where a bundle's
// resources are looked up.

#include <cstdint>
#include <string>

#include "platform/medialib/player/movie_file.h"

namespace corvel::testing {

// A PNG of one colour.
platform::Bytes flatPNG(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);
// seconds long, fps frames a second; frame i is grey (base + i) % 64 + 96, so
// no channel comes near 0 or 255.
platform::medialib::MovieFile testMovie(double seconds, uint32_t fps, uint32_t width = 312, uint32_t height = 390,
                                        uint8_t base = 0);
bool writeTestMovie(const std::string &path, const platform::medialib::MovieFile &movie);

}  // namespace corvel::testing
