// VitalsStorageReport: the size the health store gives for its directory,
// waited for at most 10 seconds.

#include <chrono>
#include <optional>

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_wait.h"
#include "platform/health/directory_size.h"
#include "platform/log/log.h"

namespace rt = platform::runtime;
using namespace std::chrono_literals;

namespace {

const platform::log::Handle &healthLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.health", "usage");
    return *h;
}

class FLDivuviVataUsageStorageReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLDivuviVataUsageStorageReporter, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.FitRingsApp"; }
    rt::Id usagesInBytes() const {
        auto wait = companion::TUSBoundedWait::start(10s);
        auto size = std::make_shared<std::optional<uint64_t>>();
        platform::health::getDirectorySizeInBytes(
            [wait, size](std::optional<uint64_t> bytes, std::optional<platform::Error> error) {
                wait->answer([&] {
                    if (error) healthLog().error("Error getting database size: %@", *error);
                    *size = bytes;
                });
            });
        if (!wait->wait()) healthLog().error("Failed to get Health directory size: timed out");
        return companion::TUSUsageDictionary({{"Fitness", size->value_or(0)}});
    }
};

PLATFORM_RUNTIME_REGISTER(FLDivuviVataUsageStorageReporter) {
    c.property<&FLDivuviVataUsageStorageReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&FLDivuviVataUsageStorageReporter::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
