// The wrist's sync transport: the messaging relay under the sync service's
// name, and the paired-device registry for pairing and the pairing's store.

#include <memory>

#include "platform/companionsync/sy_transport.h"
#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/rly_service.h"

namespace platform::companionsync {

namespace {

using namespace platform::relay;
using namespace platform::pairing;

// Declared ahead because Listener points back to it; Listener's methods follow the class, as they
// use its members.
class RelayTransport;

// Each call holds the transport while it runs: a handler may let go of the
// transport's last owner, and the transport then goes once the call is over.
class Listener : public RLYServiceDelegate {
  public:
    explicit Listener(std::weak_ptr<RelayTransport> owner) : owner_(std::move(owner)) {}
    void serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &message,
                                                    const std::string &, const Context &) override;
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &,
                                                                const std::string &id, bool,
                                                                const std::optional<Error> &error,
                                                                const Context &) override;
    void serviceNearbyDevicesChanged(const Service &, const Devices &devices) override;

  private:
    // Weak, so a registered listener does not keep the transport alive. Once the transport is
    // gone, lock() gives null and late callbacks do nothing.
    std::weak_ptr<RelayTransport> owner_;
};

// Joins three sources of events into one set of handlers: the relay service through Listener,
// pairing changes through the notification center, and the registry for the pairing in force.
// Events arrive on the queue given to setHandlers, and lastPairingID_ and nearby_ hold what the
// handlers were last told, so that repeats are filtered out.
class RelayTransport : public SYTransport, public std::enable_shared_from_this<RelayTransport> {
  public:
    RelayTransport(std::shared_ptr<RLYService> service, std::shared_ptr<TRPairedDeviceRegistry> registry)
        : service_(std::move(service)), registry_(std::move(registry)) {}

    // Undoes both registrations of setHandlers. The observer blocks hold the transport weakly, so
    // they do not keep this from running.
    ~RelayTransport() override {
        // No listener until a service has set the handlers.
        if (listener_) service_->removeDelegate(listener_);
        for (auto t : tokens_) notify::Center::defaultCenter().removeObserver(t);
    }

    void setHandlers(Handlers handlers, std::shared_ptr<dispatch::Queue> queue) override {
        handlers_ = std::move(handlers);
        queue_ = queue;
        // The starting values are read before anything is registered. The first event is then
        // compared with the present pairing and proximity, and one that changes neither is not
        // reported.
        lastPairingID_ = pairingID();
        nearby_ = isNearby();
        // Taken here and not in the constructor, where weak_from_this() would still be empty: the
        // transport has to be owned by a shared_ptr before this call.
        std::weak_ptr<RelayTransport> weak = weak_from_this();
        listener_ = std::make_shared<Listener>(weak);
        service_->addDelegateQueue(listener_, queue);
        auto &center = notify::Center::defaultCenter();
        tokens_.push_back(center.addObserver(std::string(TRPairedDeviceRegistryDeviceDidPairNotification), nullptr,
                                             queue, [weak](const notify::Notification &) {
                                                 auto t = weak.lock();
                                                 if (!t) return;
                                                 // The paired handler goes before the switch. The
                                                 // sync engine compares the registry's pairing with
                                                 // the one it still holds to see whether the active
                                                 // phone is new, and the switch handler overwrites
                                                 // the one it holds. The other way round, a new phone
                                                 // would look like the old one and get no reset.
                                                 if (t->handlers_.paired) t->handlers_.paired();
                                                 t->pairingMaybeChanged();
                                             }));
        for (const char *name : {TRPairedDeviceRegistryDeviceDidUnpairNotification,
                                 TRPairedDeviceRegistryDeviceDidBecomeActiveNotification}) {
            // Unpairing and a change of active device both show up as another pairing identifier,
            // so one comparison serves both.
            tokens_.push_back(center.addObserver(std::string(name), nullptr, queue, [weak](const notify::Notification &) {
                if (auto t = weak.lock()) t->pairingMaybeChanged();
            }));
        }
    }

