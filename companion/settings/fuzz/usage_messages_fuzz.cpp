// The settings messages of the usage, about, rename, erase and reboot
// exchanges read from any bytes: every reader, and what a reader took is
// written and read back the same.

#include <cstddef>
#include <cstdint>
#include <span>

#include "companion/settings/tss_messages.h"
#include "platform/base/assert.h"

namespace {

template <class M>
void readAndRewrite(std::span<const uint8_t> data) {
    M message;
    if (!message.readFromData(data)) return;
    M again;
    PLATFORM_ASSERT(again.readFromData(message.data()));
    // Bytes, not isEqual: a float read from the bytes may be NaN.
    PLATFORM_ASSERT(again.data() == message.data());
    (void)message.dictionaryRepresentation();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    std::span<const uint8_t> data(bytes, size);
    readAndRewrite<companion::TSSUsageReqMsg>(data);
    readAndRewrite<companion::TSSUsagePurgeBundleReqMsg>(data);
    readAndRewrite<companion::TSSUsageRespMsg>(data);
    readAndRewrite<companion::TSSUsagePurgeBundleRespMsg>(data);
    readAndRewrite<companion::TSSUsageRespMsgAppUsage>(data);
    readAndRewrite<companion::TSSUsageRespMsgBundleUsage>(data);
    readAndRewrite<companion::TSSUsageRespMsgBundleUsageCategory>(data);
    readAndRewrite<companion::TSSAboutInfoReqMsg>(data);
    readAndRewrite<companion::TSSAboutInfoRespMsg>(data);
    readAndRewrite<companion::TSSSetDeviceNameReqMsg>(data);
    readAndRewrite<companion::TSSObliterateMsg>(data);
    readAndRewrite<companion::TSSRebootDeviceMsg>(data);
    return 0;
}
