// The test-playback service's calls in any order, from several clients:
// registrations, every commence, finishes with any count, and clients
// whose connection ends. Only the registered player may reach the
// controller, at most one player at a time, a replay is terminated only for
// the player whose connection ended, and every registration is answered once.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "heartrate/plugin/playback/ae_testing_service.h"
#include "platform/log/log.h"

namespace {

using heartrate::AETestingClient;
using heartrate::AETestingService;

// The controller side: it counts what reaches it.
class Controller : public heartrate::FerroxController {
  public:
    void enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double, double, uint16_t) override {}
    void guidedBreathingHasStarted() override {}
    void disableLarkspinAndReceiveSummary(std::function<void(heartrate::AEHLDeepBreathingSummary)>) override {}
    void disableLarkspin() override {}
    void enableStreamingHeartRate() override {}
    void disableStreamingHeartRate() override {}
    void enableFlash() override {}
    void disableFlash() override {}
    void setWorkoutActivityIsIndoor(uint8_t, bool) override {}
    void setGreenIsAllowed(bool) override {}
    void setBackgroundHeartRateAllowed(bool) override {}
    void setMinimumHeartRate(float) override {}
    void setQuorliteEnabled(bool) override {}
    void setFitnessTrackingEnabled(bool) override {}
    void setQuorliteThresholdHeartRate(float) override {}
    void setWheelchairUser(bool) override {}
    void setBgTachHoldoffSeconds(uint32_t) override {}
    void setChargerConnectedWithBatteryLevel(bool, uint8_t) override {}
    void requestBackgroundTachogramWithMaxRetries(uint32_t) override {}
    void overrideVessikLoggingPreferenceWithValue(uint32_t) override {}
    void removeVessikLoggingPreferenceOverride() override {}
    void systemHasPoweredOn() override {}
    void systemWillSleep() override {}
    void handleVigorliteDeath() override {}
    void commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t, bool, float) override {
        reached();
    }
    void commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float, float, uint16_t) override {
        reached();
    }
    void commenceBackgroundHeartRatePlayback() override { reached(); }
    void commenceBghrWalkingDeEscalationPlayback() override { reached(); }
    void commenceBgTachogramDeEscalationPlayback() override { reached(); }
    void finishPlaybackOnSampleCount(uint32_t) override { reached(); }
    void terminatePlayback() override { ++terminations; }
    std::shared_ptr<platform::proxy::Connection> hlConnection() const override { return nullptr; }
    void setHlConnection(std::weak_ptr<platform::proxy::Connection>) override {}
    void setLinkTrust(LinkTrust) override {}
    std::shared_ptr<heartrate::AETestingService> testingService() const override { return nullptr; }
    void setTestingService(std::weak_ptr<heartrate::AETestingService>) override {}

    void reached() {
        // Only while a player is registered.
        if (!service || !service->hasPlayer()) std::abort();
        ++calls;
    }
    AETestingService *service = nullptr;
    int calls = 0, terminations = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

// Input: one byte a call: its low three bits the client, the rest the call;
// a finish or commence takes its arguments from the next bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto queue = platform::dispatch::Queue::createSerial("fuzz.playback.primary");
    auto service = std::make_shared<AETestingService>();
    auto controller = std::make_shared<Controller>();
    controller->service = service.get();
    service->setPrimaryQueue(queue);
    service->setController(controller);
    service->setVirtualCheck([virtualSensor = size > 0 && (data[0] & 1)] { return virtualSensor; });
    std::vector<std::shared_ptr<AETestingClient>> clients(8);
    int registrations = 0, answers = 0, yes = 0;
    auto byte = [&](size_t &at) -> uint8_t { return at < size ? data[at++] : 0; };
    size_t at = 1;
    while (at < size) {
        const uint8_t op = byte(at);
        auto &client = clients[op & 7];
        if (!client) client = std::make_shared<AETestingClient>(std::weak_ptr<platform::proxy::Connection>(), service);
        switch ((op >> 3) % 9) {
            case 0:
                ++registrations;
                client->registerPlayerWithConfirmation([&](bool ok) {
                    ++answers;
                    yes += ok;
                });
                break;
            case 1: client->commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(byte(at), byte(at) & 1, byte(at)); break;
            case 2: client->commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(0.5f, byte(at), byte(at) << 8 | byte(at)); break;
            case 3: client->commenceBackgroundHeartRatePlayback(); break;
            case 4: client->commenceBghrWalkingDeEscalationPlayback(); break;
            case 5: client->commenceBgTachogramDeEscalationPlayback(); break;
            case 6: client->finishPlaybackOnSampleCount(uint32_t{byte(at)} << 24 | uint32_t{byte(at)} << 8 | byte(at)); break;
            case 7: {
                // The client's connection ends: the slot may free.
                const bool wasPlayer = [&] {
                    bool p = false;
                    queue->sync([&] { p = service->hasPlayer(); });
                    return p;
                }();
                const int before = controller->terminations;
                service->clientInvalidated(client.get());
                if (controller->terminations > before + 1 || (!wasPlayer && controller->terminations != before))
                    std::abort();
                client.reset();
                break;
            }
            default: queue->sync([] {}); break;
        }
    }
    queue->sync([] {});
    // Each registration answered once; at most one YES per freed slot.
    if (answers != registrations) std::abort();
    if (yes > 1 + controller->terminations) std::abort();
    return 0;
}