    bool sendMessage(const Value &message, const Value::Dictionary &relayOptions, double timeout,
                     std::string *identifier, Error *error) override {
        Value::Dictionary options = relayOptions;
        // Set after the copy, so the timeout argument wins over a timeout already among the relay
        // options.
        options[RLYSendMessageOptionTimeoutKey] = Value(timeout);
        return service_->sendMessageToDestinationsPriorityOptionsIdentifierError(
            message, {RLYDefaultPairedDevice}, RLYMessagePriorityHigh, options, identifier, error);
    }

    bool isPaired() const override { return registry_->isPaired(); }

    bool isNearby() const override {
        // The first default paired device decides; with none in the list, the answer is not
        // nearby.
        for (const auto &d : service_->devices())
            if (d->isDefaultPairedDevice()) return d->isNearby();
        return false;
    }

    // The folder belongs to the active pairing, so it changes when another phone becomes active.
    // An empty string means there is no active device, and the engine then neither loads nor saves
    // its flags.
    std::string stateFolder() const override {
        auto d = registry_->getActivePairedDevice();
        return d ? d->pairingDataStore() + "CompanionSync" : std::string();
    }

    // Empty when there is no active device or it has no identifier, so pairing for the first time
    // reads as a switch from an empty string.
    std::string pairingID() const override {
        auto d = registry_->getActivePairedDevice();
        auto id = d ? d->pairingID() : std::nullopt;
        return id ? id->string() : std::string();
    }

    // On the handlers' queue.
    void pairingMaybeChanged() {
        // Several notifications may tell of one change. Going from A to B, the first reports A and
        // B and the rest find B already noted. The new value is stored before the handler runs, so
        // a nested call reports nothing twice.
        const std::string now = pairingID();
        if (now == lastPairingID_) return;
        const std::string before = lastPairingID_;
        lastPairingID_ = now;
        if (handlers_.pairingSwitched) handlers_.pairingSwitched(before, now);
    }

    void nearbyChanged(bool nearby) {
        // Passes on changes of state alone: near, near, far gives one call for far if the device
        // was near at the start.
        if (nearby == nearby_) return;
        nearby_ = nearby;
        if (handlers_.proximity) handlers_.proximity(nearby);
    }

    Handlers handlers_;

  private:
    std::shared_ptr<RLYService> service_;
    std::shared_ptr<TRPairedDeviceRegistry> registry_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::vector<notify::Center::Token> tokens_;
    std::string lastPairingID_;
    bool nearby_ = false;
};

void Listener::serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &message,
                                                          const std::string &, const Context &) {
    if (auto t = owner_.lock(); t && t->handlers_.message) t->handlers_.message(message);
}

void Listener::serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &,
                                                                      const std::string &id, bool,
                                                                      const std::optional<Error> &error,
                                                                      const Context &) {
    if (auto t = owner_.lock(); t && t->handlers_.outcome) t->handlers_.outcome(id, error);
}

void Listener::serviceNearbyDevicesChanged(const Service &, const Devices &devices) {
    // Stays false when the list has no default paired device, so a phone that drops out of the
    // list counts as gone.
    bool nearby = false;
    for (const auto &d : devices)
        if (d->isDefaultPairedDevice()) nearby = d->isNearby();
    if (auto t = owner_.lock()) t->nearbyChanged(nearby);
}

}  // namespace

// Null, with the error from the relay, when the service cannot be made. This form uses the shared
// registry; the next one takes the caller's.
std::shared_ptr<SYTransport> SYRelayTransportCreate(const std::string &serviceName, Error *error) {
    auto service = RLYService::createWithService(serviceName, error);
    if (!service) return nullptr;
    return std::make_shared<RelayTransport>(std::move(service), TRPairedDeviceRegistry::sharedInstance());
}

std::shared_ptr<SYTransport> SYRelayTransportCreateWithRegistry(const std::string &serviceName,
                                                                std::shared_ptr<TRPairedDeviceRegistry> registry,
                                                                Error *error) {
    auto service = RLYService::createWithService(serviceName, error);
    if (!service) return nullptr;
    return std::make_shared<RelayTransport>(std::move(service), std::move(registry));
}

}  // namespace platform::companionsync
