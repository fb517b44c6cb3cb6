// Whatever is typed or pasted into the dialer is formatted without a crash:
// the first byte picks the country; a number of ASCII digits keeps every
// digit, in order.
#include <cstdlib>
#include <string>

#include "platform/telephony/formatted_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform::telephony;
    if (size < 1) return 0;
    static const char *kCountries[] = {"us", "gb", "de", "fr", "jp", "in", "br", "au", "", "zz", "US", "x1"};
    const std::string country = kCountries[data[0] % (sizeof kCountries / sizeof *kCountries)];
    const std::string number(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string shown = TUFormattedPhoneNumber(number, country);
    if (!number.empty() && shown.empty()) std::abort();
    if (number.find_first_not_of("0123456789") == std::string::npos) {
        std::string digits;
        for (char c : shown)
            if (c >= '0' && c <= '9') digits.push_back(c);
        if (digits != number) std::abort();
    }
    return 0;
}
