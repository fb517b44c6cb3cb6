#pragma once
// A registered app-protocol client: an app that talks to accessories over
// the daemon's IPC service. It records who the app is, counts its open
// sessions and decides whether accessory connection events reach it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accessory/identity/ea_app_state_monitor.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/shell/app_states.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace accessory {

// Capability bits an app declares.
inline constexpr uint32_t kEAClientCapabilityAccessibility = 0x0002;
inline constexpr uint32_t kEAClientCapabilityWhileSuspended = 0x0010;
inline constexpr uint32_t kEAClientCapabilityInBackground = 0x0020;
inline constexpr uint32_t kEAClientCapabilityReportsState = 0x8000;

inline constexpr const char *kEAAccessibilityEntitlement = "com.ovrin.acpd.accessibility";
// Lets an app hear of every accessory, whatever protocols it declares.
inline constexpr const char *kEAShowAllAccessoriesEntitlement = "com.ovrin.accessoryframework.show-all-accessories";

class ACPEAClient {
  public:
    ACPEAClient(uint32_t capabilities, platform::Bytes auditToken, std::shared_ptr<platform::ipc::Connection> nbx,
                std::vector<std::string> eaProtocols, std::string bundleId);
    ~ACPEAClient();

    uint32_t clientID() const { return clientID_; }
    void setClientID(uint32_t id) { clientID_ = id; }
    const std::shared_ptr<platform::ipc::Connection> &nbxConnection() const { return nbx_; }
    const std::string &bundleId() const { return bundleId_; }
    const platform::Bytes &auditToken() const { return auditToken_; }
    uint32_t capabilities() const { return capabilities_; }
    const std::vector<std::string> &eaProtocols() const { return protocols_; }
    bool supportsAccessibility() const { return supportsAccessibility_; }
    bool clientRequiresAccReset() const { return requiresAccReset_; }
    void setClientRequiresAccReset(bool v) { requiresAccReset_ = v; }
    uint32_t applicationState() const { return applicationState_.load(); }
    void setApplicationState(uint32_t s) { applicationState_ = s; }
    // The registering peer's process ID (0 when unknown).
    int32_t _getProcessId();
    int32_t processID() const { return processId_.load(); }

    bool canSendConnectionEventForAccessory(const platform::Value &accessory) const;
    // Keeps the app running for a while after accessory traffic; only apps
    // that take data while suspended get one, and renewals closer together
    // than the hysteresis are skipped.
    void takeProcessAssertion(const std::string &name);
    bool holdsProcessAssertion();
    // How long an assertion lasts and how close renewals are skipped (tests).
    static void _setProcessAssertionTimes(std::chrono::milliseconds hold, std::chrono::seconds hysteresis);

    void increaseSessionRefCount();
    void decreaseSessionRefCount();
    int32_t sessionRefCount() const;

    void setLocationSupportedByClient(bool on);
    bool locationSupportedByClient() const;
    static uint32_t clientIDForLocationClient();
    void setCameraSupportedByClient(bool on);
    bool cameraSupportedByClient() const;
    static uint32_t clientIDForCameraClient();

    std::string description() const;

  private:
    void setUpProcessAssertion();
    void tearDownProcessAssertion();
    void releaseProcessAssertionOnQueue();

    uint32_t clientID_ = 0;
    uint32_t capabilities_;
    bool supportsAccessibility_ = false;
    bool requiresAccReset_ = false;
    bool entitlementForAllAccessories_ = false;
    std::atomic<int32_t> processId_{-1};
    platform::Bytes auditToken_;
    std::string bundleId_;
    std::shared_ptr<platform::ipc::Connection> nbx_;
    std::vector<std::string> protocols_;
    ACPApplicationStateMonitor appStateMonitor_;
    std::atomic<uint32_t> applicationState_{0};
    mutable std::mutex refMutex_;
    int32_t sessionRefCount_ = 0;
    // On _processAssertionQ.
    std::shared_ptr<platform::dispatch::Queue> _processAssertionQ;
    std::unique_ptr<platform::shell::ProcessAssertion> _processAssertion;
    std::atomic<int64_t> _processAssertionStartTime{0};
    std::shared_ptr<platform::dispatch::TimerSource> _processAssertionTimer;
};

// An app known only by its bundle ID, kept running around a launch for an
// accessory.
class ACPEAUnregisteredClient {
  public:
    // Null without a bundle ID.
    static std::shared_ptr<ACPEAUnregisteredClient> initWithBundleId(const std::string &bundleId);
    ~ACPEAUnregisteredClient();
    void takeProcessAssertion(const std::string &name);
    void releaseProcessAssertion();
    bool holdsProcessAssertion() const;
    int32_t _getProcessIdForUnregisteredClient();
    const std::string &bundleId() const { return _bundleId; }

    explicit ACPEAUnregisteredClient(std::string bundleId) : _bundleId(std::move(bundleId)) {}

  private:
    mutable std::mutex mutex_;
    int32_t _processId = -1;
    std::string _bundleId;
    std::unique_ptr<platform::shell::ProcessAssertion> _processAssertion;
    int64_t _processAssertionStartTime = 0;
    ACPApplicationStateMonitor _appStateMonitor;
};

}  // namespace accessory
