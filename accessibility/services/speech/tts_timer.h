#pragma once
// TTSTimer: delayed blocks on one one-shot dispatch timer, in the order they
// were enqueued (a block never runs after one enqueued later), paused,
// continued and cleared with playback. Every change and every firing runs
// on the serial queue given at creation; the methods may be called from
// any thread. A firing runs every block due within the 0.03 s margin.
// pauseQueue called off the queue returns once the pause is taken: a block
// already running has ended and none runs until continueQueue; blocks
// enqueued meanwhile wait too, their delays counted from the continue.
// clearQueue ends a pause as well, dropping what it held.
//
// TTSSpeechCopyStringSubsitutingTones rewrites the tone escapes of a text
// (ESC "\audio=" name "\") to name the tone's file.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/runtime.h"

namespace accessibility {

class TTSTimerObject : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSTimerObject, platform::runtime::QFObject)
    ~TTSTimerObject() override { block = nullptr; }
    std::string description() const override;

    int32_t intId = 0;
    std::function<void()> block;
    double endTime = 0;        // seconds on the dispatch clock
    double remainingTime = 0;  // seconds
};

class TTSTimer : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSTimer, platform::runtime::QFObject)
    static constexpr double kEarlyFireMargin = 0.03;

    static std::shared_ptr<TTSTimer> initWithDispatchQueue(std::shared_ptr<platform::dispatch::Queue> queue);
    ~TTSTimer() override;

    void enqueueBlockWithDelayWithId(std::function<void()> block, float delay, int32_t identifier);
    void pauseQueue();
    void continueQueue();
    void clearQueue();

    // Read on the dispatch queue. paused: no firing is armed (idle or held);
    // held: between a pause and its continue or clear.
    size_t queuedCount() const { return _queue.size(); }
    bool paused() const { return _paused; }
    bool held() const { return _held; }

  private:
    void _createTimer();
    void _startTimer(const std::shared_ptr<TTSTimerObject> &object);
    void _handleTimerFired();

    std::vector<std::shared_ptr<TTSTimerObject>> _queue;
    std::shared_ptr<platform::dispatch::TimerSource> _timer;
    std::mutex _timerLock;
    std::shared_ptr<platform::dispatch::Queue> _dispatchQueue;
    bool _paused = true;
    bool _held = false;
};

// Seconds on the clock the timer measures with.
double TTSAbsoluteTime();

// None for none; the text itself when it holds no tone escape.
std::optional<std::u16string> TTSSpeechCopyStringSubsitutingTones(const std::optional<std::u16string> &text);

}  // namespace accessibility
