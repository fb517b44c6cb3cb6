/*
 * Turns loosely typed notification entries into plain values for the setup screens. Each reader
 * first checks that the user info is a dictionary, then looks up one key and falls back to none,
 * null, zero or an empty failure when the entry is missing or unusable. PINs take a longer path:
 * text or number becomes a clamped 32-bit integer, which is separately formatted for display.
 */
#include "companion/setup/pairing/registry_user_info.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/pairing/tr_constants.h"
#include "platform/value/error.h"

namespace companion {

using namespace platform;

namespace {

// The range is checked before the cast because converting an out-of-range double to an integer is
// undefined. Fractions are cut, so 3.9 gives 3, and NaN gives 0.
int32_t clampToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// Leading blanks, a sign, then digits; saturates instead of overflowing.
int32_t leadingInteger(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps the 64-bit value far from overflow. One above the maximum is let
        // through because -2147483648 is valid; without the sign, the same digits clamp to
        // 2147483647.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) break;
    }
    if (negative) value = -value;
    return clampToInt32(double(value));
}

}  // namespace

std::optional<int32_t> KWPinValueFromObject(const Value *pin) {
    if (!pin) return std::nullopt;
    // Text without leading digits still counts as a PIN of 0, not as none.
    if (const auto *text = pin->asString()) return leadingInteger(*text);
    if (pin->isBool()) return pin->boolValue() ? 1 : 0;
    if (pin->isNumber()) {
        if (auto i = pin->asInt()) return clampToInt32(double(*i));
        return clampToInt32(pin->realValue());
    }
    return std::nullopt;
}

std::optional<int32_t> KWPinFromUserInfo(const Value &userInfo) {
    return KWPinValueFromObject(userInfo.isDictionary() ? userInfo.get(pairing::TRPairedDeviceRegistryPasscodeKey) : nullptr);
}

std::string KWPinDisplayText(int32_t pin, bool *tooLong) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", pin);
    std::string text = digits;
    if (tooLong) *tooLong = text.size() > 6;
    if (text.size() <= 5) {
        std::string padded = "000000";
        // Overwrites the tail of the zeros: 42 has two characters, replaced from position 4,
        // giving "000042".
        padded.replace(padded.size() - text.size(), text.size(), text);
        return padded;
    }
    return text;
}

std::shared_ptr<pairing::TRDevice> KWDeviceFromUserInfo(const Value &userInfo) {
    const Value *device = userInfo.isDictionary() ? userInfo.get(pairing::TRPairedDeviceRegistryDeviceKey) : nullptr;
    if (!device) return nullptr;
    if (const auto *id = device->asString()) {
        if (id->empty()) return nullptr;
        Value entry = Value::dictionary();
        // A bare identifier is wrapped as a snapshot without properties, so both forms are built
        // by the same factory.
        entry.set("id", *id);
        return pairing::TRDevice::createWithDictionary(entry);
    }
    auto parsed = device->isDictionary() ? pairing::TRDevice::createWithDictionary(*device) : nullptr;
    // A snapshot without an identifier is refused, just like an empty identifier text.
    return parsed && !parsed->identifier().empty() ? parsed : nullptr;
}

KWPairingFailure KWPairingFailureFromUserInfo(const Value &userInfo) {
    KWPairingFailure failure;
    const Value *entry = userInfo.isDictionary() ? userInfo.get(pairing::TRPairedDeviceRegistryErrorKey) : nullptr;
    auto error = entry ? Error::fromValue(*entry) : std::nullopt;
    if (!error) return failure;
    // Set apart from the code, so an error whose code is 0 still counts as one.
    failure.hasError = true;
    failure.code = error->code();
    auto it = error->userInfo().find("englishMessage");
    if (it != error->userInfo().end() && it->second.asString()) failure.englishMessage = *it->second.asString();
    return failure;
}

int64_t KWCompatibilityStateFromUserInfo(const Value &userInfo) {
    const Value *state = userInfo.isDictionary() ? userInfo.get(pairing::TRPairedDeviceRegistryCompatibilityStateKey) : nullptr;
    // A stored 0 and an unusable entry look the same to the caller.
    return state ? state->asInt().value_or(0) : 0;
}

}  // namespace companion
