#include "platform/telephony/formatted_number.h"

#include <phonenumbers/asyoutypeformatter.h>
#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/utf8.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace platform::telephony {

namespace {

using i18n::phonenumbers::AsYouTypeFormatter;
using i18n::phonenumbers::PhoneNumberUtil;

constexpr auto kCountryKeptFor = std::chrono::milliseconds(1);

// The library's own logger would print its complaints about input.
PhoneNumberUtil &phoneNumberUtil() {
    static PhoneNumberUtil *util = [] {
        PhoneNumberUtil *instance = PhoneNumberUtil::GetInstance();
        instance->SetLogger(new i18n::phonenumbers::NullLogger());
        return instance;
    }();
    return *util;
}

// Strict UTF-8 to code points; false on any malformed sequence or a
// character that cannot be in a number's text.
bool decodeUTF8(const std::string &text, std::u32string &out) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < n; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        // Controls and noncharacters are no part of a number (and the
        // formatter complains of them on its own output).
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
            return false;
        out.push_back(c);
        i += n;
    }
    return true;
}

// The formatter counts bytes as characters when a digit of another script
// follows an international prefix, and aborts; each such digit is fed as
// its ASCII one, by the library's own reckoning of what a digit is.
bool asciiForOtherDigits(std::u32string &characters) {
    bool changed = false;
    for (char32_t &c : characters) {
        if (c < 0x80) continue;
        std::string one;
        appendUTF8(one, c);
        phoneNumberUtil().NormalizeDigitsOnly(&one);
        if (one.size() == 1 && one[0] >= '0' && one[0] <= '9') {
            c = static_cast<char32_t>(one[0]);
            changed = true;
        }
    }
    return changed;
}

std::string asciiDigits(const std::string &text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits.push_back(c);
    return digits;
}

std::optional<std::string> countryIn(const Value &v) {
    const std::string *s = v.asString();
    return s ? normalizedCountryCode(*s) : std::nullopt;
}

std::optional<std::string> setting(const char *key) { return countryIn(prefs::copyValue(kTelephonyCountryDomain, key)); }

}  // namespace

std::optional<std::string> normalizedCountryCode(const std::string &code) {
    if (code.size() != 2) return std::nullopt;
    std::string out;
    for (char c : code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::string TUFormattedPhoneNumber(const std::string &number, const std::string &countryCode) {
    if (number.empty() || number.size() > kMaxFormattedNumberLength) return number;
    std::u32string characters;
    if (!decodeUTF8(number, characters)) return number;
    const bool otherDigits = asciiForOtherDigits(characters);
    std::string fedText;
    for (char32_t c : characters) appendUTF8(fedText, c);
    std::string region = "ZZ";
    if (auto code = normalizedCountryCode(countryCode)) {
        region = *code;
        for (char &c : region) c = static_cast<char>(c - 'a' + 'A');
    }
    // Making a formatter compiles its patterns: one per country is kept.
    // A number that goes on from the one it formatted last (a digit more,
    // as typing gives) is fed only its new characters; any other starts
    // afresh. Either way the formatter has seen exactly the number.
    struct Slot {
        std::unique_ptr<AsYouTypeFormatter> formatter;
        std::u32string fed;
        std::string result;
    };
    static std::mutex mutex;
    static auto *formatters = new std::map<std::string, Slot>;
    std::lock_guard lock(mutex);
    Slot &slot = (*formatters)[region];
    if (!slot.formatter) slot.formatter.reset(phoneNumberUtil().GetAsYouTypeFormatter(region));
    size_t from = 0;
    if (!slot.fed.empty() && characters.compare(0, slot.fed.size(), slot.fed) == 0) {
        from = slot.fed.size();
    } else {
        slot.formatter->Clear();
        slot.fed.clear();
        slot.result.clear();
    }
    for (size_t i = from; i < characters.size(); ++i)
        slot.formatter->InputDigit(static_cast<i18n::phonenumbers::char32>(characters[i]), &slot.result);
    slot.fed = characters;
    const std::string result = slot.result;
    // Some national patterns drop digits of a long number typed with
    // carrier and trunk prefixes; a number shown wrong is worse than one
    // shown plain. (Only ASCII text can be compared.) A number in another
    // script's digits that no pattern fits stays in its own script.
    const bool ascii = std::all_of(characters.begin(), characters.end(), [](char32_t c) { return c < 0x80; });
    if (ascii && asciiDigits(result) != asciiDigits(fedText)) return number;
    if (otherDigits && result == fedText) return number;
    return result;
}

std::optional<std::string> TUNetworkCountryCode() { return setting(kNetworkCountryCodeKey); }

std::string TUHomeCountryCode() { return setting(kHomeCountryCodeKey).value_or(kDefaultHomeCountryCode); }

std::string TUFormattingCountryCode() {
    // A burst of typing asks several times a millisecond; the answer is kept
    // that long. This process's own writes and a move to another data root
    // show at once, another process's write within the millisecond, well
    // before the display's next frame.
    struct Kept {
        bool valid = false;
        uint64_t changes = 0;
        std::chrono::steady_clock::time_point readAt;
        std::string root;
        std::string country;
    };
    thread_local Kept kept;
    const uint64_t changes = prefs::localChangeCount();
    const auto now = std::chrono::steady_clock::now();
    if (kept.valid && kept.changes == changes && now - kept.readAt < kCountryKeptFor && paths::rootIs(kept.root))
        return kept.country;

    std::string root = paths::root();
    const Value::Dictionary settings = prefs::copyAll(kTelephonyCountryDomain);
    auto read = [&settings](const char *key) {
        auto it = settings.find(key);
        return it == settings.end() ? std::nullopt : countryIn(it->second);
    };
    std::string country;
    if (auto network = read(kNetworkCountryCodeKey)) country = *network;
    else country = read(kHomeCountryCodeKey).value_or(kDefaultHomeCountryCode);
    kept = {true, changes, now, std::move(root), country};
    return country;
}

}  // namespace platform::telephony
