#pragma once
// The location daemon's registration service "com.ovrin.geofixd.registration",
// on which the event agent's location provider registers as the agent that
// launches the clients the service launcher manages. Messages are
// dictionaries named by kCLConnectionMessageNameKey:
//
//   agent → daemon  kCLConnectionMessageRegisterJobwardenManagedClients
//                   kCLConnectionMessageWatchdog (every kCLCommonWatchdogInterval)
//   daemon → agent  kCLConnectionMessageWakeClient, its kCLConnectionMessageInfoKey
//                   the keyed archive (archive/value_objects.h) of a dictionary
//                   whose kCLConnectionMessageClientNameKey names the client
//                   kCLConnectionMessageAutopauseStatus (needs no action)
//
// The daemon posts kGeofixStartedNotification and
// kGeofixRegistrationNotification once it serves. Its program
// holds kGeofixServiceEntitlement, by which an agent knows the daemon from
// any other process that got to the name; its control requests need
// kGeofixControlEntitlement:
//   {"request": "wake", "client": name}  → {"agents": registered agents told}, or
//                                          "error" when no wake can be made for it
//   {"request": "status"}                → {"agents": n, "watchdogs": n}
//   {"request": "autopause"}             → {"agents": n}

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::location {

inline constexpr const char *kGeofixRegistrationService = "com.ovrin.geofixd.registration";
inline constexpr const char *kGeofixStartedNotification = "com.ovrin.geofixd.started";
// Posted too once the daemon serves: those that wait for location services
// (motion activity among them) try again.
inline constexpr const char *kGeofixRegistrationNotification = "com.ovrin.geofixd.registration";
inline constexpr const char *kGeofixServiceEntitlement = "com.ovrin.geofixd.service";
inline constexpr const char *kGeofixControlEntitlement = "com.ovrin.geofixd.control";

inline constexpr const char *kCLConnectionMessageNameKey = "kCLConnectionMessageNameKey";
inline constexpr const char *kCLConnectionMessageInfoKey = "kCLConnectionMessageInfoKey";
inline constexpr const char *kCLConnectionMessageClientNameKey = "kCLConnectionMessageClientNameKey";
inline constexpr const char *kCLConnectionMessageRegisterJobwardenManagedClients =
    "kCLConnectionMessageRegisterJobwardenManagedClients";
inline constexpr const char *kCLConnectionMessageWatchdog = "kCLConnectionMessageWatchdog";
inline constexpr const char *kCLConnectionMessageWakeClient = "kCLConnectionMessageWakeClient";
inline constexpr const char *kCLConnectionMessageAutopauseStatus = "kCLConnectionMessageAutopauseStatus";
inline constexpr std::chrono::seconds kCLCommonWatchdogInterval{60};

// A message of the given name with no other entries.
Value connectionMessage(const char *name);
// The wake message for a client; empty when the archive cannot be made.
std::optional<Value> wakeClientMessage(const std::string &clientName, Error *error = nullptr);
// The dictionary a wake message's info data holds; empty (with the
// archive's error) when the data is no archive of a dictionary.
std::optional<Value> wakeClientInfo(std::span<const uint8_t> data, Error *error = nullptr);

// The daemon's side: the agents that registered and the watchdogs they
// sent, and wakes sent to every registered agent. All on its queue.
class GeofixRegistrationServer : public std::enable_shared_from_this<GeofixRegistrationServer> {
  public:
    // Serves the listener (the caller has not activated it; this does).
    static std::shared_ptr<GeofixRegistrationServer> createWithListener(std::shared_ptr<ipc::Listener> listener,
                                                                        std::shared_ptr<dispatch::Queue> queue);
    ~GeofixRegistrationServer();

    // Sends the wake message to every registered agent; how many it reached.
    size_t wakeClient(const std::string &clientName);
    size_t sendAutopauseStatus();
    size_t registeredAgents() const;
    uint64_t watchdogs() const;
    // Stops serving and ends every peer.
    void cancel();

    struct State;
    explicit GeofixRegistrationServer(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::location
