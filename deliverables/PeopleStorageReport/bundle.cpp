// PeopleStorageReport: the contacts store and the contacts sync caches.

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_walk.h"

namespace rt = platform::runtime;

namespace {

// The contacts app of this system.
constexpr const char *kPeopleAppIdentifier = "com.ovrin.PeopleApp";
constexpr const char *kContactsStore = "/var/mobile/Library/AddressBook/";
constexpr const char *kSyncCaches = "/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.addressbooksync";

class TCABUsageReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TCABUsageReporter, rt::QFObject)
    std::string bundleIdentifier() const { return kPeopleAppIdentifier; }
    std::string localizedDisplayName() const { return companion::TUSLocalizedString(runtimeClass(), "Contacts"); }
    rt::Id usagesInBytes() const {
        const std::string caches = kSyncCaches;
        const uint64_t sync = companion::TUSEntrySize(caches + ".low") + companion::TUSEntrySize(caches + ".high");
        const uint64_t store =
            companion::TUSIsDirectory(kContactsStore) ? companion::TUSSumNonDirectorySizes(kContactsStore).bytes : 0;
        return companion::TUSUsageDictionary({{"Twinsync", sync}, {"Contacts & Images", store}});
    }
};

PLATFORM_RUNTIME_REGISTER(TCABUsageReporter) {
    c.property<&TCABUsageReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&TCABUsageReporter::localizedDisplayName>("localizedDisplayName");
    c.property<&TCABUsageReporter::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
