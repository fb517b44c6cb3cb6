#pragma once
// What a sync service runs on: dictionary messages to the same service on
// the paired device, with send outcomes, and word of pairing and proximity.
// On the wrist this is the messaging relay (SYRelayTransport); the phone
// simulator brings its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::pairing {
class TRPairedDeviceRegistry;
}

namespace platform::companionsync {

class SYTransport {
  public:
    struct Handlers {
        std::function<void(const Value &message)> message;
        std::function<void(const std::string &identifier, const std::optional<Error> &error)> outcome;
        std::function<void(bool nearby)> proximity;
        std::function<void()> paired;
        // The pairing identifier (empty: none) changed from → to.
        std::function<void(const std::string &from, const std::string &to)> pairingSwitched;
    };

    virtual ~SYTransport() = default;
    // Handlers run on the queue; set once, before anything is sent.
    virtual void setHandlers(Handlers handlers, std::shared_ptr<dispatch::Queue> queue) = 0;
    virtual bool sendMessage(const Value &message, const Value::Dictionary &relayOptions, double timeout,
                             std::string *identifier, Error *error) = 0;
    virtual bool isPaired() const = 0;
    virtual bool isNearby() const = 0;
    // A folder of the current pairing where the service keeps its state, or empty.
    virtual std::string stateFolder() const = 0;
    virtual std::string pairingID() const = 0;
};

// The messaging relay under the service name, with the paired-device
// registry for pairing, switches and the pairing's data store.
std::shared_ptr<SYTransport> SYRelayTransportCreate(const std::string &serviceName, Error *error = nullptr);
// The same with a registry object of the caller's (tests).
std::shared_ptr<SYTransport> SYRelayTransportCreateWithRegistry(const std::string &serviceName,
                                                                std::shared_ptr<pairing::TRPairedDeviceRegistry> registry,
                                                                Error *error = nullptr);

}  // namespace platform::companionsync
