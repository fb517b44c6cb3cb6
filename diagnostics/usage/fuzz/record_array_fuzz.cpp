// Session store records as a property list, read back into a session.
#include <cstddef>
#include <cstdint>

#include "diagnostics/usage/bundle_session.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    auto value = platform::plist::parse({data, size});
    // The session constructor takes an array, so other property lists end here.
    if (!value || !value->asArray()) return 0;
    diagnostics::ADBundleSession session(*value->asArray());
    auto array = session.recordArray();
    // What the session writes out is read in again; without a bundle identifier the array is empty
    // and this step is skipped.
    if (!array.empty()) diagnostics::ADBundleSession again(array);
    (void)session.description();
    return 0;
}
