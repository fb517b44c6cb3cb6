#include "heartrate/plugin/playback/ae_testing_service.h"

#include "heartrate/plugin/link/hl_protocols.h"
#include "heartrate/plugin/link/hl_records.h"
#include "heartrate/plugin/link/log_channels.h"
#include "platform/proxy/interface.h"

namespace heartrate {

using platform::proxy::Connection;
using platform::proxy::typesOf;
using platform::runtime::Requirement;

PLATFORM_RUNTIME_PROTOCOL(kAETestingServiceProtocol) {
    constexpr Requirement r = Requirement::Required;
    p.instanceMethod("registerPlayerWithConfirmation:", r, typesOf<void(std::function<void(bool)>)>());
    p.instanceMethod("commenceStreamingHeartRatePlaybackWithWorkoutActivity:isIndoor:minHeartRate:", r,
                     typesOf<void(uint8_t, bool, float)>());
    p.instanceMethod("commenceLarkspinPlaybackWithIERatio:targetRespirationRate:sessionDuration:", r,
                     typesOf<void(float, float, uint16_t)>());
    p.instanceMethod("commenceBackgroundHeartRatePlayback", r, typesOf<void()>());
    p.instanceMethod("commenceBghrWalkingDeEscalationPlayback", r, typesOf<void()>());
    p.instanceMethod("commenceBgTachogramDeEscalationPlayback", r, typesOf<void()>());
    p.instanceMethod("finishPlaybackOnSampleCount:", r, typesOf<void(uint32_t)>());
}

PLATFORM_RUNTIME_PROTOCOL(kAEPlaybackProtocol) {
    constexpr Requirement r = Requirement::Required;
    p.instanceMethod("play", r, typesOf<void()>());
    p.instanceMethod("larkspinPlaybackCompletedWithSummary:", r, typesOf<void(AEHLDeepBreathingSummary)>());
    p.instanceMethod("streamingHeartRatePlaybackCompleted", r, typesOf<void()>());
    p.instanceMethod("backgroundHeartRatePlaybackCompleted", r, typesOf<void()>());
}

std::shared_ptr<platform::proxy::Interface> makeAETestingServiceInterface() {
    return platform::proxy::Interface::createWithProtocolName(kAETestingServiceProtocol);
}

std::shared_ptr<platform::proxy::Interface> makeAEPlaybackInterface() {
    return platform::proxy::Interface::createWithProtocolName(kAEPlaybackProtocol);
}

PLATFORM_RUNTIME_REGISTER(AETestingClient) {
    using C = AETestingClient;
    c.method<&C::registerPlayerWithConfirmation>("registerPlayerWithConfirmation:");
    c.method<&C::commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate>(
        "commenceStreamingHeartRatePlaybackWithWorkoutActivity:isIndoor:minHeartRate:");
    c.method<&C::commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration>(
        "commenceLarkspinPlaybackWithIERatio:targetRespirationRate:sessionDuration:");
    c.method<&C::commenceBackgroundHeartRatePlayback>("commenceBackgroundHeartRatePlayback");
    c.method<&C::commenceBghrWalkingDeEscalationPlayback>("commenceBghrWalkingDeEscalationPlayback");
    c.method<&C::commenceBgTachogramDeEscalationPlayback>("commenceBgTachogramDeEscalationPlayback");
    c.method<&C::finishPlaybackOnSampleCount>("finishPlaybackOnSampleCount:");
    c.conformsTo(kAETestingServiceProtocol);
}

// ---- AETestingClient ----

AETestingClient::AETestingClient(std::weak_ptr<Connection> connection, std::weak_ptr<AETestingService> service)
    : connection_(std::move(connection)), service_(std::move(service)) {}

AETestingClient::~AETestingClient() { ae_get_log().info("AETestingClient dealloc"); }

std::shared_ptr<AETestingService> AETestingClient::admit() {
    // Asked again at each request: a tool that exec'd since is caught.
    auto connection = Connection::current();
    if (connection && !connection->hasEntitlement(kPlaybackEntitlement)) {
        ae_get_log().error("ignoring a testing request of %@: not entitled to playback", connection->peer());
        return nullptr;
    }
    return service_.lock();
}

void AETestingClient::registerPlayerWithConfirmation(std::function<void(bool)> reply) {
    auto self = std::static_pointer_cast<AETestingClient>(shared_from_this());
    if (auto s = admit()) s->registerPlayerWithConfirmation(self, std::move(reply));
    else if (reply) reply(false);
}

void AETestingClient::commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t activity,
                                                                                              bool indoor, float bpm) {
    auto self = std::static_pointer_cast<AETestingClient>(shared_from_this());
    if (auto s = admit()) s->commenceStreamingHeartRatePlaybackForPlayer(activity, indoor, bpm, self);
}

