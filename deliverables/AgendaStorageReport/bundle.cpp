// AgendaStorageReport: the calendar store and the calendar sync caches.

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_walk.h"

namespace rt = platform::runtime;

namespace {

constexpr const char *kSyncCaches = "/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.calendarsync";

class TCALUsageReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TCALUsageReporter, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.TikoCalendar"; }
    std::string localizedDisplayName() const {
        return companion::TUSLocalizedString(runtimeClass(), "USAGE_REPORTER_DISPLAY_NAME", "Localizable");
    }
    rt::Id usagesInBytes() const {
        const std::string caches = kSyncCaches;
        const uint64_t sync = companion::TUSEntrySize(caches + ".low") + companion::TUSEntrySize(caches + ".high");
        const uint64_t store = companion::TUSSumFileSizes("/private/var/mobile/Library/Calendar/").bytes;
        return companion::TUSUsageDictionary({{localizedDisplayName(), store}, {"Twinsync", sync}});
    }
};

PLATFORM_RUNTIME_REGISTER(TCALUsageReporter) {
    c.property<&TCALUsageReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&TCALUsageReporter::localizedDisplayName>("localizedDisplayName");
    c.property<&TCALUsageReporter::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
