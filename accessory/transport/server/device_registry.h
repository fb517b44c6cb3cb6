#pragma once
// A simulated device registry: the accessory-manager services of the
// device's connectors, power sources, system power messages and power
// assertions, with the calls accycarrierd makes on them. Linux has no such
// registry; the daemon starts with the device's own connector (one
// accessory manager on primary port 1) and tests drive the rest.
//
// Notifications are delivered asynchronously on the queue given at
// registration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory::devreg {

using Service = uint32_t;  // 0: none
using Connect = uint32_t;  // an open connection to a service; 0: none
using NotificationToken = uint64_t;
using Status = uint32_t;

inline constexpr Status kDevRegSuccess = 0;
inline constexpr Status kDevRegError = 0xE00002BC;
inline constexpr Status kDevRegBadArgument = 0xE00002C2;
inline constexpr Status kDevRegNotAttached = 0xE00002D9;
inline constexpr Status kDevRegNotFound = 0xE00002F0;

inline constexpr uint32_t kDevRegMessageCanSystemSleep = 0xE0000270;
inline constexpr uint32_t kDevRegMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kDevRegMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr uint32_t kDevRegMessageBatteryStatusChanged = 0xE0024100;

// Device-information strings of an accessory manager.
enum DeviceInformationKind : int {
    kInterfaceDeviceSerialNumber = 1,
    kInterfaceModuleSerialNumber = 2,
    kAccessorySerialNumber = 3,
};

struct AccessoryManagerDescription {
    int32_t primaryPort = 1;
    Service upstream = 0;  // the accessory manager above this one
    bool keepsPowerDuringSleep = false;
    int32_t transportType = 0;
    int32_t accessoryID = -1;  // the accessory's resistor ID; -1 while none is read
    std::map<int, std::string> deviceInformation;
};

using InterestHandler = std::function<void(Service service, uint32_t message)>;
using SystemPowerHandler = std::function<void(uint32_t message, uint64_t notificationID)>;

class DeviceRegistry {
  public:
    static DeviceRegistry &shared();

    // The simulated device. reset() leaves the device's own connector: one
    // accessory manager on primary port 1, and nothing else.
    void reset();
    Service addAccessoryManager(const AccessoryManagerDescription &description);
    void removeService(Service service);
    // Failures that open() and the configure calls of the service return.
    void setFailures(Service service, Status openFailure, Status configureFailure);
    void setMatchingFailure(Status status);
    void setAccessoryID(Service service, int32_t id);
    // Every power mode configured, in order.
    std::vector<std::pair<Service, int32_t>> powerHistory() const;
    int32_t powerMode(Service service) const;  // 0 when never configured
    int32_t usbMode(Service service) const;
    size_t openConnections() const;
    void postInterest(Service service, uint32_t message);
    Service addPowerSource(platform::Value::Dictionary properties);
    // Replaces the properties and tells the service's interest handlers.
    void updatePowerSource(Service service, platform::Value::Dictionary properties);
    void postSystemPowerMessage(uint32_t message);
    // System power messages not yet allowed by every client.
    size_t pendingPowerChanges() const;
    std::vector<platform::Value::Dictionary> assertions() const;

    // What the daemon calls.
    Status copyAccessoryManagers(std::vector<Service> *services) const;
    Service accessoryManagerForPrimaryPort(int32_t port) const;
    std::optional<int32_t> primaryPort(Service service) const;
    Service upstreamAccessoryManager(Service service) const;
    bool keepsPowerDuringSleep(Service service) const;
    int32_t transportType(Service service) const;
    std::optional<std::string> deviceInformation(Service service, int kind) const;
    int32_t accessoryID(Service service) const;
    Status open(Service service, Connect *connect);
    void close(Connect connect);
    Status configureAccessoryPower(Connect connect, int32_t mode);
    Status configureUSBMode(Connect connect, int32_t mode);
    NotificationToken addInterestNotification(Service service, std::shared_ptr<platform::dispatch::Queue> queue,
                                              InterestHandler handler);
    void removeNotification(NotificationToken token);
    std::vector<Service> powerSources() const;
    platform::Value::Dictionary powerSourceProperties(Service service) const;
    NotificationToken registerForSystemPower(std::shared_ptr<platform::dispatch::Queue> queue,
                                             SystemPowerHandler handler);
    void allowPowerChange(uint64_t notificationID);
    Status createAssertion(const platform::Value::Dictionary &properties, uint32_t *assertionID);
    Status releaseAssertion(uint32_t assertionID);
    std::chrono::milliseconds timeSinceBoot() const;

  private:
    DeviceRegistry();

    struct ServiceState {
        bool powerSource = false;
        AccessoryManagerDescription manager;
        platform::Value::Dictionary properties;
        Status openFailure = kDevRegSuccess;
        Status configureFailure = kDevRegSuccess;
        int32_t powerMode = 0;
        int32_t usbMode = 0;
    };
    struct Interest {
        Service service;
        std::shared_ptr<platform::dispatch::Queue> queue;
        InterestHandler handler;
    };
    struct PowerClient {
        std::shared_ptr<platform::dispatch::Queue> queue;
        SystemPowerHandler handler;
    };

    mutable std::mutex mutex_;
    Service nextService_ = 0;
    Connect nextConnect_ = 0;
    NotificationToken nextToken_ = 0;
    uint64_t nextPowerNotification_ = 0;
    uint32_t nextAssertion_ = 0;
    Status matchingFailure_ = kDevRegSuccess;
    std::map<Service, ServiceState> services_;
    std::map<Connect, Service> connects_;
    std::map<NotificationToken, Interest> interests_;
    std::map<NotificationToken, PowerClient> powerClients_;
    std::map<uint64_t, size_t> pendingPower_;  // notification → clients still to allow
    std::map<uint32_t, platform::Value::Dictionary> assertions_;
    std::vector<std::pair<Service, int32_t>> powerHistory_;
};

}  // namespace accessory::devreg