void AETestingClient::commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float ratio, float rate,
                                                                                            uint16_t seconds) {
    auto self = std::static_pointer_cast<AETestingClient>(shared_from_this());
    if (auto s = admit()) s->commenceLarkspinPlaybackForPlayer(ratio, rate, seconds, self);
}

void AETestingClient::commenceBackgroundHeartRatePlayback() {
    auto self = std::static_pointer_cast<AETestingClient>(shared_from_this());
    if (auto s = admit()) s->commenceBackgroundHeartRatePlaybackForPlayer(self);
}

void AETestingClient::commenceBghrWalkingDeEscalationPlayback() {
    auto self = std::static_pointer_cast<AETestingClient>(shared_from_this());
    if (auto s = admit()) s->commenceBghrWalkingDeEscalationPlaybackForPlayer(self);
}

void AETestingClient::commenceBgTachogramDeEscalationPlayback() {
    auto self = std::static_pointer_cast<AETestingClient>(shared_from_this());
    if (auto s = admit()) s->commenceBgTachogramDeEscalationPlaybackForPlayer(self);
}

void AETestingClient::finishPlaybackOnSampleCount(uint32_t samples) {
    auto self = std::static_pointer_cast<AETestingClient>(shared_from_this());
    if (auto s = admit()) s->finishPlaybackOnSampleCountForPlayer(samples, self);
}

// ---- AETestingService ----

AETestingService::AETestingService() { ae_get_log().info("AETestingService init"); }

AETestingService::~AETestingService() {
    ae_get_log().info("AETestingService dealloc");
    std::vector<std::weak_ptr<AETestingClient>> clients;
    {
        std::lock_guard lock(clientsMutex_);
        clients.swap(clients_);
    }
    for (const auto &w : clients)
        if (auto client = w.lock())
            if (auto connection = client->connection()) connection->invalidate();
}

void AETestingService::setFerroxDevice(std::weak_ptr<platform::sensor::OvrinElementsDevice> device) {
    isVirtual_ = [device] {
        auto d = device.lock();
        return d && d->isVirtual();
    };
}

size_t AETestingService::clientCount() {
    std::lock_guard lock(clientsMutex_);
    std::erase_if(clients_, [](const auto &w) { return w.expired(); });
    return clients_.size();
}

bool AETestingService::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                         const std::shared_ptr<Connection> &connection) {
    if (!connection->hasEntitlement(kPlaybackEntitlement)) {
        ae_get_log().error("refusing a testing client without the playback entitlement: %@", connection->peer());
        return false;
    }
    ae_get_log().info("new AETestingService connection");
    auto client = std::make_shared<AETestingClient>(connection, weak_from_this());
    {
        std::lock_guard lock(clientsMutex_);
        std::erase_if(clients_, [](const auto &w) { return w.expired(); });
        clients_.push_back(client);
    }
    connection->setExportedInterface(makeAETestingServiceInterface());
    connection->setExportedObject(client);
    std::weak_ptr<AETestingService> weak = weak_from_this();
    const AETestingClient *key = client.get();
    connection->setInvalidationHandler([weak, key] {
        ae_get_log().notice("invalidation handler of a testing client");
        if (auto self = weak.lock()) self->clientInvalidated(key);
    });
    return true;
}

void AETestingService::clientInvalidated(const AETestingClient *client) {
    if (!primaryQueue_) return;
    std::weak_ptr<AETestingService> weak = weak_from_this();
    primaryQueue_->sync([weak, client] {
        auto self = weak.lock();
        if (!self || self->playerKey_ != client) return;
        if (auto c = self->controller_.lock()) c->terminatePlayback();
        self->player_.reset();
        self->playerKey_ = nullptr;
    });
}

