/*
 * Builds small movies for tests without any media file at hand. A frame is a flat colour painted
 * with cairo and encoded as a PNG in memory; the movie strings such frames together on a
 * 600-per-second time scale, and the writer encodes it and saves it to a path.
 */
#include "tests/support/test_movies.h"

#include <cairo.h>

#include <cmath>
#include <fstream>

namespace corvel::testing {

namespace {
cairo_status_t appendPng(void *closure, const unsigned char *data, unsigned int length) {
    // Cairo hands the PNG over in pieces, so each piece goes after those already there.
    auto *out = static_cast<platform::Bytes *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

platform::Bytes flatPNG(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height));
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    platform::Bytes png;
    cairo_surface_write_to_png_stream(s, appendPng, &png);
    cairo_surface_destroy(s);
    return png;
}

platform::medialib::MovieFile testMovie(double seconds, uint32_t fps, uint32_t width, uint32_t height, uint8_t base) {
    platform::medialib::MovieFile m;
    m.timescale = 600;
    m.duration = uint64_t(std::llround(seconds * 600));
    const uint32_t frames = std::max<uint32_t>(1, uint32_t(std::llround(seconds * fps)));
    for (uint32_t i = 0; i < frames; ++i) {
        uint8_t grey = uint8_t((base + i) % 64 + 96);
        // The time is in 600ths of a second, rounded down: at 30 fps frame 2 gets 40, at 7 fps
        // frame 1 gets 85.
        m.frames.push_back({uint64_t(i) * 600 / fps, flatPNG(width, height, grey, grey, grey)});
    }
    return m;
}

bool writeTestMovie(const std::string &path, const platform::medialib::MovieFile &movie) {
    auto bytes = platform::medialib::MovieFileEncode(movie);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace corvel::testing
