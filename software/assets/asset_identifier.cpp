#include "software/assets/asset_identifier.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/base/numeric.h"
#include "platform/crypto/digest.h"
#include "platform/log/log.h"

namespace software {
namespace {

using platform::Value;

Digest sha1(std::span<const uint8_t> bytes) {
    const auto d = platform::crypto::sha1(bytes);
    Digest out{};
    std::copy_n(d.begin(), out.size(), out.begin());
    return out;
}

Digest xorInto(Digest a, const Digest &b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

// UTF-16 code units of a UTF-8 string (4-byte sequences count two).
uint64_t utf16Length(const std::string &s) {
    uint64_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
        if ((c & 0xF8) == 0xF0) ++n;
    }
    return n;
}

std::optional<Digest> hashString(const std::string &s) {
    if (utf16Length(s) >= 0x7FFFFFFFull) {
        platform::log::syslog(platform::log::kPriorityError,
                              "Received a request to hash a value that is too large, possible malicious behavior - "
                              "aborting");
        return std::nullopt;
    }
    // The whole UTF-8 form and a terminating zero ("abc" hashes 61 62 63 00).
    std::vector<uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    return sha1(bytes);
}

int64_t truncated(const Value &v) {
    if (auto i = v.asInt()) return *i;
    if (auto u = v.asUInt()) return static_cast<int64_t>(*u);
    return platform::truncatedInt64(v.realValue());
}

std::optional<Digest> hash(const Value &v) {
    switch (v.type()) {
        case Value::Type::Bool: {
            const uint8_t b = v.boolValue() ? 1 : 0;
            return sha1(std::span<const uint8_t>(&b, 1));
        }
        case Value::Type::String: return hashString(*v.asString());
        case Value::Type::Date: {
            const double t = v.asDate()->secondsSinceReference;
            uint8_t b[8];
            std::memcpy(b, &t, 8);  // little-endian hosts only
            return sha1(b);
        }
        case Value::Type::Data: return sha1(*v.asData());
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Real: {
            const int64_t n = truncated(v);
            if (static_cast<uint64_t>(n) + 1 < 14) {
                const int32_t small = static_cast<int32_t>(n);
                uint8_t b[4];
                std::memcpy(b, &small, 4);
                return sha1(b);
            }
            uint8_t b[8];
            std::memcpy(b, &n, 8);
            return sha1(b);
        }
        case Value::Type::Array: {
            const auto &a = *v.asArray();
            if (a.empty()) return std::nullopt;
            std::vector<Digest> parts;
            parts.reserve(a.size());
            for (const auto &e : a) {
                auto h = hash(e);
                if (!h) return std::nullopt;
                parts.push_back(*h);
            }
            // Two elements of one digest would cancel out of the XOR: refuse
            // them, equal or not.
            std::vector<Digest> sorted = parts;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
                platform::log::syslog(platform::log::kPriorityError, "Failing to hash due to duplicate array entries");
                return std::nullopt;
            }
            Digest d = *hashString("array");
            for (const auto &p : parts) d = xorInto(d, p);
            return d;
        }
        case Value::Type::Dictionary: {
            const auto &dict = *v.asDictionary();
            if (dict.empty()) return std::nullopt;
            Digest d = *hashString("dictionary");
            for (const auto &[key, value] : dict) {
                auto hk = hashString(key);
                auto hv = hash(value);
                if (!hk || !hv) return std::nullopt;
                uint8_t pair[40];
                std::copy(hk->begin(), hk->end(), pair);
                std::copy(hv->begin(), hv->end(), pair + 20);
                d = xorInto(d, sha1(pair));
            }
            return d;
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<Digest> _FetchAssetHashValue(const platform::Value *value) {
    if (!value) return std::nullopt;
    return hash(*value);
}

std::string _FetchAssetCopyHexDigest(const Digest &digest) { return platform::crypto::hex(digest); }

bool _FetchAssetIsIdentifyingKey(std::string_view key) {
    return key.empty() || key.front() != '_' || key == "_ContentVersion" || key == "_CompatibilityVersion" ||
           key == "_MasteredVersion";
}

platform::Value _FetchAssetIdentifyingAttributes(const platform::Value &attributes) {
    Value d = Value::dictionary();
    if (const auto *dict = attributes.asDictionary())
        for (const auto &[k, v] : *dict)
            if (_FetchAssetIsIdentifyingKey(k)) d.set(k, v);
    return d;
}

std::optional<std::string> _FetchAssetCreateIdentifier(std::string_view assetType, const platform::Value &attributes) {
    const Value type{std::string(assetType)};
    auto a = _FetchAssetHashValue(&type);
    if (!a) return std::nullopt;
    const Value identifying = _FetchAssetIdentifyingAttributes(attributes);
    auto b = _FetchAssetHashValue(&identifying);
    if (!b) return std::nullopt;
    return _FetchAssetCopyHexDigest(xorInto(*a, *b));
}

}  // namespace software
