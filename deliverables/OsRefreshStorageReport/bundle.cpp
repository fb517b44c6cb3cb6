// OsRefreshStorageReport: the space a pending software update takes, under
// its version's name; purging it gives that space back.

#include <chrono>
#include <optional>

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_wait.h"
#include "platform/archive/error_object.h"
#include "platform/log/log.h"
#include "platform/softwareupdate/su_manager.h"

namespace rt = platform::runtime;
namespace su = platform::softwareupdate;
using namespace std::chrono_literals;

namespace {

// The update manager is waited for no longer than this: every usage reply
// waits on this bundle.
constexpr auto kManagerTimeout = 10s;

const platform::log::Handle &updateLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.TikoSettings", "OsRefreshStorageReport");
    return *h;
}

// The states of the mask 0x1F4: an update found, downloading or prepared.
bool isPending(int64_t state) { return state >= 0 && state < 32 && ((0x1F4 >> state) & 1); }

class TSSOsRefreshStorageReportReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TSSOsRefreshStorageReportReporter, rt::QFObject)

    std::string bundleIdentifier() const { return "com.ovrin.TikoSettings"; }
    std::string localizedDisplayName() const {
        return companion::TUSLocalizedString(runtimeClass(), "SOFTWARE_UPDATE", "Localization");
    }
    bool isPurgeable() const { return true; }

    rt::Id usagesInBytes() const {
        auto descriptor = _retrieveDescriptorWithError(nullptr);
        if (!descriptor) return nullptr;
        const std::string version =
            descriptor->marketingVersion.empty() ? descriptor->productVersion : descriptor->marketingVersion;
        const std::string name = companion::TUSFormatVersion(
            companion::TUSLocalizedString(runtimeClass(), "CORVEL_VERSION", "Localization"), version);
        const int64_t size = descriptor->preparationSize;
        return companion::TUSUsageDictionary({{name, size > 0 ? static_cast<uint64_t>(size) : 0}});
    }

    rt::Id purge() {
        platform::Error error;
        bool failed = false;
        auto descriptor = _retrieveDescriptorWithError(&error, &failed);
        if (failed) return std::make_shared<platform::archive::QFError>(error);
        if (!descriptor) return nullptr;
        auto wait = companion::TUSBoundedWait::start(kManagerTimeout);
        auto outcome = std::make_shared<std::optional<platform::Error>>();
        subManager_->purgeUpdate(*descriptor, [wait, outcome](const std::optional<platform::Error> &e) {
            wait->answer([&] { *outcome = e; });
        });
        if (!wait->wait())
            *outcome = platform::Error::make(su::kErrorDomain, 2, "the update manager did not answer the purge");
        if (*outcome) {
            updateLog().error("Failed to purge update with error: %@", **outcome);
            return std::make_shared<platform::archive::QFError>(**outcome);
        }
        return nullptr;
    }

    // The pending update's descriptor, or none. failed is set (with error)
    // when the manager failed or did not answer in time.
    std::optional<su::SUDescriptor> _retrieveDescriptorWithError(platform::Error *error, bool *failed = nullptr) const {
        struct Answer {
            int64_t state = 0;
            std::optional<su::SUDescriptor> descriptor;
            std::optional<platform::Error> error;
        };
        auto wait = companion::TUSBoundedWait::start(kManagerTimeout);
        auto answer = std::make_shared<Answer>();
        subManager_->getStateAndDescriptor([wait, answer](int64_t state, const std::optional<su::SUDescriptor> &d,
                                                          const std::optional<platform::Error> &e) {
            wait->answer([&] { *answer = Answer{state, d, e}; });
        });
        if (!wait->wait())
            answer->error = platform::Error::make(su::kErrorDomain, 2, "the update manager did not answer in time");
        if (answer->error) {
            updateLog().error("Failed to retrieving update descriptor with error: %@", *answer->error);
            if (error) *error = *answer->error;
            if (failed) *failed = true;
            return std::nullopt;
        }
        if (!isPending(answer->state)) return std::nullopt;
        return answer->descriptor;
    }

    const std::shared_ptr<su::SUManager> &subManager() const { return subManager_; }

  private:
    std::shared_ptr<su::SUManager> subManager_ = std::make_shared<su::SUManager>();
};

PLATFORM_RUNTIME_REGISTER(TSSOsRefreshStorageReportReporter) {
    c.property<&TSSOsRefreshStorageReportReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&TSSOsRefreshStorageReportReporter::localizedDisplayName>("localizedDisplayName");
    c.method<&TSSOsRefreshStorageReportReporter::isPurgeable>("isPurgeable");
    c.property<&TSSOsRefreshStorageReportReporter::usagesInBytes>("usagesInBytes");
    c.method<&TSSOsRefreshStorageReportReporter::purge>("purge");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
