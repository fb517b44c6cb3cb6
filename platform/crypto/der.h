#pragma once
// DER primitives, namespace platform::crypto::der: one-byte tags and
// definite lengths. Encoding runs backwards: an element is written from its
// end towards its start into a buffer of exactly the computed size, so a
// container's header goes in front of contents already written. Decoding
// never reads at or past the given end.

#include <cstddef>
#include <cstdint>

#include "platform/crypto/random.h"

namespace platform::crypto::der {

// Length fields up to 4 bytes after the first (lengths below 4 GiB).
inline constexpr size_t kMaxLengthBytes = 4;

// Bytes of the length field for a content of that length.
size_t lengthOfLength(size_t length);
// Bytes of a whole element (tag, length, content).
size_t sizeOfElement(size_t contentLength);

// Writes the tag and length just before *end and moves *end back over them;
// false (nothing written) when they would not fit after begin.
bool encodeTagAndLength(uint8_t tag, size_t length, const uint8_t *begin, uint8_t **end);
// Writes the bytes just before *end, moving it back.
bool encodeBody(ByteView body, const uint8_t *begin, uint8_t **end);
// A whole element: the body, then its tag and length in front.
bool encodeElement(uint8_t tag, ByteView body, const uint8_t *begin, uint8_t **end);

// Each advances *p past what it read; false, leaving *p, when the bytes do
// not decode before end. A high tag number form (low five bits all set) is
// refused, as is an indefinite length or one that runs past end.
bool decodeTag(const uint8_t **p, const uint8_t *end, uint8_t *tag);
bool decodeLength(const uint8_t **p, const uint8_t *end, size_t *length);
bool decodeTagAndLength(const uint8_t **p, const uint8_t *end, uint8_t *tag, size_t *length);
// An element that must carry tag: its content, and *p moved past it.
bool decodeExpected(const uint8_t **p, const uint8_t *end, uint8_t tag, ByteView *content);
// The whole size of the element at p (tag to end of content); 0 when it
// does not decode before end.
size_t elementSize(const uint8_t *p, const uint8_t *end);

}  // namespace platform::crypto::der
