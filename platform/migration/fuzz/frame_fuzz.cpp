// The runner's reply reader over arbitrary bytes, fed in two pieces.
#include <cstddef>
#include <cstdint>

#include "platform/migration/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::migration::FrameReader reader;
    const size_t half = size / 2;
    reader.append(data, half);
    platform::Value frame;
    while (reader.next(&frame) == platform::migration::FrameReader::Status::Frame) {
    }
    reader.append(data + half, size - half);
    while (reader.next(&frame) == platform::migration::FrameReader::Status::Frame) {
    }
    return 0;
}
