/*
 * Reads and writes the movie container, refusing a file whole at its first broken rule.
 * MovieFileRead loads the bytes, MovieFileDecode walks them with a bounds-checked reader, and
 * MovieFileEncode writes the same fields in the same order. frameAt depends on the rising frame
 * times that decoding enforces.
 */
#include "platform/medialib/player/movie_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace platform::medialib {
namespace {

struct Reader {
    const uint8_t *p;
    size_t left;
    // Takes all n bytes or none: on failure the cursor stays where it was.
    bool take(void *out, size_t n) {
        if (n > left) return false;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    template <class T>
    bool le(T *out) {
        uint8_t b[sizeof(T)];
        if (!take(b, sizeof(T))) return false;
        T v = 0;
        // Goes from the last byte to the first, so the result does not depend on the machine's
        // byte order: 58 02 00 00 in hex becomes 0x258, which is 600.
        for (size_t i = sizeof(T); i-- > 0;) v = T(v << 8) | b[i];
        *out = v;
        return true;
    }
};

template <class T>
void put(Bytes &out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

std::nullopt_t refuse(std::string *reason, const char *why) {
    if (reason) *reason = why;
    return std::nullopt;
}

}  // namespace

const MovieFrame *MovieFile::frameAt(double seconds) const {
    const MovieFrame *shown = nullptr;
    for (const auto &f : frames) {
        // Times rise, so the first later frame ends the search. With timescale 600 and frames at 0
        // and 300, 0.4 seconds shows the first and 0.5 the second.
        if (double(f.time) / timescale > seconds + 1e-9) break;
        shown = &f;
    }
    return shown;
}

std::optional<MovieFile> MovieFileDecode(const uint8_t *data, size_t size, std::string *reason) {
    Reader r{data, data ? size : 0};
    char magic[4];
    uint16_t version = 0, zero = 0;
    uint32_t count = 0;
    MovieFile m;
    if (!r.take(magic, 4) || std::memcmp(magic, "CVMV", 4) != 0) return refuse(reason, "not a movie");
    if (!r.le(&version) || !r.le(&zero) || version != 1 || zero != 0) return refuse(reason, "unknown version");
    if (!r.le(&m.timescale) || !r.le(&m.duration) || !r.le(&count)) return refuse(reason, "short header");
    if (m.timescale == 0 || m.timescale > kMovieMaxTimescale) return refuse(reason, "bad timescale");
    // At most 86400 seconds; the product is taken in 64 bits because it can pass the 32-bit range.
    if (m.duration == 0 || m.duration > uint64_t(m.timescale) * 86400) return refuse(reason, "bad duration");
    if (count == 0 || count > kMovieMaxFrames) return refuse(reason, "bad frame count");
    // Each frame takes at least 12 bytes: a count beyond that is a lie.
    if (uint64_t(count) * 12 > r.left) return refuse(reason, "frames past the end");
    // Comes after the count was held against the bytes left, so a short file cannot ask for a
    // large allocation.
    m.frames.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        MovieFrame f;
        uint32_t length = 0;
        if (!r.le(&f.time) || !r.le(&length)) return refuse(reason, "short frame");
        if (length == 0 || length > r.left) return refuse(reason, "frame past the end");
        // The first frame is told apart because back() on an empty vector is undefined.
        if (i == 0 ? f.time != 0 : f.time <= m.frames.back().time) return refuse(reason, "frame times out of order");
        if (f.time >= m.duration) return refuse(reason, "frame after the end");
        f.png.assign(r.p, r.p + length);
        r.p += length;
        r.left -= length;
        m.frames.push_back(std::move(f));
    }
    if (r.left) return refuse(reason, "trailing bytes");
    return m;
}

std::optional<MovieFile> MovieFileRead(const std::string &path, std::string *reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(reason, "cannot open");
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return MovieFileDecode(bytes.data(), bytes.size(), reason);
}

// Checks nothing itself: the movie must already keep the decoder's rules, such as at least one
// frame, to be readable again.
Bytes MovieFileEncode(const MovieFile &m) {
    Bytes out = {'C', 'V', 'M', 'V'};
    put<uint16_t>(out, 1);
    put<uint16_t>(out, 0);
    put<uint32_t>(out, m.timescale);
    put<uint64_t>(out, m.duration);
    put<uint32_t>(out, uint32_t(m.frames.size()));
    for (const auto &f : m.frames) {
        put<uint64_t>(out, f.time);
        put<uint32_t>(out, uint32_t(f.png.size()));
        out.insert(out.end(), f.png.begin(), f.png.end());
    }
    return out;
}

}  // namespace platform::medialib
