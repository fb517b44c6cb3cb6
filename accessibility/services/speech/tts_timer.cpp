#include "accessibility/services/speech/tts_timer.h"

#include <algorithm>
#include <chrono>

#include <unicode/unistr.h>

#include "accessibility/services/speech/speech_log.h"
#include "platform/dispatch/clock.h"
#include "platform/tones/tone_catalogue.h"

namespace accessibility {

PLATFORM_RUNTIME_REGISTER(TTSTimerObject) {}
PLATFORM_RUNTIME_REGISTER(TTSTimer) {}

double TTSAbsoluteTime() {
    return std::chrono::duration<double>(platform::dispatch::monotonicNow().time_since_epoch()).count();
}

std::string TTSTimerObject::description() const { return QFObject::description() + " " + std::to_string(intId); }

std::shared_ptr<TTSTimer> TTSTimer::initWithDispatchQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
    if (!queue) return nullptr;
    auto self = std::make_shared<TTSTimer>();
    self->_dispatchQueue = std::move(queue);
    return self;
}

TTSTimer::~TTSTimer() {
    std::lock_guard lock(_timerLock);
    if (_timer) _timer->cancel();
    _timer.reset();
}

void TTSTimer::_createTimer() {
    std::weak_ptr<TTSTimer> weak = std::static_pointer_cast<TTSTimer>(shared_from_this());
    auto source = platform::dispatch::TimerSource::create(_dispatchQueue, [weak] {
        if (auto self = weak.lock()) self->_handleTimerFired();
    });
    source->resume();
    std::lock_guard lock(_timerLock);
    _timer = std::move(source);
}

void TTSTimer::_startTimer(const std::shared_ptr<TTSTimerObject> &object) {
    if (!object) return;
    const double remaining = std::max(object->remainingTime, 0.0);
    _paused = false;
    if (remaining == 0) {
        _handleTimerFired();
        return;
    }
    std::shared_ptr<platform::dispatch::TimerSource> source;
    {
        std::lock_guard lock(_timerLock);
        source = _timer;
    }
    if (!source) return;
    const double wait = std::max(remaining - kEarlyFireMargin, 0.0);
    source->schedule(platform::dispatch::waitOfSeconds(wait));
}

void TTSTimer::_handleTimerFired() {
    const double now = TTSAbsoluteTime();
    // A timer armed for a block's time may read a clock that rounds a hair
    // short of it; a microsecond of slack keeps that block from waiting for
    // another arming.
    const double dueBy = now + kEarlyFireMargin + 1e-6;
    std::vector<std::shared_ptr<TTSTimerObject>> due;
    for (const auto &object : _queue)
        if (object->endTime <= dueBy) due.push_back(object);
    // Removed before the blocks run, so a block may enqueue again.
    _queue.erase(
        std::remove_if(_queue.begin(), _queue.end(), [dueBy](const auto &o) { return o->endTime <= dueBy; }),
        _queue.end());
    for (const auto &object : due)
        if (object->block) object->block();
    if (_queue.empty()) {
        _paused = true;
        return;
    }
    _queue.front()->remainingTime = _queue.front()->endTime - now;
    _startTimer(_queue.front());
}

void TTSTimer::enqueueBlockWithDelayWithId(std::function<void()> block, float delay, int32_t identifier) {
    const double now = TTSAbsoluteTime();
    auto object = std::make_shared<TTSTimerObject>();
    object->block = std::move(block);
    object->intId = identifier;
    // No number is no delay, as a negative one is.
    const double d = delay > 0 ? static_cast<double>(delay) : 0.0;
    object->endTime = now + d;
    object->remainingTime = d;
    auto self = std::static_pointer_cast<TTSTimer>(shared_from_this());
    _dispatchQueue->async([self, object] {
        bool haveTimer;
        {
            std::lock_guard lock(self->_timerLock);
            haveTimer = self->_timer != nullptr;
        }
        if (!haveTimer) self->_createTimer();
        // While held, what counts is the time left, frozen at the pause for
        // the blocks before and at the enqueue for this one.
        const bool held = self->_held;
        for (const auto &queued : self->_queue) {
            if (held ? queued->remainingTime > object->remainingTime : queued->endTime > object->endTime) {
                queued->endTime = object->endTime;
                queued->remainingTime = object->remainingTime;
            }
        }
        self->_queue.push_back(object);
        if (!held && self->_queue.size() == 1 && self->_paused) self->_startTimer(object);
    });
}

