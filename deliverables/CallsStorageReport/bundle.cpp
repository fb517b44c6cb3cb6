// CallsStorageReport: the phone app's voicemail store.

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_walk.h"
#include "platform/log/log.h"

namespace rt = platform::runtime;

namespace {

[[maybe_unused]] const platform::log::Handle &tph_general_log() {
    static const auto *h = new platform::log::Handle("com.ovrin.CallsApp", "general");
    return *h;
}

class TPHUsageReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TPHUsageReporter, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.CallsApp"; }
    std::string localizedDisplayName() const { return companion::TUSLocalizedString(runtimeClass(), "VOICEMAIL_USAGE_TITLE"); }
    rt::Id usagesInBytes() const {
        const auto walk = companion::TUSSumFileSizes("/private/var/mobile/Library/Voicemail/");
        // A store of fewer than two items holds no messages worth counting.
        return companion::TUSUsageDictionary({{localizedDisplayName(), walk.items < 2 ? 0 : walk.bytes}});
    }
};

PLATFORM_RUNTIME_REGISTER(TPHUsageReporter) {
    c.property<&TPHUsageReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&TPHUsageReporter::localizedDisplayName>("localizedDisplayName");
    c.property<&TPHUsageReporter::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
