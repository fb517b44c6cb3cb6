#pragma once
// The restore environment's progress display: it takes the internal
// display's framebuffer, paints the background and the boot logo, draws a
// ring of 100 ticks around the edge for the progress, blinks the next tick
// once a threshold is reached, and shows whole images. Images are TGA
// (run-length true colour) or PNG files.

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framebuffer/framebuffer.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace sys {

struct StavelImage {
    size_t width = 0;
    size_t height = 0;
    std::vector<uint32_t> pixels;  // width × height words, 0xAARRGGBB as blending reads them
};

inline constexpr size_t kStavelProgressSegments = 100;
// Images larger than this are refused before anything is allocated.
inline constexpr size_t kStavelMaxImageDimension = 8192;

void stavel_display_set_progress(int percent);
void stavel_display_set_granular_progress(double value);
void stavel_display_set_granular_progress_forced(double value);
int stavel_display_get_progress();
int stavel_display_get_num_progress_segments();
void stavel_display_set_minimum_progress_blink(double value);
void stavel_display_set_showprogress(bool show);
void stavel_display_set_background_color(uint8_t red, uint8_t green, uint8_t blue);
void stavel_display_show_image(const char *path);
void stavel_display_show_image_with_alpha(const char *path, int blend);
bool stavel_display_set_aux_image_path(const char *path, platform::Error *error);

// The loaders refuse an image wider than maxWidth or taller than maxHeight.
bool stavel_load_tga(const char *path, size_t *width, size_t *height, std::vector<uint32_t> *pixels,
                     size_t maxWidth = kStavelMaxImageDimension, size_t maxHeight = kStavelMaxImageDimension);
bool stavel_load_png(const char *path, size_t *width, size_t *height, std::vector<uint32_t> *pixels,
                     size_t maxWidth = kStavelMaxImageDimension, size_t maxHeight = kStavelMaxImageDimension);
// The same over bytes in memory (the fuzzers).
bool stavel_decode_tga(const uint8_t *bytes, size_t length, StavelImage *image, size_t maxWidth, size_t maxHeight);
bool stavel_decode_png(const uint8_t *bytes, size_t length, StavelImage *image, size_t maxWidth, size_t maxHeight);

bool display_blit_raw_image_limit(platform::framebuffer::Surface &surface, const StavelImage &image, int x, int y);

// Blending over the background colour (0xAARRGGBB words, result opaque).
uint32_t stavel_blend_own_colour(uint32_t pixel, uint32_t background);
uint32_t stavel_blend_lit_colour(uint32_t pixel, uint32_t lit, uint32_t background);
// The image turned by 0, 90, 180 or 270 degrees; false for another angle.
bool stavel_rotate_image(const StavelImage &in, int degrees, StavelImage *out);

// Rotation from the facts' orientation (radians) and NVRAM's "display-rotation".
int stavel_display_rotation_from(double orientationRadians, const platform::Value &nvramRotation);
// An NVRAM integer: 0 with the value; 2 when missing; 3 for another type or -1.
int stavel_nvram_value_as_int(const platform::Value &value, int *out);

// An external display's modes as its set-up chooses them: the timing equal
// to the preferred width, height and rate at once, else the one of the
// highest score (the first of a tie); then the first 8-bit colour mode of
// pixel encoding 0 and EOTF 0 whose dynamic range is 1 for a CEA format
// above 1, else 0 (colorID -1 when none is). Nothing, with error
// 0xE0000001, without a timing.
struct StavelDisplayModes {
    int64_t timingID = 0, colorID = -1;
    int width = 0, height = 0, rate = 0, score = 0;
    uint32_t ceaID = 0;
};
std::optional<StavelDisplayModes> stavel_choose_display_modes(const platform::Value &colorModes,
                                                              const platform::Value &timingModes,
                                                              const std::optional<std::array<int, 3>> &preferred,
                                                              uint32_t *error);

// The ring's tick of index i: its centre and the 2R × 2R cell of coverage
// counts (0 to 64 each), for a display of width W and height H.
struct StavelTickCell {
    double centreX = 0, centreY = 0;
    int size = 0;                 // 2R
    std::vector<uint8_t> coverage;  // size × size
};
StavelTickCell stavel_ring_tick(int index, int rotationDegrees, int tickSize, size_t width, size_t height);
// How many ticks are lit for a progress value (blinking adds the phase).
int stavel_ring_lit_count(double progress, bool blinking, double phase);

// Whether a display was found and the number of frames drawn (tests).
bool stavel_display_usable();
// Leaves the display and forgets its state (tests).
void stavel_display_reset_for_testing();

}  // namespace sys
