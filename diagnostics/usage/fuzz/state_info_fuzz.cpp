// A state monitor's information dictionary, as a property list, taken into
// the session tables; reading the tables back runs the queued update.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "diagnostics/usage/app_state_listener.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto listener = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("usage-state-fuzz");
        return diagnostics::ADApplicationStateChangeEventListener::create();
    }();
    auto info = platform::plist::parse({data, size});
    if (!info) return 0;
    listener->applicationStateChanged(*info);
    (void)listener->activeBundles();
    return 0;
}