void TTSTimer::pauseQueue() {
    const double now = TTSAbsoluteTime();
    {
        std::lock_guard lock(_timerLock);
        if (_timer) _timer->cancel();
    }
    auto self = std::static_pointer_cast<TTSTimer>(shared_from_this());
    auto pause = [self, now] {
        self->_createTimer();
        // A second pause keeps the times the first one froze.
        if (!self->_held)
            for (const auto &queued : self->_queue) queued->remainingTime = queued->endTime - now;
        self->_held = true;
        self->_paused = true;
    };
    // A firing already under way when the timer was cancelled runs its due
    // blocks to the end first: waiting for the pause to be taken means no
    // block runs once this returns, so what is told after the pause comes
    // after every block due before it. On the queue itself, a firing that
    // runs this would arm the timer again after it, so the pause follows.
    if (_dispatchQueue->isCurrent()) _dispatchQueue->async(std::move(pause));
    else _dispatchQueue->sync(pause);
}

void TTSTimer::continueQueue() {
    const double now = TTSAbsoluteTime();
    auto self = std::static_pointer_cast<TTSTimer>(shared_from_this());
    _dispatchQueue->async([self, now] {
        if (!self->_held) return;
        self->_held = false;
        for (const auto &queued : self->_queue) queued->endTime = now + queued->remainingTime;
        if (!self->_queue.empty()) self->_startTimer(self->_queue.front());
    });
}

void TTSTimer::clearQueue() {
    auto self = std::static_pointer_cast<TTSTimer>(shared_from_this());
    _dispatchQueue->async([self] {
        {
            std::lock_guard lock(self->_timerLock);
            if (self->_timer) self->_timer->cancel();
            self->_timer.reset();
        }
        self->_queue.clear();
        self->_paused = true;
        self->_held = false;
    });
}

std::optional<std::u16string> TTSSpeechCopyStringSubsitutingTones(const std::optional<std::u16string> &text) {
    if (!text) return std::nullopt;
    static const std::u16string kPrefix = u"\x1b\\audio=";
    if (text->find(kPrefix) == std::u16string::npos) return text;
    std::u16string copy = *text;
    std::ptrdiff_t offset = 0;
    size_t at = text->find(kPrefix);
    while (at != std::u16string::npos) {
        // Every escape holds a backslash, so with none left no escape follows either.
        const size_t close = text->find(u'\\', at + kPrefix.size());
        if (close == std::u16string::npos) break;
        const size_t length = close - at + 1;
        std::u16string replacement;
        if (length >= 9) {
            const std::u16string name16 = text->substr(at + kPrefix.size(), close - at - kPrefix.size());
            std::string name;
            bool plain = true;
            for (char16_t c : name16) {
                if (c > 0x7F) plain = false;
                name += static_cast<char>(c);
            }
            // Only a plain name in the tones folder: the escape never names a path.
            const auto file = plain ? platform::tones::copyFileNameForToneName(name) : std::nullopt;
            if (file) {
                const icu::UnicodeString path = icu::UnicodeString::fromUTF8(*file);
                replacement = kPrefix + u"\"" + std::u16string(path.getBuffer(), static_cast<size_t>(path.length())) +
                              u"\"\\";
            }
            else speechLogger().error("Could not find a tone with the name %@\n", name);
        }
        if (replacement.empty()) {
            speechLogger().error("Removing this tone sequence from the speech request\n");
            replacement = u" ";
        }
        copy.replace(static_cast<size_t>(static_cast<std::ptrdiff_t>(at) + offset), length, replacement);
        offset += static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(length);
        // A sequence ends at the first backslash, which may be the one of a later escape's
        // prefix: that escape went with this sequence and is no longer in the copy.
        at = text->find(kPrefix, close + 1);
    }
    return copy;
}

}  // namespace accessibility
