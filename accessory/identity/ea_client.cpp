#include "accessory/identity/ea_client.h"

#include <strings.h>

#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "platform/ipc/connection.h"

namespace accessory {
namespace {

using platform::log::Level;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }

// Written under the manager's client lock; read from anywhere.
std::atomic<uint32_t> gLocationClientID{0};
std::atomic<uint32_t> gCameraClientID{0};

}  // namespace

ACPEAClient::ACPEAClient(uint32_t capabilities, platform::Bytes auditToken,
                         std::shared_ptr<platform::ipc::Connection> nbx, std::vector<std::string> eaProtocols,
                         std::string bundleId)
    : capabilities_(capabilities),
      auditToken_(std::move(auditToken)),
      bundleId_(std::move(bundleId)),
      nbx_(std::move(nbx)),
      protocols_(std::move(eaProtocols)) {
    entitlementForAllAccessories_ = nbx_ && nbx_->hasEntitlement(kEAShowAllAccessoriesEntitlement);
    applicationState_ = appStateMonitor_.applicationInfoForBundleIDSync(bundleId_).applicationState;
    _getProcessId();
    supportsAccessibility_ =
        (capabilities_ & kEAClientCapabilityAccessibility) && nbx_ && nbx_->hasEntitlement(kEAAccessibilityEntitlement);
    setUpProcessAssertion();
}

ACPEAClient::~ACPEAClient() {
    if (gLocationClientID.load() == clientID_ && clientID_ != 0) gLocationClientID = 0;
    tearDownProcessAssertion();
}

int32_t ACPEAClient::_getProcessId() {
    if (int32_t cached = processId_.load(); cached != -1) return cached;
    if (nbx_) {
        const pid_t pid = nbx_->peer().pid();
        if (pid != 0 && pid != -1) {
            processId_ = pid;
            return pid;
        }
    }
    note("invalid pid, falling back to bundleID");
    const int32_t pid = bundleId_.empty() ? 0 : appStateMonitor_.applicationInfoForBundleIDSync(bundleId_).processID;
    processId_ = pid;
    return pid;
}

bool ACPEAClient::canSendConnectionEventForAccessory(const platform::Value &accessory) const {
    const uint32_t caps = capabilities_;
    const uint32_t state = applicationState_.load();
    bool matched = false;
    if (!protocols_.empty()) {
        if (const platform::Value *table = accessory.get(AccessoryProtocolsKey); table && table->isDictionary()) {
            for (const auto &[name, id] : *table->asDictionary()) {
                for (const std::string &declared : protocols_)
                    if (::strcasecmp(declared.c_str(), name.c_str()) == 0) {
                        note("protocol %@ found from accessory", name);
                        matched = true;
                        break;
                    }
                if (matched) break;
            }
        }
        if (!matched && Acp2Platform::GetInstance().ACPLoggingEnabled()) note("No protocols found for client %@", bundleId_);
    }
    if (!matched && !entitlementForAllAccessories_) return false;
    const bool answer = state > kACPApplicationStateBackground || !(caps & kEAClientCapabilityReportsState) ||
                        (caps & kEAClientCapabilityWhileSuspended) ||
                        ((caps & kEAClientCapabilityInBackground) && state == kACPApplicationStateBackground);
    if (Acp2Platform::GetInstance().ACPLoggingEnabled())
        note("bundle=%@ capabilities=0x%x state=%u protocolMatch=%d allAccessories=%d canSend=%d", bundleId_, caps, state,
             matched ? 1 : 0, entitlementForAllAccessories_ ? 1 : 0, answer ? 1 : 0);
    return answer;
}

void ACPEAClient::increaseSessionRefCount() {
    std::lock_guard lock(refMutex_);
    ++sessionRefCount_;
}

void ACPEAClient::decreaseSessionRefCount() {
    std::lock_guard lock(refMutex_);
    --sessionRefCount_;
    if (sessionRefCount_ < 0)
        Acp2CoreLog(Level::Error, "ERROR - %s:%s - %d session ref count is < 0 for pid=%d, please file a bug",
                    "ACPEAClient", __func__, __LINE__, processId_.load());
}

int32_t ACPEAClient::sessionRefCount() const {
    std::lock_guard lock(refMutex_);
    return sessionRefCount_;
}

void ACPEAClient::setLocationSupportedByClient(bool on) {
    if (!on) {
        gLocationClientID = 0;
        return;
    }
    if (uint32_t other = gLocationClientID.load(); other != 0 && other != clientID_)
        Acp2CoreLog(Level::Error, "ERROR - %s:%s - %d there is already a client (0x%x) supporting location",
                    "ACPEAClient", __func__, __LINE__, other);
    gLocationClientID = clientID_;
}
bool ACPEAClient::locationSupportedByClient() const { return clientID_ != 0 && clientID_ == gLocationClientID.load(); }
uint32_t ACPEAClient::clientIDForLocationClient() { return gLocationClientID.load(); }

void ACPEAClient::setCameraSupportedByClient(bool on) {
    if (!on) {
        gCameraClientID = 0;
        return;
    }
    if (uint32_t other = gCameraClientID.load(); other != 0 && other != clientID_)
        Acp2CoreLog(Level::Error, "ERROR - %s:%s - %d there is already a client (0x%x) supporting camera", "ACPEAClient",
                    __func__, __LINE__, other);
    gCameraClientID = clientID_;
}
bool ACPEAClient::cameraSupportedByClient() const { return clientID_ != 0 && clientID_ == gCameraClientID.load(); }
uint32_t ACPEAClient::clientIDForCameraClient() { return gCameraClientID.load(); }

std::string ACPEAClient::description() const {
    return platform::format("<ACPEAClient clientID=0x%08x bundleID=%s pid=%d>", clientID_, bundleId_,
                            processId_.load());
}

}  // namespace accessory
