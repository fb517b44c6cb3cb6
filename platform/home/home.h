#pragma once
// The home-automation framework's side of the home daemon corvel-homed: the
// assistant's view of the home configuration (snapshot, version, last synced
// version), whether any accessory is configured, and the assistant's sync
// data: the entity dictionaries under "kVeyraSyncDataEntitiesKey".
//
// corvel-homed answers from a property list its control sets
// (kAssistantDataDevicePath): {"AccessoriesConfigured": bool,
// "ConfigurationVersion": text, "ConfigurationSnapshot": text,
// "LastSyncedConfigurationVersion": text, "Entities": [dictionary],
// "Error": text (the sync data request fails with it), "HoldReplies": bool
// (sync data requests are not answered while set)}. Clients need the
// entitlement kHomeClientEntitlement.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
class Listener;
class PeerSet;
}  // namespace platform::ipc
namespace platform::dispatch {
class Queue;
}

namespace platform::home {

inline constexpr const char *kHomeServiceName = "com.ovrin.corvel-homed";
inline constexpr const char *kHomeClientEntitlement = "com.ovrin.corvel-homed.client";
inline constexpr const char *kAssistantDataDevicePath = "/var/mobile/Library/Homed/assistant.plist";
inline constexpr const char *kVeyraSyncDataEntitiesKey = "kVeyraSyncDataEntitiesKey";
inline constexpr const char *kHomeErrorDomain = "com.ovrin.home.error";
enum HomeErrorCode : int64_t {
    kHomeErrorDaemonUnavailable = 1,
    kHomeErrorRequestFailed = 2,
};

// A work queue's name for an object of the framework: "com.ovrin.home.<object>.<suffix>".
std::string DKDispatchQueueName(const std::string &object, const std::string &suffix);

// The assistant's configuration facts, asked of the daemon (empty when it cannot be reached).
std::string getAssistantConfigurationSnapshot();
std::string getAssistantConfigurationVersion();
std::string getLastSyncedAssistantConfigurationVersion();

class DKClientConnection : public std::enable_shared_from_this<DKClientConnection> {
  public:
    // False when the daemon says so or cannot be reached.
    static bool areAnyAccessoriesConfigured();
    static std::shared_ptr<DKClientConnection> initWithNoValidation();
    ~DKClientConnection();

    using SyncDataCompletion = std::function<void(std::optional<Error> error, Value data)>;
    // The completion runs once, on a queue of the connection's, with the data
    // dictionary, or an error (daemon unreachable, request failed).
    void requestVeyraSyncDataWithValidityCompletion(const std::string &validity, SyncDataCompletion completion);

  private:
    DKClientConnection() = default;
    std::shared_ptr<ipc::Connection> connection_;
    std::shared_ptr<dispatch::Queue> queue_;
};

// The daemon's side, run by corvel-homed (and by tests in their process).
class HomeServer : public std::enable_shared_from_this<HomeServer> {
  public:
    static std::shared_ptr<HomeServer> createWithListener(std::shared_ptr<ipc::Listener> listener);
    void cancel();
    // The control's data, read afresh for every request (an empty dictionary
    // when there is none or it does not read).
    static Value assistantData();
    // The same for the control, which must not take a damaged file for no
    // data: nothing, with the error, when the file is there but does not read.
    static std::optional<Value> readAssistantData(Error *error = nullptr);
    static bool setAssistantData(const Value &data, Error *error = nullptr);
    // Requests answered or held by servers of this process.
    static uint64_t requestsSeen();

  private:
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ipc::PeerSet> peers_;
};

}  // namespace platform::home
