#pragma once
// Text packed as a gzip stream, for tests that serve compressed bodies, and
// gzip streams unpacked, for tests that read them. The including test links
// zlib.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "platform/value/value.h"

namespace corvel::testing {

inline platform::Bytes gzip(const std::string &text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    platform::Bytes out(deflateBound(&z, text.size()) + 64);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What the gzip stream packs; empty when it is broken or unpacks to more
// than `limit` bytes.
inline platform::Bytes gunzip(const platform::Bytes &data, size_t limit) {
    z_stream s{};
    inflateInit2(&s, 31);
    platform::Bytes out(limit);
    s.next_in = const_cast<Bytef *>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&s, Z_FINISH);
    out.resize(r == Z_STREAM_END ? s.total_out : 0);
    inflateEnd(&s);
    return out;
}

}  // namespace corvel::testing
