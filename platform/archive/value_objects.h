#pragma once
// Property-list values as runtime objects and back, so values travel in
// keyed archives: strings as QFString, numbers and booleans as QFNumber,
// data as QFData, dates as QFDate, UUIDs as QFUUID, arrays as QFArray and
// dictionaries as QFDictionary.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::archive {

// Null for a null or file-descriptor value, or a collection holding one.
runtime::Id objectFromValue(const Value &value);
// Empty for an object of any other class, nested deeper than kMaxDepth, or
// sharing containers so that written out in full it would take more than
// kMaxSharedExpansion values beyond writing each once.
std::optional<Value> valueFromObject(const runtime::Id &object);
inline constexpr uint64_t kMaxSharedExpansion = uint64_t{1} << 20;

// The classes above: what a reader allows for a plain value.
const std::vector<runtime::Class *> &propertyListClasses();

// A value's keyed archive, and a value read back from one with only the
// property-list classes allowed.
std::optional<Bytes> archiveValue(const Value &value, Error *error = nullptr);
std::optional<Value> unarchiveValue(std::span<const uint8_t> data, Error *error = nullptr);

}  // namespace platform::archive
