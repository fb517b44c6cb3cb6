// TicketsStorageReport: the passes store.

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_walk.h"
#include "platform/log/log.h"

namespace rt = platform::runtime;

namespace {

// The passes library's home directory and log.
constexpr const char *kPassesHome = "/var/mobile/Library/Passes";

const platform::log::Handle &passesLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.passes", "usage");
    return *h;
}

class TTKUsageReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTKUsageReporter, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.TicketFolderApp"; }
    rt::Id usagesInBytes() const {
        uint64_t total = 0;
        companion::TUSWalk(kPassesHome, [&](const companion::TUSWalkItem &item) {
            if (item.isRegular) total += item.size;  // directories and links add nothing
        });
        passesLog().notice("Notice: Usage reporting total bytes: %llu", static_cast<unsigned long long>(total));
        return companion::TUSUsageDictionary({{"Stubfold", total}});
    }
};

PLATFORM_RUNTIME_REGISTER(TTKUsageReporter) {
    c.property<&TTKUsageReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&TTKUsageReporter::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
