// Property-list reading must reject, never crash on, any bytes; whatever it
// accepts must survive being written and read again.
#include <cstdio>
#include <cstdlib>

#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    auto value = plist::parse({data, size});
    if (!value) return 0;
    (void)value->description();
    for (auto format : {plist::Format::Xml, plist::Format::Binary}) {
        Error error;
        auto bytes = plist::serialize(*value, format, &error);
        if (!bytes) continue;  // e.g. a string that is not valid UTF-8
        if (!plist::parse(*bytes, &error)) {
            std::fprintf(stderr, "own output rejected: %s\n", error.description().c_str());
            std::abort();
        }
    }
    return 0;
}
