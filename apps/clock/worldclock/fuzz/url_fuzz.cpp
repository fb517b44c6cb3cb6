// "twc" URLs come from other apps: hosts and paths of any content give a
// city only for a short decimal of an almanac city, and never crash the app
// that is asked to open them.
#include <cstdlib>
#include <string>

#include "apps/clock/worldclock/app_delegate.h"
#include "platform/ui/ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // As a whole URL, and as a path under the "id" host.
    for (const std::string &candidate : {text, "twc://id/" + text, "twc://" + text}) {
        auto url = platform::ui::QFURL::URLWithString(candidate);
        if (!url) continue;
        auto city = apps::CityClocksAppAppDelegate::cityFromUrl(url);
        if (city) {
            const std::string path = url->path();
            if (path.size() < 2 || path.size() > 1 + apps::kCityClocksAppMaxURLCityDigits) std::abort();
            for (size_t i = 1; i < path.size(); ++i)
                if (path[i] < '0' || path[i] > '9') std::abort();
            if (!platform::worldclock::almanacEntry(city->identifier())) std::abort();
        }
        (void)apps::CityClocksAppAppDelegate::urlIsList(url);
        (void)apps::CityClocksAppAppDelegate::urlIsId(url);
    }
    return 0;
}
