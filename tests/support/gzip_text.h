#pragma once
// Text packed as a gzip stream and gzip streams unpacked, for tests that
// serve or read compressed bodies. The including test links zlib.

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

// The bytes a whole gzip stream holds; empty when it is not one.
inline platform::Bytes gunzip(const platform::Bytes &data) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    platform::Bytes out;
    int r = Z_OK;
    while (r == Z_OK) {
        const size_t have = out.size();
        out.resize(have + (1 << 16));
        z.next_out = out.data() + have;
        z.avail_out = static_cast<uInt>(out.size() - have);
        r = inflate(&z, Z_NO_FLUSH);
    }
    out.resize(r == Z_STREAM_END ? z.total_out : 0);
    inflateEnd(&z);
    return out;
}

}  // namespace corvel::testing
