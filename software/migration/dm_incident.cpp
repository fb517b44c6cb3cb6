#include "software/migration/dm_incident.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/crashreport/crash_report.h"
#include "platform/dispatch/clock.h"
#include "software/migration/dm_log.h"

namespace software {

DMIncident::DMIncident(uint32_t kind, std::shared_ptr<const DMPluginRep> rep, std::string details)
    : kind_(kind), rep_(std::move(rep)), details_(std::move(details)), date_(platform::dispatch::currentDate()) {}

std::shared_ptr<DMIncident> DMIncident::incidentWithKindResponsiblePluginRepDetails(
    uint32_t kind, std::shared_ptr<const DMPluginRep> rep, std::string details) {
    return std::make_shared<DMIncident>(kind, std::move(rep), std::move(details));
}

DMDiagnostics &DMDiagnostics::sharedInstance() {
    static auto *d = new DMDiagnostics;
    return *d;
}

void DMDiagnostics::captureDiagnosticsForIncidentAsync(const DMIncident &incident, bool async) {
    std::call_once(once_, [this] {
        const std::string path = platform::crashreport::libraryPath();
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            DMLog(kDMLogError, "Unable to load the crash report library %s: %s", path, dlerror());
            return;
        }
        sync_ = reinterpret_cast<Writer>(dlsym(handle, platform::crashreport::kWriteSyncSymbol));
        async_ = reinterpret_cast<Writer>(dlsym(handle, platform::crashreport::kWriteAsyncSymbol));
    });
    Writer writer = async ? async_ : sync_;
    if (!writer) {
        DMLog(kDMLogError, "The %s stack snapshot function is missing; no stack snapshot is taken for: %@",
              async ? "asynchronous" : "synchronous", incident.details());
        return;
    }
    writer(incident.details().c_str(), platform::crashreport::kMigrationExceptionCode, getpid());
}

}  // namespace software
