#pragma once
// The data detectors: phone numbers found in text (libphonenumber), each
// with its text, a "tel:" address and its byte range in the text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::datadetectors {

struct DDResult {
    std::string text;  // as written in the text
    std::string url;   // "tel:" and the number in international form
    size_t start = 0, length = 0;
    bool operator==(const DDResult &) const = default;
};

// Numbers written without a country code are read as numbers of region
// (an ISO country code such as "US"; empty: the current locale's).
std::vector<DDResult> detectPhoneNumbers(std::string_view text, const std::string &region = {});

}  // namespace platform::datadetectors
