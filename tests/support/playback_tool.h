#pragma once
// A test tool that replays sessions through the sensor plug-in, as a
// tester's tool does: it asks the health daemon (AEPluginLookup, which
// needs "com.ovrin.PulseSensorPlugin.playback") for the virtual sensor's
// testing endpoint, connects to it, registers as the player and answers
// AEPlayback; it feeds the virtual sensor (a simulator the test owns) and
// tells the plug-in how many records it sent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "heartrate/plugin/link/hl_records.h"
#include "platform/proxy/connection.h"

namespace corvel::testing {

class PlaybackTool {
  public:
    // What the plug-in told the tool, in order: "play", "streaming",
    // "background", "larkspin".
    struct Events {
        std::vector<std::string> names;
        std::optional<heartrate::AEHLDeepBreathingSummary> summary;
    };

    // Looks the virtual sensor of that name up; null when the daemon names
    // no endpoint (or cannot be reached) within the time-out.
    static std::shared_ptr<PlaybackTool> connect(const std::string &virtualName,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~PlaybackTool();

    // The plug-in's answer, or none when it gave none in time.
    std::optional<bool> registerPlayer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void commenceStreaming(uint8_t activity, bool indoor, float minHeartRate);
    void commenceLarkspin(float ieRatio, float rate, uint16_t seconds);
    void commenceBackgroundHeartRate();
    void commenceBgTachogramDeEscalation();
    void commenceBghrWalkingDeEscalation();
    void finish(uint32_t samples);
    // Ends the tool's link, as when it is killed.
    void disconnect();

    Events events() const;
    // Waits until the named event has come that many times.
    bool waitFor(const std::string &name, size_t times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    struct State;

  private:
    std::shared_ptr<platform::proxy::Connection> connection_;
    std::shared_ptr<State> state_;
};

}  // namespace corvel::testing
