// URLs other apps open the app with: any text is parsed, and only the three
// hosts act; a setup callback is only ever the one known address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/activity/UI/app_delegate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    for (const std::string &url : {text, "FitRingsApp://" + text, "FitRingsApp://setup?" + text}) {
        auto action = apps::FLFitRingsActionForURL(platform::ui::QFURL::URLWithString(url));
        if (action.kind != apps::FLFitRingsURLAction::Setup && !action.setupCallbackURL.empty()) __builtin_trap();
        if (!action.setupCallbackURL.empty() && action.setupCallbackURL != "ExertrackApp://") __builtin_trap();
    }
    return 0;
}
