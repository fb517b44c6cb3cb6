#include "platform/datadetectors/data_detectors.h"

#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include "platform/locale/locale.h"

namespace platform::datadetectors {

namespace {

std::string regionOfLocale() {
    const std::string id = locale::currentLocaleIdentifier();
    const size_t sep = id.find_last_of("_-");
    std::string region = sep == std::string::npos ? std::string() : id.substr(sep + 1);
    return region.size() == 2 ? region : std::string("US");
}

}  // namespace

std::vector<DDResult> detectPhoneNumbers(std::string_view text, const std::string &region) {
    using i18n::phonenumbers::PhoneNumberMatch;
    using i18n::phonenumbers::PhoneNumberMatcher;
    using i18n::phonenumbers::PhoneNumberUtil;
    std::vector<DDResult> out;
    const std::string input(text);
    const PhoneNumberUtil &util = *PhoneNumberUtil::GetInstance();
    PhoneNumberMatcher matcher(util, input, region.empty() ? regionOfLocale() : region, PhoneNumberMatcher::VALID,
                               /*max_tries=*/64);
    PhoneNumberMatch match;
    size_t from = 0;
    while (matcher.HasNext() && matcher.Next(&match)) {
        // The range is the matcher's start when its text is there; else the
        // text's next place. Either way a byte range into the text.
        const std::string &raw = match.raw_string();
        const size_t start = match.start() < 0 ? std::string::npos : static_cast<size_t>(match.start());
        const size_t at = start >= from && start <= input.size() && input.compare(start, raw.size(), raw) == 0
                              ? start
                              : input.find(raw, from);
        if (raw.empty() || at == std::string::npos) continue;
        std::string e164;
        util.Format(match.number(), PhoneNumberUtil::E164, &e164);
        out.push_back({raw, "tel:" + e164, at, raw.size()});
        from = at + raw.size();
    }
    return out;
}

}  // namespace platform::datadetectors
