// Artwork files are outside input: any bytes as a TGA and as a PNG, decoded
// or refused, never read past the buffer or allocated beyond the bound.

#include <cstddef>
#include <cstdint>

#include "system/wipe/restoreenv/stavel_display.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sys::StavelImage image;
    (void)sys::stavel_decode_tga(data, size, &image, 512, 512);
    (void)sys::stavel_decode_png(data, size, &image, 512, 512);
    return 0;
}
