#include "platform/relay/link_codec.h"

#include <zlib.h>

#include "platform/value/plist.h"

namespace platform::relay {

namespace {

std::optional<Bytes> gzip(const Bytes &in) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<Bytes> gunzipBounded(const Bytes &in, size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    Bytes out;
    uint8_t chunk[16384];
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        const size_t produced = sizeof chunk - z.avail_out;
        if (out.size() + produced > limit) {
            status = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (status == Z_OK && produced == 0 && z.avail_in == 0) break;  // truncated
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

bool isGzip(const Bytes &data) { return data.size() >= 2 && data[0] == 0x1f && data[1] == 0x8b; }

}  // namespace

std::optional<Bytes> encodeLinkMessage(const Value &message) {
    auto encoded = plist::serialize(message, plist::Format::Binary);
    if (!encoded) return std::nullopt;
    return gzip(*encoded);
}

std::optional<Value> decodeLinkMessage(const Bytes &data, size_t limit) {
    if (data.size() > limit) return std::nullopt;
    std::optional<Bytes> plain;
    if (isGzip(data)) {
        plain = gunzipBounded(data, limit);
        if (!plain) return std::nullopt;
    }
    auto value = plist::parse(plain ? *plain : data);
    if (!value || !value->isDictionary()) return std::nullopt;
    return value;
}

}  // namespace platform::relay
