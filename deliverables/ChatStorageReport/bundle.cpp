// ChatStorageReport: the messages store, in whole mebibytes.

#include <cstring>

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_walk.h"
#include "platform/log/log.h"

namespace rt = platform::runtime;

namespace {

// The messages app of this system.
constexpr const char *kChatAppIdentifier = "com.ovrin.ChatApp";
constexpr const char *kMessagesStore = "/var/mobile/Library/SMS/";

const platform::log::Handle &usageLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.Messages", "MessagesUsage");
    return *h;
}

class XKTikoMessagesUsageDelegate : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(XKTikoMessagesUsageDelegate, rt::QFObject)
    std::string bundleIdentifier() const { return kChatAppIdentifier; }
    rt::Id usagesInBytes() const {
        const auto walk = companion::TUSSumFileSizes(kMessagesStore, [](const std::string &item, int error) {
            usageLog().error("Couldn't enumerate %s: %s", item, std::strerror(error));
        });
        usageLog().notice("_CalculateFileSizeForPath: calculated %s to be %llu bytes", kMessagesStore,
                          static_cast<unsigned long long>(walk.bytes));
        const uint64_t rounded = companion::TUSRoundUpToMebibytes(walk.bytes);
        usageLog().notice("Rounding file size from %llu to %llu", static_cast<unsigned long long>(walk.bytes),
                          static_cast<unsigned long long>(rounded));
        return companion::TUSUsageDictionary({{"Messages (Saved)", rounded}});
    }
};

PLATFORM_RUNTIME_REGISTER(XKTikoMessagesUsageDelegate) {
    c.property<&XKTikoMessagesUsageDelegate::bundleIdentifier>("bundleIdentifier");
    c.property<&XKTikoMessagesUsageDelegate::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
