#pragma once
// Numbers as a person types them on a command line or to a control tool:
// the whole word is the number, or it is refused. Nothing around it (no
// spaces, no unit, no second word), nothing past the range asked for, a
// minus sign never read as a huge unsigned one; one leading plus sign is
// taken, as the C library takes it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace platform {

// Decimal, in [min, max].
std::optional<int64_t> parseInteger(std::string_view word);
std::optional<int64_t> parseInteger(std::string_view word, int64_t min, int64_t max);

// Decimal, in [min, max]; a minus sign is refused, even before 0.
std::optional<uint64_t> parseUnsigned(std::string_view word);
std::optional<uint64_t> parseUnsigned(std::string_view word, uint64_t min, uint64_t max);

// As parseUnsigned, with C's prefixes for the tools that take them: "0x"
// hexadecimal, a leading 0 octal, else decimal.
std::optional<uint64_t> parseUnsignedPrefixed(std::string_view word);
std::optional<uint64_t> parseUnsignedPrefixed(std::string_view word, uint64_t min, uint64_t max);

// A finite decimal real (an exponent allowed), in [min, max]. NaN and the
// infinities are refused, and so is a number too large or too small for a
// double to hold: it would not be the one typed.
std::optional<double> parseReal(std::string_view word);
std::optional<double> parseReal(std::string_view word, double min, double max);

}  // namespace platform
