/*
 * Turns a whole word into a number or into nullopt. The integer parsers settle the sign first,
 * then whole() converts and insists that the text is used up, and within() applies the caller's
 * range. The forms without a range pass the limits of the type to the forms with one. Reals follow
 * the same steps inside parseReal, with a check for finite values added.
 */
#include "platform/base/parse_number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace platform {

namespace {

// The word without the one plus sign it may start with; a sign after the
// plus ("+-1", "++1") is refused here, since from_chars would take a minus.
std::optional<std::string_view> unsignedDigits(std::string_view word) {
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty() || word[0] == '+' || word[0] == '-') return std::nullopt;
    return word;
}

// from_chars stops at the first character it can't use and reports success for what came before,
// so the end pointer has to be compared too: "12x" would otherwise be 12. Empty text and a number
// too large for T come back as an error in ec.
template <typename T>
std::optional<T> whole(std::string_view text, int base) {
    T value{};
    const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
    return value;
}

// Both ends belong to the range; an empty value passes through as a refusal.
template <typename T>
std::optional<T> within(std::optional<T> value, T min, T max) {
    if (!value || *value < min || *value > max) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int64_t> parseInteger(std::string_view word) {
    return parseInteger(word, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

std::optional<int64_t> parseInteger(std::string_view word, int64_t min, int64_t max) {
    // A word with a minus goes to from_chars as it is, since unsignedDigits would refuse it.
    // Converting sign and digits together lets the lowest int64_t be read, whose digits alone
    // would not fit.
    if (!word.empty() && word[0] == '-') return within(whole<int64_t>(word, 10), min, max);
    const auto digits = unsignedDigits(word);
    if (!digits) return std::nullopt;
    return within(whole<int64_t>(*digits, 10), min, max);
}

std::optional<uint64_t> parseUnsigned(std::string_view word) {
    return parseUnsigned(word, 0, std::numeric_limits<uint64_t>::max());
}

std::optional<uint64_t> parseUnsigned(std::string_view word, uint64_t min, uint64_t max) {
    const auto digits = unsignedDigits(word);
    if (!digits) return std::nullopt;
    return within(whole<uint64_t>(*digits, 10), min, max);
}

std::optional<uint64_t> parseUnsignedPrefixed(std::string_view word) {
    return parseUnsignedPrefixed(word, 0, std::numeric_limits<uint64_t>::max());
}

std::optional<uint64_t> parseUnsignedPrefixed(std::string_view word, uint64_t min, uint64_t max) {
    auto digits = unsignedDigits(word);
    if (!digits) return std::nullopt;
    int base = 10;
    // The size test keeps a lone "0" decimal. "0x1F" is 31, "010" is 8, and "08" is refused
    // because 8 is no octal digit.
    if (digits->size() > 1 && (*digits)[0] == '0' && ((*digits)[1] == 'x' || (*digits)[1] == 'X')) {
        base = 16;
        digits->remove_prefix(2);
        // "0x" with no digit, or "0x-1", is no number.
        if (digits->empty() || (*digits)[0] == '+' || (*digits)[0] == '-') return std::nullopt;
    } else if (digits->size() > 1 && (*digits)[0] == '0') {
        base = 8;
        digits->remove_prefix(1);
        if ((*digits)[0] == '+' || (*digits)[0] == '-') return std::nullopt;
    }
    return within(whole<uint64_t>(*digits, base), min, max);
}

std::optional<double> parseReal(std::string_view word) {
    // The lower end is -max(), since min() of a double is its smallest positive normal value.
    return parseReal(word, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

std::optional<double> parseReal(std::string_view word, double min, double max) {
    // The plus is taken off here and not by unsignedDigits, which would also refuse "-1.5".
    if (!word.empty() && word[0] == '+') {
        word.remove_prefix(1);
        if (word.empty() || word[0] == '+' || word[0] == '-') return std::nullopt;
    }
    if (word.empty()) return std::nullopt;
    double value = 0;
    // from_chars reads the C locale's decimals whatever the process's locale,
    // and reports out_of_range for a number past a double either way.
    const auto [at, ec] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
    // from_chars accepts "inf" and "nan" as numbers, so isfinite has to turn them away.
    if (ec != std::errc() || at != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace platform
