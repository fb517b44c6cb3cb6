// Any bytes, as a bundle's "mov" resource, must be read or refused cleanly;
// what is read writes back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/medialib/player/movie_file.h"

using namespace platform::medialib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto movie = MovieFileDecode(data, size);
    if (!movie) return 0;
    if (movie->frames.empty() || movie->frames.front().time != 0) abort();
    auto again = MovieFileEncode(*movie);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) abort();
    (void)movie->frameAt(movie->durationSeconds() / 2);
    return 0;
}
