#pragma once
// The phone camera's side of the pairing code, for tests: from the pixels of
// single frames back to each frame's header, and from the headers of enough
// frames with distinct numbers back to the payload. It holds the encoder's
// tables (despreading, tail-biting Viterbi, GF(2^8) elimination).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::testing {

struct WatermarkFrame {
    int frameNumber = 0;
    std::vector<uint8_t> checkBytes;  // 15
};

// From one value per cell, row-major (cellsWide × cellsHigh); wider or higher
// images repeat the grid and the copies are averaged. Any positive scaling.
std::optional<WatermarkFrame> readWatermarkCells(const std::vector<float> &cells, uint32_t cellsWide,
                                                 uint32_t cellsHigh);
// From a frame's half-float RGBA pixels as the encoder wrote them.
std::optional<WatermarkFrame> readWatermarkHalfPixels(const uint16_t *pixels, uint32_t width, uint32_t height,
                                                      uint32_t rowStrideHalves, uint32_t scale = 2);
// From 8-bit pixels (cairo ARGB32, opaque) of the watermark over a picture
// that is flat in each channel (a test movie's frame).
std::optional<WatermarkFrame> readWatermarkARGB(const uint8_t *data, uint32_t width, uint32_t height,
                                                uint32_t stride, uint32_t scale = 2);
std::optional<WatermarkFrame> readWatermarkPNG(const std::string &path, uint32_t scale = 2);

// The 110 payload bytes once the frames' equations have full rank and the
// block's CRC holds; frames with a number seen before are ignored.
std::optional<std::vector<uint8_t>> recoverWatermarkPayload(const std::vector<WatermarkFrame> &frames);
// The payload as text: trailing zero bytes dropped.
std::string watermarkPayloadText(const std::vector<uint8_t> &payload);

}  // namespace corvel::testing
