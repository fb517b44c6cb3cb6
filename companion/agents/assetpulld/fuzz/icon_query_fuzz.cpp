// A client's request to assetpulld, as the property list the IPC carries,
// through the reader of the icon operation. What it takes is a bundle ID of
// the message and a variant that fits 32 bits.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "companion/agents/assetpulld/trg_daemon.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    auto query = companion::TRGIconQueryFromMessage(*value);
    if (!query) return 0;
    const platform::Value *bundle = value->get(companion::kTRGBundleIDKey);
    if (!bundle || !bundle->asString() || *bundle->asString() != query->bundleID) std::abort();
    if (value->get(companion::kTRGIconVariantKey)->intValue() != query->variant) std::abort();
    (void)companion::TRGBoundedTimeout(query->timeout);
    return 0;
}
