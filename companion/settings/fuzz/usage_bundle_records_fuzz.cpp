// A usage bundle's answers of any shape turned into its record: the bytes are
// a property list whose root stands for usagesInBytes (any keys and values),
// answered by a bundle instance with a display name and the purge members.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "companion/settings/tss_usage_bundle.h"
#include "platform/archive/value_objects.h"
#include "platform/base/assert.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace {

namespace rt = platform::runtime;

class FuzzUsageBundle : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FuzzUsageBundle, rt::QFObject)
    std::string bundleIdentifier() const { return identifier; }
    std::string localizedDisplayName() const { return name; }
    bool isPurgeable() const { return purgeable; }
    rt::Id usagesInBytes() const { return usages; }

    std::string identifier, name;
    bool purgeable = false;
    rt::Id usages;
};

PLATFORM_RUNTIME_REGISTER(FuzzUsageBundle) {
    c.property<&FuzzUsageBundle::bundleIdentifier>("bundleIdentifier");
    c.property<&FuzzUsageBundle::localizedDisplayName>("localizedDisplayName");
    c.method<&FuzzUsageBundle::isPurgeable>("isPurgeable");
    c.property<&FuzzUsageBundle::usagesInBytes>("usagesInBytes");
    c.conformsTo("TSSUsageBundleProtocol");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    if (size < 1) return 0;
    auto value = platform::plist::parse(std::span<const uint8_t>(bytes + 1, size - 1));
    auto bundle = std::make_shared<FuzzUsageBundle>();
    bundle->identifier = (bytes[0] & 1) ? "com.ovrin.fuzz" : "";
    bundle->name = (bytes[0] & 2) ? "Fuzz" : "";
    bundle->purgeable = (bytes[0] & 4) != 0;
    bundle->usages = value ? platform::archive::objectFromValue(*value) : nullptr;
    auto record = companion::TSSBundleUsageForUsageBundle(
        bundle, [](const std::string &) -> std::optional<std::string> { return std::nullopt; });
    if (!record) return 0;
    PLATFORM_ASSERT(record->bundleIdentifier() == "com.ovrin.fuzz");
    PLATFORM_ASSERT(!record->name().empty());
    PLATFORM_ASSERT(record->hasPurgeable() == bundle->purgeable);
    auto dictionary = std::dynamic_pointer_cast<rt::QFDictionary>(bundle->usages);
    PLATFORM_ASSERT(dictionary && record->categoriesCount() <= dictionary->count());
    companion::TSSUsageRespMsgBundleUsage again;
    PLATFORM_ASSERT(again.readFromData(record->data()));
    PLATFORM_ASSERT(again.isEqual(*record));
    return 0;
}
