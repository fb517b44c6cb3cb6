#pragma once
// Digests of message parts: equal data, equal digest.

#include <optional>

#include "platform/value/value.h"

namespace platform::mediaremote {

Bytes TMRCreateDigestForData(const Bytes &data);
// Two missing digests are equal too; a missing one equals no present one.
bool TMRDigestEqual(const std::optional<Bytes> &a, const std::optional<Bytes> &b);

}  // namespace platform::mediaremote
