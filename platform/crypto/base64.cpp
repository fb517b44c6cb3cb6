/*
 * Turns bytes into Base64 text and back for the standard and URL-safe alphabets. One encoder and
 * one decoder do the work, and the public functions only choose the alphabet and the padding rule.
 * Decoding is strict, so a malformed text gives no result rather than a partial one.
 */
#include "platform/crypto/base64.h"

#include <array>

namespace platform::crypto {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView bytes, const char *alphabet, bool pad) {
    std::string out;
    // Four symbols for each started group of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    const size_t rest = bytes.size() - i;
    // One left-over byte makes two symbols and two make three; the missing low bits are zero,
    // which decode checks.
    if (rest) {
        uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text, const char *alphabet, bool paddingRequired) {
    std::array<int8_t, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t symbols = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding) return std::nullopt;  // data after padding
        const int8_t v = table[static_cast<uint8_t>(c)];
        if (v < 0) return std::nullopt;
        ++symbols;
        // Old bits shift out at the top of acc; only the lowest `bits` bits are still pending.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    // A single left-over symbol carries 6 bits, too few for a byte.
    if (symbols % 4 == 1 || padding > 2) return std::nullopt;
    if (paddingRequired && (symbols + padding) % 4 != 0) return std::nullopt;
    // Optional padding must still be complete when present: "QQ" and "QQ==" pass, "QQ=" does not.
    if (padding && (symbols + padding) % 4 != 0) return std::nullopt;
    // "QQ" decodes to 0x41 with four zero bits left; "QR" would leave 0001 and is refused, so two
    // spellings cannot give the same bytes.
    if (bits && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray low bits
    return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, kStandard, true); }
std::optional<Bytes> base64Decode(std::string_view text) { return decode(text, kStandard, true); }
std::string base64URLEncode(ByteView bytes) { return encode(bytes, kURL, false); }
std::optional<Bytes> base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace platform::crypto
