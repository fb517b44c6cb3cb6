/*
 * Looks up a virtual sensor's endpoint by name at a daemon, then talks to that endpoint directly
 * over a second connection. Commands go out through the remote proxy; what comes back is taken by
 * an exported player object, which appends event names to a mutex-guarded State that events()
 * copies and waitFor() blocks on. connect() has to come first, since the other calls use the
 * connection and state it sets up.
 */
#include "tests/support/playback_tool.h"

#include "heartrate/plugin/link/hl_protocols.h"
#include "heartrate/plugin/playback/ae_testing_service.h"
#include "platform/runtime/runtime.h"

namespace corvel::testing {

using platform::runtime::Id;
using platform::runtime::selector;

struct PlaybackTool::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    Events events;

    void add(const std::string &name, std::optional<heartrate::AEHLDeepBreathingSummary> summary = std::nullopt) {
        std::lock_guard lock(mutex);
        events.names.push_back(name);
        if (summary) events.summary = summary;
        changed.notify_all();
    }
};

// What the tool exports: AEPlayback.
class PlaybackToolPlayer : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(PlaybackToolPlayer, platform::runtime::QFObject)

    PlaybackToolPlayer() = default;
    explicit PlaybackToolPlayer(std::weak_ptr<PlaybackTool::State> state) : state_(std::move(state)) {}

    void play() { tell("play"); }
    void larkspinPlaybackCompletedWithSummary(heartrate::AEHLDeepBreathingSummary summary) {
        if (auto s = state_.lock()) s->add("larkspin", summary);
    }
    void streamingHeartRatePlaybackCompleted() { tell("streaming"); }
    void backgroundHeartRatePlaybackCompleted() { tell("background"); }

  private:
    void tell(const char *name) {
        if (auto s = state_.lock()) s->add(name);
    }
    // Weak, since the connection keeps the player as its exported object: a callback that comes
    // after the tool's state is gone finds lock() empty and is dropped.
    std::weak_ptr<PlaybackTool::State> state_;
};

// Each selector must match the message the plug-in sends, colon included: the one that ends in a
// colon takes the summary as its argument.
PLATFORM_RUNTIME_REGISTER(PlaybackToolPlayer) {
    using P = PlaybackToolPlayer;
    c.method<&P::play>("play");
    c.method<&P::larkspinPlaybackCompletedWithSummary>("larkspinPlaybackCompletedWithSummary:");
    c.method<&P::streamingHeartRatePlaybackCompleted>("streamingHeartRatePlaybackCompleted");
    c.method<&P::backgroundHeartRatePlaybackCompleted>("backgroundHeartRatePlaybackCompleted");
    c.conformsTo(heartrate::kAEPlaybackProtocol);
}

std::shared_ptr<PlaybackTool> PlaybackTool::connect(const std::string &virtualName, std::chrono::milliseconds timeout) {
    auto daemon = platform::proxy::Connection::createWithServiceName(heartrate::kVigorliteServiceName);
    if (!daemon) return nullptr;
    daemon->setRemoteObjectInterface(heartrate::makeAEPluginLookupInterface());
    daemon->resume();
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    std::shared_ptr<platform::proxy::Endpoint> endpoint;
    daemon->remoteObjectProxy()->sendWithReply(
        selector("requestVirtualEndpointForName:withReplyBlock:"),
        [&](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
            std::lock_guard lock(m);
            // An error, an empty list or an object that is not an Endpoint leaves endpoint null,
            // yet answered is still set, so connect() returns null then and does not sit out the
            // time-out.
            if (!error && !results.empty()) endpoint = std::dynamic_pointer_cast<platform::proxy::Endpoint>(results[0]);
            answered = true;
            cv.notify_all();
        },
        std::make_shared<platform::runtime::QFString>(virtualName));
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, timeout, [&] { return answered; });
    }
    daemon->invalidate();
    std::lock_guard lock(m);
    if (!endpoint) return nullptr;
    auto tool = std::shared_ptr<PlaybackTool>(new PlaybackTool);
    tool->state_ = std::make_shared<State>();
    tool->connection_ = platform::proxy::Connection::createWithEndpoint(endpoint);
    if (!tool->connection_) return nullptr;
    // Both interfaces and the player are in place before resume(), so a callback sent as soon as
    // the link runs finds its object.
    tool->connection_->setRemoteObjectInterface(heartrate::makeAETestingServiceInterface());
    tool->connection_->setExportedInterface(heartrate::makeAEPlaybackInterface());
    tool->connection_->setExportedObject(std::make_shared<PlaybackToolPlayer>(tool->state_));
    tool->connection_->resume();
    return tool;
}

PlaybackTool::~PlaybackTool() { disconnect(); }

// Also run by the destructor. connection_ is null when connect() gives up on a tool whose endpoint
// yielded no connection, hence the check.
void PlaybackTool::disconnect() {
    if (connection_) connection_->invalidate();
}

// The handler copies the shared pointers to the answer and its lock, so a reply that arrives after
// the time-out still has somewhere to write. Only a reply with a result and no error can set the
// value: after an error the wake-up finds it empty, and the wait goes on to the time-out and
// returns none.
std::optional<bool> PlaybackTool::registerPlayer(std::chrono::milliseconds timeout) {
    auto answer = std::make_shared<std::optional<bool>>();
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    connection_->remoteObjectProxy()->sendWithReply(
        selector("registerPlayerWithConfirmation:"),
        [answer, done](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
            std::lock_guard lock(done->first);
            if (!error && !results.empty()) *answer = platform::proxy::unbox<bool>(results[0]);
            done->second.notify_all();
        });
    std::unique_lock lock(done->first);
    done->second.wait_for(lock, timeout, [&] { return answer->has_value(); });
    return *answer;
}

// Does not wait for the playback: its completion shows up later as a "streaming" event. Arguments
// follow the selector's order.
void PlaybackTool::commenceStreaming(uint8_t activity, bool indoor, float minHeartRate) {
    connection_->remoteObjectProxy()->send(
        selector("commenceStreamingHeartRatePlaybackWithWorkoutActivity:isIndoor:minHeartRate:"), activity, indoor,
        minHeartRate);
}

void PlaybackTool::commenceLarkspin(float ieRatio, float rate, uint16_t seconds) {
    connection_->remoteObjectProxy()->send(
        selector("commenceLarkspinPlaybackWithIERatio:targetRespirationRate:sessionDuration:"), ieRatio, rate, seconds);
}

void PlaybackTool::commenceBackgroundHeartRate() {
    connection_->remoteObjectProxy()->send(selector("commenceBackgroundHeartRatePlayback"));
}

void PlaybackTool::commenceBgTachogramDeEscalation() {
    connection_->remoteObjectProxy()->send(selector("commenceBgTachogramDeEscalationPlayback"));
}

void PlaybackTool::commenceBghrWalkingDeEscalation() {
    connection_->remoteObjectProxy()->send(selector("commenceBghrWalkingDeEscalationPlayback"));
}

void PlaybackTool::finish(uint32_t samples) {
    connection_->remoteObjectProxy()->send(selector("finishPlaybackOnSampleCount:"), samples);
}

PlaybackTool::Events PlaybackTool::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

// Counts over the whole record, not from the time of the call: with "play", "streaming", "play"
// recorded, asking for "play" twice returns true at once, while three times waits for one more.
// False means the time-out passed first.
bool PlaybackTool::waitFor(const std::string &name, size_t times, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto &e : state_->events.names) n += e == name;
        return n >= times;
    });
}

}  // namespace corvel::testing
