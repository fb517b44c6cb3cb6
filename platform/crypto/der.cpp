/*
 * Writes and reads DER elements through a moving pointer, keeping no state between calls. The
 * encoders fill a buffer from its end: the body goes in first, then the length, then the tag in
 * front. The decoders build on one another, tag before length, and move the caller's pointer only
 * once everything they need has decoded.
 */
#include "platform/crypto/der.h"

#include <cstring>

namespace platform::crypto::der {

// A length of 127 still fits the single-byte form; 300 needs two bytes (01 2C) after the lead byte
// 82, so the result is 3.
size_t lengthOfLength(size_t length) {
    if (length < 0x80) return 1;
    size_t n = 0;
    for (size_t v = length; v; v >>= 8) ++n;
    return 1 + n;
}

size_t sizeOfElement(size_t contentLength) { return 1 + lengthOfLength(contentLength) + contentLength; }

bool encodeTagAndLength(uint8_t tag, size_t length, const uint8_t *begin, uint8_t **end) {
    if (!end || !*end || (tag & 0x1F) == 0x1F) return false;
    const size_t lol = lengthOfLength(length);
    if (lol - 1 > kMaxLengthBytes) return false;
    if (static_cast<size_t>(*end - begin) < 1 + lol) return false;
    uint8_t *p = *end;
    if (lol == 1) {
        *--p = static_cast<uint8_t>(length);
    } else {
        // Storing the lowest byte first while moving backwards leaves the length big-endian: for
        // 300, 2C is stored, then 01 before it, then 82.
        for (size_t v = length; v; v >>= 8) *--p = static_cast<uint8_t>(v);
        *--p = static_cast<uint8_t>(0x80 | (lol - 1));
    }
    *--p = tag;
    *end = p;
    return true;
}

bool encodeBody(ByteView body, const uint8_t *begin, uint8_t **end) {
    if (!end || !*end || static_cast<size_t>(*end - begin) < body.size()) return false;
    *end -= body.size();
    if (!body.empty()) std::memmove(*end, body.data(), body.size());
    return true;
}

bool encodeElement(uint8_t tag, ByteView body, const uint8_t *begin, uint8_t **end) {
    // A null end gives a null p, which encodeBody refuses, so the store through end is reached
    // only when end is not null.
    uint8_t *p = end ? *end : nullptr;
    if (!encodeBody(body, begin, &p) || !encodeTagAndLength(tag, body.size(), begin, &p)) return false;
    *end = p;
    return true;
}

bool decodeTag(const uint8_t **p, const uint8_t *end, uint8_t *tag) {
    if (!p || !*p || *p >= end) return false;
    if ((**p & 0x1F) == 0x1F) return false;
    if (tag) *tag = **p;
    ++*p;
    return true;
}

bool decodeLength(const uint8_t **p, const uint8_t *end, size_t *length) {
    if (!p || !*p || *p >= end) return false;
    const uint8_t *q = *p;
    size_t len = *q++;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        // A count of 0 (first byte 80) is the indefinite form.
        if (n == 0 || n > kMaxLengthBytes || static_cast<size_t>(end - q) < n) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | *q++;
    }
    // Comparing with the bytes left avoids forming q + len, which could overflow.
    if (static_cast<size_t>(end - q) < len) return false;
    if (length) *length = len;
    *p = q;
    return true;
}

bool decodeTagAndLength(const uint8_t **p, const uint8_t *end, uint8_t *tag, size_t *length) {
    const uint8_t *q = p ? *p : nullptr;
    uint8_t t = 0;
    size_t len = 0;
    if (!decodeTag(&q, end, &t) || !decodeLength(&q, end, &len)) return false;
    if (tag) *tag = t;
    if (length) *length = len;
    *p = q;
    return true;
}

bool decodeExpected(const uint8_t **p, const uint8_t *end, uint8_t tag, ByteView *content) {
    const uint8_t *q = p ? *p : nullptr;
    uint8_t t = 0;
    size_t len = 0;
    if (!decodeTagAndLength(&q, end, &t, &len) || t != tag) return false;
    if (content) *content = ByteView(q, len);
    *p = q + len;
    return true;
}

size_t elementSize(const uint8_t *p, const uint8_t *end) {
    const uint8_t *q = p;
    size_t len = 0;
    if (!decodeTagAndLength(&q, end, nullptr, &len)) return 0;
    return static_cast<size_t>(q - p) + len;
}

}  // namespace platform::crypto::der
