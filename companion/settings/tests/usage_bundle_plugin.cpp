// Test usage bundles, one per plug-in (USAGE_BUNDLE_<KIND> picks which):
//   alpha  "com.ovrin.test.alpha", named, purgeable, its purge fails;
//          one good category and one whose value is a string
//   beta   "com.ovrin.test.beta", no name, no purge members, one category
//   twin   "com.ovrin.test.alpha" again, purgeable, its purge succeeds
//   rogue  "com.ovrin.test.rogue": left unsigned by the tests
// Alpha's purge is held while the file "usage-purge-hold" exists in the data
// root (at most 30 s), so a test can keep a purge under way.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/archive/error_object.h"
#include "platform/runtime/runtime.h"

namespace rt = platform::runtime;

namespace {

[[maybe_unused]] rt::Id number(uint64_t n) { return std::make_shared<rt::QFNumber>(n); }

#if defined(USAGE_BUNDLE_ALPHA)
class AlphaUsageBundle : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(AlphaUsageBundle, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.test.alpha"; }
    std::string localizedDisplayName() const { return "Alpha Store"; }
    bool isPurgeable() const { return true; }
    rt::Id usagesInBytes() const {
        return std::make_shared<rt::QFDictionary>(rt::QFDictionary::Entries{
            {"Cache", number(1024)}, {"Notes", std::make_shared<rt::QFString>("lots")}});
    }
    rt::Id purge() {
        if (const char *root = std::getenv("CORVEL_ROOT")) {
            const std::string hold = std::string(root) + "/usage-purge-hold";
            for (int i = 0; i < 3000 && access(hold.c_str(), F_OK) == 0; ++i) usleep(10000);
        }
        return std::make_shared<platform::archive::QFError>(
            platform::Error::make("com.ovrin.test.usage", 7, "the store is busy"));
    }
};
PLATFORM_RUNTIME_REGISTER(AlphaUsageBundle) {
    c.property<&AlphaUsageBundle::bundleIdentifier>("bundleIdentifier");
    c.property<&AlphaUsageBundle::localizedDisplayName>("localizedDisplayName");
    c.method<&AlphaUsageBundle::isPurgeable>("isPurgeable");
    c.property<&AlphaUsageBundle::usagesInBytes>("usagesInBytes");
    c.method<&AlphaUsageBundle::purge>("purge");
    c.conformsTo("TSSUsageBundleProtocol");
}
#elif defined(USAGE_BUNDLE_BETA)
class BetaUsageBundle : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(BetaUsageBundle, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.test.beta"; }
    rt::Id usagesInBytes() const {
        return std::make_shared<rt::QFDictionary>(rt::QFDictionary::Entries{{"Data", number(2048)}});
    }
};
PLATFORM_RUNTIME_REGISTER(BetaUsageBundle) {
    c.property<&BetaUsageBundle::bundleIdentifier>("bundleIdentifier");
    c.property<&BetaUsageBundle::usagesInBytes>("usagesInBytes");
    c.conformsTo("TSSUsageBundleProtocol");
}
#elif defined(USAGE_BUNDLE_TWIN)
class TwinUsageBundle : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TwinUsageBundle, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.test.alpha"; }
    bool isPurgeable() const { return true; }
    rt::Id usagesInBytes() const { return std::make_shared<rt::QFDictionary>(); }
    rt::Id purge() { return nullptr; }
};
PLATFORM_RUNTIME_REGISTER(TwinUsageBundle) {
    c.property<&TwinUsageBundle::bundleIdentifier>("bundleIdentifier");
    c.method<&TwinUsageBundle::isPurgeable>("isPurgeable");
    c.property<&TwinUsageBundle::usagesInBytes>("usagesInBytes");
    c.method<&TwinUsageBundle::purge>("purge");
    c.conformsTo("TSSUsageBundleProtocol");
}
#elif defined(USAGE_BUNDLE_ROGUE)
class RogueUsageBundle : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RogueUsageBundle, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.test.rogue"; }
    rt::Id usagesInBytes() const { return std::make_shared<rt::QFDictionary>(); }
};
PLATFORM_RUNTIME_REGISTER(RogueUsageBundle) {
    c.property<&RogueUsageBundle::bundleIdentifier>("bundleIdentifier");
    c.property<&RogueUsageBundle::usagesInBytes>("usagesInBytes");
    c.conformsTo("TSSUsageBundleProtocol");
}
#endif

}  // namespace
