// InboxStorageReport: the mail store, found through the mail device's
// registry base path.

#include <mutex>

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_walk.h"

namespace rt = platform::runtime;

namespace {

// The mail framework's view of the device; only the registry base path is
// read here.
class TTMKDevice {
  public:
    static TTMKDevice &sharedInstance() {
        static auto *device = new TTMKDevice;
        return *device;
    }
    std::string registryBasePath() const {
        std::lock_guard lock(mutex_);
        return registryBasePath_;
    }
    void setRegistryBasePath(std::string path) {
        std::lock_guard lock(mutex_);
        registryBasePath_ = std::move(path);
    }

  private:
    TTMKDevice() = default;
    mutable std::mutex mutex_;
    std::string registryBasePath_ = "/private/var/mobile/Library/TikoMailKit";
};

class TTMLUsageReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTMLUsageReporter, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.TikoMail"; }
    rt::Id usagesInBytes() const {
        const uint64_t mail = companion::TUSSumFileSizes(TTMKDevice::sharedInstance().registryBasePath()).bytes;
        return companion::TUSUsageDictionary({{"Mail", mail}});
    }
};

PLATFORM_RUNTIME_REGISTER(TTMLUsageReporter) {
    c.property<&TTMLUsageReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&TTMLUsageReporter::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
