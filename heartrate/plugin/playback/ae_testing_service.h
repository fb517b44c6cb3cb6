#pragma once
// The test-playback service: the delegate of the plug-in's anonymous
// listener through which a test tool replays recorded sessions on a
// virtual sensor. Each accepted connection exports an AETestingClient
// (protocol AETestingService); the first client to register is the one
// player, and its connection's remote interface becomes AEPlayback, which
// hears play and the completion of each replay. Others stay connected and
// are refused. When the player's connection goes, a running replay is
// terminated and the slot is free again.
//
// A replay feeds data into the health record, so only tools holding
// kPlaybackEntitlement are heard (at connection and at each request), and
// replays run only on a virtual sensor.
//
// Requests arrive on each connection's queue and run on the primary queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "heartrate/plugin/link/ferrox_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"
#include "platform/sensor/ferrox_device.h"

namespace heartrate {

class FerroxPlugIn;
class AETestingService;

inline constexpr const char *kAETestingServiceProtocol = "AETestingService";
inline constexpr const char *kAEPlaybackProtocol = "AEPlayback";
std::shared_ptr<platform::proxy::Interface> makeAETestingServiceInterface();
std::shared_ptr<platform::proxy::Interface> makeAEPlaybackInterface();

// The exported object of one tool's connection.
class AETestingClient : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(AETestingClient, platform::runtime::QFObject)

    AETestingClient() = default;
    AETestingClient(std::weak_ptr<platform::proxy::Connection> connection, std::weak_ptr<AETestingService> service);
    ~AETestingClient() override;

    void registerPlayerWithConfirmation(std::function<void(bool)> reply);
    void commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t activity, bool indoor,
                                                                                 float bpm);
    void commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float ratio, float rate,
                                                                               uint16_t seconds);
    void commenceBackgroundHeartRatePlayback();
    void commenceBghrWalkingDeEscalationPlayback();
    void commenceBgTachogramDeEscalationPlayback();
    void finishPlaybackOnSampleCount(uint32_t samples);

    std::shared_ptr<platform::proxy::Connection> connection() const { return connection_.lock(); }

  private:
    // The service, when the caller still holds the playback entitlement.
    std::shared_ptr<AETestingService> admit();

    std::weak_ptr<platform::proxy::Connection> connection_;
    std::weak_ptr<AETestingService> service_;
};

class AETestingService : public platform::proxy::ListenerDelegate,
                         public std::enable_shared_from_this<AETestingService> {
  public:
    AETestingService();
    ~AETestingService() override;

    void setPrimaryQueue(std::shared_ptr<platform::dispatch::Queue> queue) { primaryQueue_ = std::move(queue); }
    void setFerroxPlugIn(std::weak_ptr<FerroxPlugIn> plugIn) { ferroxPlugIn_ = std::move(plugIn); }
    // The plug-in's controller and its device object (replays only on a
    // virtual one).
    void setController(std::weak_ptr<FerroxController> controller) { controller_ = std::move(controller); }
    void setFerroxDevice(std::weak_ptr<platform::sensor::OvrinElementsDevice> device);
    // Whether the sensor is virtual, asked at each replay (the device's
    // answer once set; fuzzers give their own).
    void setVirtualCheck(std::function<bool()> check) { isVirtual_ = std::move(check); }

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

    // What the clients hand on (each posts to the primary queue).
    void registerPlayerWithConfirmation(const std::shared_ptr<AETestingClient> &client,
                                        std::function<void(bool)> reply);
    void commenceStreamingHeartRatePlaybackForPlayer(uint8_t activity, bool indoor, float bpm,
                                                     const std::shared_ptr<AETestingClient> &client);
    void commenceLarkspinPlaybackForPlayer(float ratio, float rate, uint16_t seconds,
                                           const std::shared_ptr<AETestingClient> &client);
    void commenceBackgroundHeartRatePlaybackForPlayer(const std::shared_ptr<AETestingClient> &client);
    void commenceBghrWalkingDeEscalationPlaybackForPlayer(const std::shared_ptr<AETestingClient> &client);
    void commenceBgTachogramDeEscalationPlaybackForPlayer(const std::shared_ptr<AETestingClient> &client);
    void finishPlaybackOnSampleCountForPlayer(uint32_t samples, const std::shared_ptr<AETestingClient> &client);

    // To the player (primary queue); nothing without one.
    void play();
    void larkspinPlaybackCompletedWithSummary(const AEHLDeepBreathingSummary &summary);
    void streamingHeartRatePlaybackCompleted();
    void backgroundHeartRatePlaybackCompleted();

    // Primary queue.
    bool hasPlayer() const { return playerKey_ != nullptr; }
    size_t clientCount();
    // A client's connection ended (its invalidation handler; waits for the
    // primary queue).
    void clientInvalidated(const AETestingClient *client);

  private:
    void commence(const std::shared_ptr<AETestingClient> &client, const char *started, const char *refused,
                  std::function<void(FerroxController &)> operation);
    void toPlayer(const char *selector, std::vector<platform::runtime::Id> arguments = {});

    std::shared_ptr<platform::dispatch::Queue> primaryQueue_;
    std::weak_ptr<FerroxPlugIn> ferroxPlugIn_;
    std::weak_ptr<FerroxController> controller_;
    std::function<bool()> isVirtual_;
    std::mutex clientsMutex_;
    std::vector<std::weak_ptr<AETestingClient>> clients_;
    // The registered player: weakly, and who it is.
    std::weak_ptr<AETestingClient> player_;
    const AETestingClient *playerKey_ = nullptr;
};

}  // namespace heartrate
