// Any bytes as a profile summary, then its expiry date read back as the
// phone's side reads it: any field 6 gives a date or none.

#include <cstddef>
#include <cstdint>

#include "companion/settings/tss_profiles_messages.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    companion::TSSProfilesInfoRespMsgProfileInfo record;
    if (record.readFromData({bytes, size})) (void)record.toMCProfileInfo();
    // Field 6 as it came, whatever else the bytes hold.
    companion::TSSProfilesInfoRespMsgProfileInfo dated;
    dated.setExpiryDate(platform::Bytes(bytes, bytes + size));
    (void)dated.toMCProfileInfo();
    return 0;
}