void AETestingService::registerPlayerWithConfirmation(const std::shared_ptr<AETestingClient> &client,
                                                      std::function<void(bool)> reply) {
    auto self = shared_from_this();
    primaryQueue_->async([self, client, reply = std::move(reply)] {
        if (self->playerKey_ == nullptr) {
            ae_get_log().notice("registering a player");
            self->player_ = client;
            self->playerKey_ = client.get();
            if (auto connection = client->connection()) connection->setRemoteObjectInterface(makeAEPlaybackInterface());
            if (reply) reply(true);
        } else {
            ae_get_log().error("we already have a player registered");
            if (reply) reply(false);
        }
    });
}

void AETestingService::commence(const std::shared_ptr<AETestingClient> &client, const char *started,
                                const char *refused, std::function<void(FerroxController &)> operation) {
    auto self = shared_from_this();
    primaryQueue_->async([self, client, started, refused, operation = std::move(operation)] {
        if (self->playerKey_ != client.get()) {
            ae_get_log().error("%s", refused);
            return;
        }
        // Replayed data reaches the health record: never through a real sensor.
        if (!self->isVirtual_ || !self->isVirtual_()) {
            ae_get_log().error("refusing playback on a physical sensor");
            return;
        }
        if (auto c = self->controller_.lock()) operation(*c);
        ae_get_log().notice("%s", started);
        self->play();
    });
}

void AETestingService::commenceStreamingHeartRatePlaybackForPlayer(uint8_t activity, bool indoor, float bpm,
                                                                   const std::shared_ptr<AETestingClient> &client) {
    commence(client, "starting streaming heart rate playback",
             "cannot commence streaming-hr playback for unregistered player", [=](FerroxController &c) {
                 c.commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(activity, indoor, bpm);
             });
}

void AETestingService::commenceLarkspinPlaybackForPlayer(float ratio, float rate, uint16_t seconds,
                                                         const std::shared_ptr<AETestingClient> &client) {
    commence(client, "starting larkspin playback", "cannot commence larkspin playback for unregistered player",
             [=](FerroxController &c) {
                 c.commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(ratio, rate, seconds);
             });
}

void AETestingService::commenceBackgroundHeartRatePlaybackForPlayer(const std::shared_ptr<AETestingClient> &client) {
    commence(client, "starting background-hr playback", "cannot commence background-hr playback for unregistered player",
             [](FerroxController &c) { c.commenceBackgroundHeartRatePlayback(); });
}

void AETestingService::commenceBghrWalkingDeEscalationPlaybackForPlayer(const std::shared_ptr<AETestingClient> &client) {
    commence(client, "starting bghrw-deescalation playback",
             "cannot commence bghrw-deescalation playback for unregistered player",
             [](FerroxController &c) { c.commenceBghrWalkingDeEscalationPlayback(); });
}

void AETestingService::commenceBgTachogramDeEscalationPlaybackForPlayer(const std::shared_ptr<AETestingClient> &client) {
    commence(client, "starting bgtach-deescalation playback",
             "cannot commence bgtach-deescalation playback for unregistered player",
             [](FerroxController &c) { c.commenceBgTachogramDeEscalationPlayback(); });
}

void AETestingService::finishPlaybackOnSampleCountForPlayer(uint32_t samples,
                                                            const std::shared_ptr<AETestingClient> &client) {
    auto self = shared_from_this();
    primaryQueue_->async([self, client, samples] {
        if (self->playerKey_ != client.get()) {
            ae_get_log().error("cannot finalize playback for unregistered player");
            return;
        }
        ae_get_log().notice("finalizing playback with %u samples", samples);
        if (auto c = self->controller_.lock()) c->finishPlaybackOnSampleCount(samples);
    });
}

void AETestingService::toPlayer(const char *selector, std::vector<platform::runtime::Id> arguments) {
    auto player = player_.lock();
    auto connection = player ? player->connection() : nullptr;
    if (connection) connection->remoteObjectProxy()->call(platform::runtime::selector(selector), std::move(arguments));
}

void AETestingService::play() { toPlayer("play"); }

void AETestingService::larkspinPlaybackCompletedWithSummary(const AEHLDeepBreathingSummary &summary) {
    toPlayer("larkspinPlaybackCompletedWithSummary:", {platform::proxy::box(summary)});
}

void AETestingService::streamingHeartRatePlaybackCompleted() { toPlayer("streamingHeartRatePlaybackCompleted"); }

void AETestingService::backgroundHeartRatePlaybackCompleted() { toPlayer("backgroundHeartRatePlaybackCompleted"); }

}  // namespace heartrate
