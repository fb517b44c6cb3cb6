#pragma once
// What went wrong in a migration run (an incident), and the stack-snapshot
// reports taken for it through the platform's crash-report library.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bundle/bundle.h"

namespace software {

// A plug-in bundle found in the plug-in folder.
struct DMPluginRep {
    std::string fileName;
    std::string bundleIdentifier;
    std::string path;
};

enum DMIncidentKind : uint32_t {
    kDMIncidentHang = 0,           // the run is long past its estimate (not recorded)
    kDMIncidentReturnedNo = 1,
    kDMIncidentCrashed = 2,
    kDMIncidentWatchdogged = 3,
};

class DMIncident {
  public:
    static std::shared_ptr<DMIncident> incidentWithKindResponsiblePluginRepDetails(
        uint32_t kind, std::shared_ptr<const DMPluginRep> rep, std::string details);

    uint32_t kind() const { return kind_; }
    const std::shared_ptr<const DMPluginRep> &responsiblePluginRep() const { return rep_; }
    const std::string &details() const { return details_; }
    std::chrono::system_clock::time_point date() const { return date_; }
    std::string description() const { return details_; }

    DMIncident(uint32_t kind, std::shared_ptr<const DMPluginRep> rep, std::string details);

  private:
    const uint32_t kind_;
    const std::shared_ptr<const DMPluginRep> rep_;
    const std::string details_;
    const std::chrono::system_clock::time_point date_;
};

// The crash-report library is loaded once, from its fixed path only.
class DMDiagnostics {
  public:
    static DMDiagnostics &sharedInstance();
    void captureDiagnosticsForIncidentAsync(const DMIncident &incident, bool async);

  private:
    std::once_flag once_;
    using Writer = int (*)(const char *reason, uint64_t code, int pid);
    Writer sync_ = nullptr, async_ = nullptr;
};

}  // namespace software
