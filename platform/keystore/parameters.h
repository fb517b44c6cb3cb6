#pragma once
// The key store's two byte formats for named and listed parameters.
//
// Parameter dictionary (DER): a SET of entries in key order, each a SEQUENCE
// of the key (UTF8String, at most 126 bytes) and its value: BOOLEAN (one
// byte, 0x01 true), INTEGER (64-bit, fewest bytes that keep the sign),
// OCTET STRING, UTF8String or a nested dictionary. Key order is the order of
// the key bytes compared unsigned, a prefix first.
//
// Packed buffer: a 32-bit little-endian item count, then per item a 32-bit
// little-endian length and the bytes, zero-padded to a multiple of 4.

#include <optional>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/value/value.h"

namespace platform::keystore {

using crypto::ByteView;

// Bool, Int, UInt (up to INT64_MAX), Data, String and Dictionary values;
// empty for any other value, a key over 126 bytes or nesting past 8 levels.
std::optional<Bytes> encodeParameters(const Value::Dictionary &entries);
// Bool, Int, Data, String and Dictionary values; empty when the bytes are
// not such a dictionary, a later duplicate key included.
std::optional<Value::Dictionary> decodeParameters(ByteView der);

// An absent item (nullopt) is left out; an empty one is an item of length 0.
Bytes packBuffer(const std::vector<std::optional<ByteView>> &items);
// Empty when the lengths run past the end, or more than maxItems are named.
std::optional<std::vector<Bytes>> unpackBuffer(ByteView buffer, size_t maxItems = 16);

}  // namespace platform::keystore
